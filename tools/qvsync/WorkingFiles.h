// All that qvsync knows of the library's working files: the copy of a local container that a
// synchronization by patching builds beside it, and that a killed run can leave behind. The
// library names them and removes them under the copy's lock.
#pragma once

#include <qvmanifestsync/core/Version.h>

#include <string>
#include <vector>

namespace qvsync {

// Where a synchronization of targetPath to version works (".<name>_<version>.zip" beside it).
std::string WorkingFilePath(const std::string& targetPath, const QVCore::CVersion& version);

// Removes what synchronizations of targetPath left behind, under its lock; returns what it
// removed. Raises qvtool::ToolError when the copy is in use or one cannot be removed.
std::vector<std::string> RemoveStaleWorkingFiles(const std::string& targetPath);

} // namespace qvsync

// All that qvsync knows of the library's working files: the copy of a local container that a
// synchronization by patching builds beside it, and that a killed run can leave behind.
#pragma once

#include <qvmanifestsync/core/Version.h>

#include <string>
#include <vector>

namespace qvsync {

// Where a synchronization of targetPath to version works: the path up to its last '.', "_",
// the version, ".zip".
std::string WorkingFilePath(const std::string& targetPath, const QVCore::CVersion& version);

// Removes what synchronizations of targetPath (to version) left behind; returns what it removed.
// Raises qvtool::ToolError when one cannot be removed.
std::vector<std::string> RemoveStaleWorkingFiles(const std::string& targetPath, const QVCore::CVersion& version);

} // namespace qvsync

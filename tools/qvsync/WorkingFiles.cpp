#include "qvsync/WorkingFiles.h"

#include "qvsync/Cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvsync {

std::string WorkingFilePath(const std::string& targetPath, const QVCore::CVersion& version)
{
    // The last '.' of the whole path, as the library counts it.
    const auto dot = targetPath.rfind('.');
    const std::string stem = dot == std::string::npos ? targetPath : targetPath.substr(0, dot);
    return stem + "_" + qvtool::Narrow(version.ToString()) + ".zip";
}

std::vector<std::string> RemoveStaleWorkingFiles(const std::string& targetPath, const QVCore::CVersion& version)
{
    std::vector<std::string> removed;
    const std::string working = WorkingFilePath(targetPath, version);
    if (::unlink(working.c_str()) == 0)
        removed.push_back(working);
    else if (errno != ENOENT)
        throw qvtool::ToolError("cannot remove the left-over working file '" + working + "': " + std::strerror(errno));
    return removed;
}

} // namespace qvsync

/*
 * Hands both calls to CFileSynchronizer, widening the paths on the way in and narrowing the
 * results on the way out.
 */
#include "qvsync/WorkingFiles.h"

#include "qvsync/Cli.h"
#include "qvsync/Report.h"

#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/core/Exception.h>

namespace qvsync {

using fileSynchronization::CFileSynchronizer;

std::string WorkingFilePath(const std::string& targetPath, const QVCore::CVersion& version)
{
    return qvtool::Narrow(CFileSynchronizer::GetWorkingFilePath(qvtool::Widen(targetPath), version));
}

std::vector<std::string> RemoveStaleWorkingFiles(const std::string& targetPath)
{
    // Only QVCore::CException becomes a ToolError; other exceptions, such as std::bad_alloc, pass
    // through unchanged.
    try {
        std::vector<std::string> removed;
        // The library's call runs once, before the first pass, so the loop only converts the paths
        // it returned.
        for (const auto& path : CFileSynchronizer::RemoveStaleWorkingFiles(qvtool::Widen(targetPath)))
            removed.push_back(qvtool::Narrow(path));
        return removed;
    } catch (const QVCore::CException& e) {
        throw qvtool::ToolError("cannot remove the left-over working files of '" + targetPath +
                                "': " + Describe(e));
    }
}

} // namespace qvsync

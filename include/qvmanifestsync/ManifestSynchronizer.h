// The manifest synchronizer: keeps local copies of a download manifest's core files current.
#pragma once

#include <qvmanifestsync/core/Platform.h>
#include <qvmanifestsync/core/TraceLevels.h>

#include <cstdint>
#include <memory>
#include <string>

namespace manifestSynchronization {

// How a synchronizer is set up: where the local copies live and how it traces.
struct QVManifestSynchronizerConfig {
    // Folder of the local copies of the core files.
    std::u16string LocalFilesPath;
    // File of the trace log.
    std::u16string TraceLogFilePath;
    // Level of the "QVN.ManifestSync" trace source.
    QVCore::Diagnostics::SourceLevels TraceVerbosity = QVCore::Diagnostics::SourceLevels::Information;
    // Most trace log files kept (the log and its rotated predecessors).
    uint32_t TraceLogMaxFileCount = 1;
    // Size at which the trace log is rotated; 0 means no limit.
    uint64_t TraceLogMaxSize = 0;
};

class QV_EXPORT CQVManifestSynchronizer {
public:
    // Reads the "qv/qvManifestSynchronizerConfig" section of the configuration file at the path
    // (only a file is read, never configuration text). An empty argument raises
    // CArgumentException ("configurationFilePath"); no such file raises CArgumentException
    // ("configurationTextOrFilePath"); a file without the section raises
    // CInvalidOperationException; a verbosity that is not a level name raises
    // CArgumentOutOfRangeException ("sourceLevel"); malformed files raise what the
    // configuration reader raises. Without a log path the log is "QVManifestSynchronizer.log"
    // beside the executable.
    static QVManifestSynchronizerConfig ParseSynchronizerConfig(const std::u16string& configurationTextOrFilePath);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace manifestSynchronization

// The manifest synchronizer: keeps local copies of a download manifest's core files current.
#pragma once

#include <qvmanifestsync/core/Platform.h>
#include <qvmanifestsync/core/TraceLevels.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    // The host's policy for download manifests without a detached signature: refuse them
    // (manifestSignature/@required "true"). The synchronizer does not fetch manifests and does
    // not act on it; a host that verifies manifests (VerifyManifestSignature) does.
    bool RequireSignedManifest = false;
};

// One component of the manifest: a core file.
struct QVManifestComponentDesc {
    // The core file's name in the local files folder.
    std::u16string Name;
    // Its lookup key in the manifest (the manifest component identifier).
    std::u16string Identifier;
};

// One delta file of a chain.
struct DiffFileDesc {
    std::u16string Uri;
    uint64_t Size = 0;
};

// What a local copy needs to become current.
struct QVLocalFileSyncInfo {
    // The local file is at least at the manifest's version.
    bool IsCurrent = false;
    // The whole file's address and size.
    std::u16string DownloadUri;
    uint64_t WholeFileDownloadSize = 0;
    // Sum of the sizes of DiffFiles.
    uint64_t DiffFileDownloadsSize = 0;
    // The delta files from the local version to the manifest's, in order of application.
    std::vector<DiffFileDesc> DiffFiles;
};

// Bound to one download manifest (read once, at construction) and one local files folder. An
// instance keeps per-call state: calls on one instance must not overlap.
class QV_EXPORT CQVManifestSynchronizer {
public:
    // Refuses an empty LocalFilesPath, TraceLogFilePath or manifest path (CArgumentException
    // naming the field), sets up the process's trace log if no synchronizer did before, and
    // loads the manifest; a missing manifest file raises CArgumentException ("manifestFilePath").
    CQVManifestSynchronizer(QVManifestSynchronizerConfig config, std::u16string manifestFilePath);
    ~CQVManifestSynchronizer();
    CQVManifestSynchronizer(const CQVManifestSynchronizer&) = delete;
    CQVManifestSynchronizer& operator=(const CQVManifestSynchronizer&) = delete;

    // The manifest's core files (name and key), in the manifest table's order; built once.
    std::vector<QVManifestComponentDesc> GetManifestComponentDescriptors() const;

    // An empty localFilePath means the component's default path: the local files folder joined
    // with the core file's name. An empty identifier raises CArgumentException
    // ("manifestComponentIdentifier"); one that the manifest does not hold raises
    // CArgumentOutOfRangeException. A container whose signature fails is reported not current,
    // without deltas.
    QVLocalFileSyncInfo GetLocalFileSyncInfo(const std::u16string& manifestComponentIdentifier,
                                             const std::u16string& localFilePath) const;

    // By the core file's type: a versioned container's or signed package's own signature (signer
    // chaining to a trust anchor), else the Authenticode publisher check. A missing local file
    // raises CArgumentException ("localFilePath").
    bool IsLocalFileSignatureValid(const std::u16string& manifestComponentIdentifier,
                                   const std::u16string& localFilePath) const;

    // Brings a stale local file to the manifest's version from the chain's delta files, which
    // the host has downloaded beside it under the last segment of each delta's address. Does
    // nothing for a current file; a core file without deltas raises CInvalidOperationException.
    void SyncLocalFileFromVersionDiffFiles(const std::u16string& manifestComponentIdentifier,
                                           const std::u16string& localFilePath);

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

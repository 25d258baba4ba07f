// One delta step of a core file: the delta file that leads from one version to the next.
#pragma once

#include <qvmanifestsync/core/Platform.h>
#include <qvmanifestsync/core/Uri.h>
#include <qvmanifestsync/core/Version.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace fileSynchronization {

// The parsed change manifest of a downloaded delta file (PatchDeltaManifestParser.h).
class CPatchDeltaManifestParser;

// A plain record, copied out of the manifest's core file descriptor; copies share the parsed
// change manifest.
class QV_EXPORT CPatchDeltaModel {
public:
    CPatchDeltaModel() = default;
    explicit CPatchDeltaModel(std::u16string coreFileKey) : CoreFileKey(std::move(coreFileKey)) {}

    // Announces the downloaded delta file: stores its path, opens it as a versioned container
    // whose signer must chain to a trust anchor (signature and part digests are checked) and
    // parses its change manifest "patchDeltaManifest.obf" into PatchDeltaManifest, replacing an
    // earlier one. On failure the path stays set and PatchDeltaManifest stays as it was.
    void FinalizePatchDataDownload(const std::u16string& patchDataFilePath);

    // Lookup key of the core file that the delta belongs to.
    std::u16string CoreFileKey;
    // Where the delta file is downloaded from.
    QVCore::CUri DownloadUri;
    // Local path of the downloaded delta file; empty until the download is announced.
    std::u16string PatchDataFilePath;
    QVCore::CVersion FromVersion;
    QVCore::CVersion ToVersion;
    // Download size of the delta file in bytes; 0 when unknown (a negative size in the manifest
    // reads as 0).
    int64_t Size = 0;
    // Null until the downloaded delta file has been opened and its change manifest parsed.
    std::shared_ptr<CPatchDeltaManifestParser> PatchDeltaManifest;
};

} // namespace fileSynchronization

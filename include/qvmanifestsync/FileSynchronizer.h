// Compares local copies of core files with the download manifest: the version of a local file by
// its file type, whether it is current, and the chain of delta files that leads from it to the
// manifest's version.
#pragma once

#include <qvmanifestsync/CoreFileDesc.h>
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/PatchDeltaModel.h>
#include <qvmanifestsync/core/Exception.h>
#include <qvmanifestsync/core/Platform.h>
#include <qvmanifestsync/core/Version.h>

#include <memory>
#include <string>
#include <vector>

namespace fileSynchronization {

// A failure of the file synchronizer's own checks; the code is always -1.
class QV_EXPORT CFileSynchronizerException : public QVCore::CException {
    QV_DECLARE_EXCEPTION_KIND(CFileSynchronizerException)
public:
    CFileSynchronizerException(std::u16string message, QVCore::CThrowSite site);
};

// Holds the manifest and nothing else; every call reads the local file again, and the object may
// be used from several threads.
class QV_EXPORT CFileSynchronizer {
public:
    explicit CFileSynchronizer(CDownloadManifest manifest);
    ~CFileSynchronizer();
    CFileSynchronizer(CFileSynchronizer&&) noexcept;
    CFileSynchronizer& operator=(CFileSynchronizer&&) noexcept;

    // The version of the local file as its type defines it: a missing file has the default
    // version (0.0) whatever the type; null when the type has no versions (Archive). A type
    // without a version source raises CFileSynchronizerException "Unhandled file type '%d'".
    // Containers are opened with their signature and digest checks, accepting any signer.
    static std::unique_ptr<QVCore::CVersion> GetLocalFileVersion(const std::u16string& localFilePath,
                                                                 FileType fileType);

    // False for a missing file (the key is then not looked up); otherwise true when the local
    // version is at or above the manifest's. A type without versions raises CArgumentException
    // ("localFilePath").
    bool IsLocalFileCurrent(const std::u16string& localFilePath, const std::u16string& coreFileKey) const;

    // The delta steps that lead from the local file's version to the manifest's, in list order;
    // empty when no step starts at the local version. The manifest's delta list must be one
    // unbroken, strictly rising chain.
    std::vector<CPatchDeltaModel> GetPatchDeltaModels(const std::u16string& coreFileKey,
                                                      const std::u16string& localFilePath) const;

    // Brings the local container at targetFilePath to the manifest's version by the chain, whose
    // delta files have been announced with FinalizePatchDataDownload. The chain is checked
    // against the file and the manifest, applied to a working copy beside the file
    // ("<path up to its last '.'>_<last ToVersion>.zip", which must not exist yet), the copy is
    // opened again to check its signature, digests and version, and only then moved over the
    // target. On failure before the move the target is untouched and the copy is gone.
    void SyncFileByPatching(const std::u16string& targetFilePath,
                            const std::vector<CPatchDeltaModel>& patchDeltaModels) const;

    // Checks a downloaded copy of a core file against what its descriptor announces, before
    // anything else trusts it: the file must have the descriptor's size and match each digest
    // whose algorithm is SHA-256 or SHA-1 (the XML-Enc and XML-DSig identifiers, or the names
    // "SHA-256", "SHA256", "SHA-1", "SHA1" in any case). A size or digest that differs raises
    // CFileSynchronizerException saying which; a file that cannot be read raises what reading
    // raises. Returns the algorithms it does not know, as written; they were not checked.
    static std::vector<std::u16string> VerifyFileAgainstDescriptor(const std::u16string& filePath,
                                                                   const CCoreFileDesc& descriptor);

    // Why no container signer can be trusted: QV_TRUSTED_ROOTS is not set, names what does not
    // exist, or holds no certificate. Empty when there are anchors.
    static std::u16string GetTrustAnchorsProblem();

    const CDownloadManifest& GetManifest() const noexcept { return m_manifest; }

private:
    CDownloadManifest m_manifest;
};

} // namespace fileSynchronization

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

// How much of a local container a version read checks.
enum class VersionCheck {
    // Its signature and the digest of every part: a damaged part raises the container's error.
    Full,
    // Its signature and the parts that carry the version (the relationships, the content types,
    // the core properties, the signature parts): the version is the signed one, and the content
    // parts are not read, so that a damaged one is noticed only where the content is used (a
    // synchronization checks every part of its copy, a signature check every part of the file).
    Signature,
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
    // Containers are opened with their signature and digest checks, accepting any signer; with
    // VersionCheck::Signature a versioned container's content parts are not read (other types
    // are read as with Full).
    static std::unique_ptr<QVCore::CVersion> GetLocalFileVersion(const std::u16string& localFilePath,
                                                                 FileType fileType);
    static std::unique_ptr<QVCore::CVersion> GetLocalFileVersion(const std::u16string& localFilePath,
                                                                 FileType fileType, VersionCheck check);

    // False for a missing file (the key is then not looked up); otherwise true when the local
    // version is at or above the manifest's. A type without versions raises CArgumentException
    // ("localFilePath").
    bool IsLocalFileCurrent(const std::u16string& localFilePath, const std::u16string& coreFileKey) const;

    // The delta steps that lead from the local file's version to the manifest's, in list order;
    // empty when no step starts at the local version. The manifest's delta list must be one
    // unbroken, strictly rising chain. The local version is read as VersionCheck::Signature reads
    // it: a synchronization checks the rest of the file.
    std::vector<CPatchDeltaModel> GetPatchDeltaModels(const std::u16string& coreFileKey,
                                                      const std::u16string& localFilePath) const;

    // Brings the local container at targetFilePath to the manifest's version by the chain, whose
    // delta files have been announced with FinalizePatchDataDownload.
    //
    // One synchronization of a file runs at a time, in this process or any other: each holds an
    // advisory lock on the lock file ".<name>.lock" beside the file (made on first use and kept;
    // never remove it while a synchronization may run). Another one waits for it, at most
    // 10 minutes, and then fails with QVWin32::CWin32Exception and the sharing-violation code
    // ("in use"); one that gets the lock after another one brought the file to the manifest's
    // version returns without changing anything.
    //
    // With the lock held, the chain is checked against the file's signed version and the
    // manifest, the working
    // files that an interrupted synchronization left (see RemoveStaleWorkingFiles) are removed
    // with a warning trace, and the file is copied to a new working file beside it (see
    // GetWorkingFilePath; a name taken by something that is no left-over file, a folder say,
    // raises CFileSynchronizerException "A file named '%s' must not exist prior to patch
    // upgrade"). The chain is applied to the copy, whose write errors (a full disk, an I/O
    // error) are raised as themselves; the copy takes the file's mode and, when the process may,
    // its owner and group; it is opened again to check its signature, digests and version, and
    // that very file is then renamed over the target. On any failure the target is untouched
    // and the working file is gone.
    //
    // A target that is a symbolic link stays one: the file it points to is replaced, from beside
    // that file. A target with several hard links is replaced by a new file under this name
    // only; its other names keep the old content.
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

    // The working file of a synchronization of targetFilePath to version: in the folder of the
    // file (a symbolic link followed), named after its whole file name,
    // "<folder>/.<name>_<version>.zip" (app.qvc and version 3.0 give ".app.qvc_3.0.zip").
    static std::u16string GetWorkingFilePath(const std::u16string& targetFilePath, const QVCore::CVersion& version);

    // Under the file's lock (the same bounded wait and "in use" failure as SyncFileByPatching),
    // removes what interrupted synchronizations of targetFilePath left: its working files of any
    // version and libzip's temporary files of them ("<working file>.XXXXXX"). Answers the paths
    // removed. A synchronization does this itself; a host may call it to clear up earlier.
    static std::vector<std::u16string> RemoveStaleWorkingFiles(const std::u16string& targetFilePath);

    const CDownloadManifest& GetManifest() const noexcept { return m_manifest; }

private:
    CDownloadManifest m_manifest;
};

} // namespace fileSynchronization

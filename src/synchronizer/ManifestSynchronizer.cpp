/*
 * Checks local files against a download manifest, reports what a file needs to become current,
 * verifies its signature and patches it forward from version deltas. The public class forwards to
 * a private impl, whose constructor sets up tracing before it loads the manifest. An operation on
 * one component looks up the descriptor by key and settles the local path, either the caller's or
 * the manifest's file name under the configured folder. The sync-info and patching operations run
 * the currency check first, then read its outcome from fields that the check leaves behind.
 */
#include <qvmanifestsync/ManifestSynchronizer.h>

#include "core/diag/LibraryTrace.h"
#include "core/io/File.h"
#include "opc/ContainerException.h"
#include "opc/Opc.h"
#include "opc/SignedVersionedContainer.h"
#include "signature/Authenticode.h"
#include "synchronizer/ScopeTracer.h"
#include "synchronizer/TraceSetup.h"

#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/core/Exception.h>

#include <cstdint>

namespace manifestSynchronization {

using fileSynchronization::CCoreFileDesc;
using fileSynchronization::CDownloadManifest;
using fileSynchronization::CFileSynchronizer;
using fileSynchronization::CPatchDeltaModel;
using fileSynchronization::FileType;
using QVCore::Diagnostics::TraceEventType;
using QVCore::IO::CFile;
using QVCore::IO::CPath;

namespace {

// A message already formed is written as text, so that a '%' in a path or key stays as it is.
#define QV_TRACE_TEXT(type, text) \
    QVTrace::ManifestSync().TraceMessage(__PRETTY_FUNCTION__, true, __FILE__, __LINE__, (type), (text))

// The guard variable lives until the end of the enclosing block, so the macro goes first in a
// method, and once per block because the variable's name is fixed.
#define QV_OPERATION_SCOPE(name) \
    ScopeTracer qvOperationScope_(QVTrace::ManifestSync(), std::u16string(name), __FILE__, __LINE__)

constexpr char16_t kComponentList[] =
    u"manifestSynchronization::CQVManifestSynchronizer::impl::GetManifestComponentDescriptors";
constexpr char16_t kResolution[] = u"manifestSynchronization::CQVManifestSynchronizer::impl::IsLocalFileCurrent";
constexpr char16_t kSyncInfo[] = u"manifestSynchronization::CQVManifestSynchronizer::impl::GetLocalFileSyncInfo";
constexpr char16_t kSignatureCheck[] =
    u"manifestSynchronization::CQVManifestSynchronizer::impl::IsLocalFileSignatureValid";
constexpr char16_t kExistenceCheck[] =
    u"manifestSynchronization::CQVManifestSynchronizer::impl::ValidateLocalFileExists";
constexpr char16_t kSynchronization[] =
    u"manifestSynchronization::CQVManifestSynchronizer::impl::SyncLocalFileFromVersionDiffFiles";

// A container's signer must chain to a trust anchor; a signed package names its signer first,
// and the certificates after it serve as intermediates.
bool AcceptPackageSigners(const std::vector<QVCore::Security::Cryptography::CX509Certificate>& certificates)
{
    // The empty check comes first because front() on an empty vector is undefined, and it means
    // that a package without certificates is refused. The whole list goes along as the second
    // argument, the signer included.
    return !certificates.empty() && Opc::CanBuildCertificateChain(certificates.front(), certificates);
}

} // namespace

// Holds the state behind the public class. The const queries write the mutable fields without a
// lock, so calls on one object must not overlap.
struct CQVManifestSynchronizer::impl {
    impl(QVManifestSynchronizerConfig config, std::u16string manifestFilePath);

    std::vector<QVManifestComponentDesc> GetManifestComponentDescriptors() const;
    bool IsLocalFileCurrent(const std::u16string& key, const std::u16string& localFilePath) const;
    QVLocalFileSyncInfo GetLocalFileSyncInfo(const std::u16string& key, const std::u16string& localFilePath) const;
    bool IsLocalFileSignatureValid(const std::u16string& key, const std::u16string& localFilePath) const;
    void ValidateLocalFileExists(const std::u16string& path, const std::u16string& key) const;
    void SyncLocalFileFromVersionDiffFiles(const std::u16string& key, const std::u16string& localFilePath);

    std::u16string ResolveLocalFilePath(const CCoreFileDesc& descriptor, const std::u16string& localFilePath) const;

    QVManifestSynchronizerConfig m_config;
    std::unique_ptr<CFileSynchronizer> m_fileSynchronizer;
    // Points into the manifest owned by m_fileSynchronizer, so it is valid only while that object
    // is neither replaced nor destroyed.
    const CDownloadManifest* m_manifest = nullptr;
    mutable bool m_lastLocalFileCurrent = false;
    mutable std::u16string m_lastLocalFilePath;
    // An empty list also means not yet filled, so a manifest without core files is walked again on
    // each call.
    mutable std::vector<QVManifestComponentDesc> m_componentCache;
};

CQVManifestSynchronizer::impl::impl(QVManifestSynchronizerConfig config, std::u16string manifestFilePath)
    : m_config(std::move(config))
{
    if (m_config.LocalFilesPath.empty())
        throw QVCore::CArgumentException(u"LocalFilesPath", u"", QV_THROW_SITE);
    if (m_config.TraceLogFilePath.empty())
        throw QVCore::CArgumentException(u"TraceLogFilePath", u"", QV_THROW_SITE);
    if (manifestFilePath.empty())
        throw QVCore::CArgumentException(u"manifestFilePath", u"", QV_THROW_SITE);

    // Must precede the manifest check, so that a missing manifest is reported in the log as well
    // as by the exception.
    InitializeTracing(m_config);

    if (!CFile::Exists(manifestFilePath)) {
        const std::u16string message = QVCore::Format(u"Manifest file does not exist at '%s'.", manifestFilePath);
        QV_TRACE_TEXT(TraceEventType::Error, message);
        throw QVCore::CArgumentException(u"manifestFilePath", message, QV_THROW_SITE);
    }

    m_fileSynchronizer = std::make_unique<CFileSynchronizer>(CDownloadManifest(manifestFilePath));
    m_manifest = &m_fileSynchronizer->GetManifest();
    QV_TRACE(QVTrace::ManifestSync(), TraceEventType::Information,
             u"QVManifestSynchronizer instantiated with access to manifest file '%s'.", manifestFilePath);
}

std::vector<QVManifestComponentDesc> CQVManifestSynchronizer::impl::GetManifestComponentDescriptors() const
{
    QV_OPERATION_SCOPE(kComponentList);
    if (!m_componentCache.empty())
        return m_componentCache;
    std::vector<QVManifestComponentDesc> components;
    for (const std::u16string& key : m_manifest->GetCoreFileLookupKeys()) {
        const CCoreFileDesc& descriptor = m_manifest->GetCoreFileDescriptor(key);
        components.push_back({descriptor.GetName(), key});
        QV_TRACE(QVTrace::ManifestSync(), TraceEventType::Verbose, u"Identified manifest component: '%s' [%s]",
                 descriptor.GetName(), key);
    }
    // Filled only once complete, so that a failure half-way leaves nothing half-cached.
    m_componentCache = std::move(components);
    return m_componentCache;
}

// Settles which file an operation works on. A path from the caller is used as given, without the
// checks below. An empty one means the manifest's file name inside LocalFilesPath, so the folder
// /data and the name app.bin lead to app.bin within /data.
std::u16string CQVManifestSynchronizer::impl::ResolveLocalFilePath(const CCoreFileDesc& descriptor,
                                                                   const std::u16string& localFilePath) const
{
    if (!localFilePath.empty())
        return localFilePath;
    // The manifest names a file of the local files folder; a name that would lead out of it
    // (a rooted path, a folder part, "." or "..") never becomes a path that is read or replaced.
    const std::u16string& name = descriptor.GetName();
    // The separator test covers both rooted names and names with a folder part. An embedded null
    // is refused because system calls take a path as a null-terminated string and would stop
    // there, so the file opened could differ from the name checked.
    if (name.empty() || name == u"." || name == u".." || name.find(CPath::Separator) != std::u16string::npos ||
        name.find(u'\0') != std::u16string::npos)
        throw QVCore::CArgumentException(
            u"localFilePath",
            QVCore::Format(u"Core file name '%s' [%s] is not a file name of the local files folder.", name,
                           descriptor.GetKey()),
            QV_THROW_SITE);
    return CPath::Combine(m_config.LocalFilesPath, name);
}

// Asks the file synchronizer whether the file matches the manifest entry for the key, and leaves
// the answer and the resolved path in the m_last fields for GetLocalFileSyncInfo and
// SyncLocalFileFromVersionDiffFiles.
bool CQVManifestSynchronizer::impl::IsLocalFileCurrent(const std::u16string& key,
                                                       const std::u16string& localFilePath) const
{
    QV_OPERATION_SCOPE(kResolution);
    const CCoreFileDesc& descriptor = m_manifest->GetCoreFileDescriptor(key);
    std::u16string path = ResolveLocalFilePath(descriptor, localFilePath);
    const bool current = m_fileSynchronizer->IsLocalFileCurrent(path, key);
    // Written only after the check has returned. If it throws, both fields still describe an
    // earlier call, so they may be read only after a normal return.
    m_lastLocalFileCurrent = current;
    m_lastLocalFilePath = std::move(path);
    return current;
}

// Fills the whole-file figures from the manifest first, so that they are there even if the
// currency check fails. A failed signature check is traced and answered with these figures alone;
// exception types not caught here reach the caller.
QVLocalFileSyncInfo CQVManifestSynchronizer::impl::GetLocalFileSyncInfo(const std::u16string& key,
                                                                        const std::u16string& localFilePath) const
{
    QV_OPERATION_SCOPE(kSyncInfo);
    auto& trace = QVTrace::ManifestSync();
    const CCoreFileDesc& descriptor = m_manifest->GetCoreFileDescriptor(key);
    QVLocalFileSyncInfo info;
    info.DownloadUri = descriptor.GetDownloadUri().ToString();
    info.WholeFileDownloadSize = static_cast<uint64_t>(descriptor.GetSize());

    try {
        IsLocalFileCurrent(key, localFilePath);
    } catch (const QVCore::CInvalidOperationException& e) {
        QV_TRACE(trace, TraceEventType::Error,
                 u"File signature check failed for OPC container file at '%s' [%s]. Whole file download size = "
                 u"%I64u, downloadURI = '%s' Error: %s",
                 descriptor.GetName(), key, info.WholeFileDownloadSize, info.DownloadUri, e.GetFullMessage());
        // Leaves before the m_last fields are read, since the failed call did not update them.
        return info;
    } catch (const Opc::CContainerException& e) {
        QV_TRACE(trace, TraceEventType::Error,
                 u"File signature check failed for the signed package container file at '%s' [%s]. Whole file "
                 u"download size = %I64u, downloadURI = '%s' Error: %s",
                 descriptor.GetName(), key, info.WholeFileDownloadSize, info.DownloadUri, e.GetFullMessage());
        return info;
    }
    const std::u16string& path = m_lastLocalFilePath;

    if (m_lastLocalFileCurrent) {
        info.IsCurrent = true;
        QV_TRACE(trace, TraceEventType::Information, u"Local file '%s' [%s] is current with the manifest.", path, key);
    } else {
        QV_TRACE(trace, TraceEventType::Information, u"Local file '%s' [%s] is NOT current with the manifest.", path,
                 key);
    }

    // Deltas are listed even when the file is current. The file must exist because the models are
    // requested for the file at that path; without it the caller is left with the whole download.
    if (!descriptor.GetDeltas().empty() && CFile::Exists(path)) {
        for (const CPatchDeltaModel& model : m_fileSynchronizer->GetPatchDeltaModels(key, path)) {
            // For example, a sum of 2^64 - 1 plus a size of 5 wraps to 4 in the builtin, which
            // reports the overflow, and the sum is then put back to 2^64 - 1.
            const uint64_t size = static_cast<uint64_t>(model.Size);
            // A sum past 2^64 - 1 stays there rather than wrapping to a small number.
            if (__builtin_add_overflow(info.DiffFileDownloadsSize, size, &info.DiffFileDownloadsSize))
                info.DiffFileDownloadsSize = UINT64_MAX;
            info.DiffFiles.push_back({model.DownloadUri.ToString(), size});
        }
        QV_TRACE(trace, TraceEventType::Verbose,
                 u"Local file '%s' [%s] synch info: Whole file download size=%I64u, downloadURI='%s', sum of diff "
                 u"file downloads=%I64u.",
                 path, key, info.WholeFileDownloadSize, info.DownloadUri, info.DiffFileDownloadsSize);
    } else {
        QV_TRACE(trace, TraceEventType::Verbose,
                 u"Local file '%s' [%s] synch info: Whole file download size=%I64u, downloadURI='%s', no diffs "
                 u"available.",
                 path, key, info.WholeFileDownloadSize, info.DownloadUri);
    }
    return info;
}

// Turns a missing file into an argument error on localFilePath, also when the path came from the
// manifest's name rather than from the caller.
void CQVManifestSynchronizer::impl::ValidateLocalFileExists(const std::u16string& path, const std::u16string& key) const
{
    QV_OPERATION_SCOPE(kExistenceCheck);
    if (CFile::Exists(path))
        return;
    const std::u16string message = QVCore::Format(u"Local file does not exist at '%s'. [%s].", path, key);
    QV_TRACE_TEXT(TraceEventType::Error, message);
    throw QVCore::CArgumentException(u"localFilePath", message, QV_THROW_SITE);
}

// Verifies the signature in the way the component's type calls for: the two container types count
// as valid if their object can be constructed with a certificate check, other types go through the
// Authenticode check. A missing file throws instead of giving false.
bool CQVManifestSynchronizer::impl::IsLocalFileSignatureValid(const std::u16string& key,
                                                              const std::u16string& localFilePath) const
{
    QV_OPERATION_SCOPE(kSignatureCheck);
    auto& trace = QVTrace::ManifestSync();
    const CCoreFileDesc& descriptor = m_manifest->GetCoreFileDescriptor(key);
    const std::u16string path = ResolveLocalFilePath(descriptor, localFilePath);
    ValidateLocalFileExists(path, key);

    switch (descriptor.GetType()) {
    case FileType::VersionedContainer:
        try {
            // Opening the container does the check; the object itself is not used afterwards.
            // CInvalidOperationException is turned into false, while unrelated exception types
            // reach the caller.
            const Opc::COpc container(path, Opc::CanBuildCertificateChain, true);
            return true;
        } catch (const QVCore::CInvalidOperationException& e) {
            QV_TRACE(trace, TraceEventType::Error, u"File signature check failed for OPC container file at '%s' [%s]. "
                                                   u"Error: %s",
                     path, key, e.GetFullMessage());
            return false;
        }
    case FileType::SignedPackage:
        try {
            const Packaging::CSignedVersionedContainer package(path, AcceptPackageSigners);
            return true;
        } catch (const Opc::CContainerException& e) {
            QV_TRACE(trace, TraceEventType::Error,
                     u"File signature check failed for the signed package container file at '%s' [%s]. Error: %s", path,
                     key, e.GetFullMessage());
            return false;
        }
    default: {
        // SignedByAllowed is the single result that passes; each other result of IsSignedByOneOf
        // is treated as not valid.
        const bool valid = authenticode::IsSignedByOneOf(path) == authenticode::SignedByAllowed;
        QV_TRACE(trace, TraceEventType::Information, u"File signature check %s for local file at '%s' [%s].",
                 valid ? u"passed" : u"failed", path, key);
        return valid;
    }
    }
}

// Brings an outdated file up to date by applying the manifest's deltas in place of a whole
// download. A current file is left alone with a warning, and an outdated one without deltas raises
// CInvalidOperationException.
void CQVManifestSynchronizer::impl::SyncLocalFileFromVersionDiffFiles(const std::u16string& key,
                                                                      const std::u16string& localFilePath)
{
    QV_OPERATION_SCOPE(kSynchronization);
    auto& trace = QVTrace::ManifestSync();
    const CCoreFileDesc& descriptor = m_manifest->GetCoreFileDescriptor(key);
    const bool current = IsLocalFileCurrent(key, localFilePath);
    // Copied, not referenced, so that a later currency check on this object could not change the
    // path under the patching below.
    const std::u16string path = m_lastLocalFilePath;
    if (current) {
        QV_TRACE(trace, TraceEventType::Warning,
                 u"Local file '%s' [%s] is already current with the manifest. Not applying any diff-patches.", path,
                 key);
        return;
    }
    // Tested after the currency check, so a current file with no deltas is not an error.
    if (descriptor.GetDeltas().empty()) {
        const std::u16string message =
            QVCore::Format(u"File '%s' [%s] cannot be synched from version diffs. No diffs available.", path, key);
        QV_TRACE_TEXT(TraceEventType::Error, message);
        throw QVCore::CInvalidOperationException(message, QV_THROW_SITE);
    }

    std::vector<CPatchDeltaModel> models = m_fileSynchronizer->GetPatchDeltaModels(key, path);
    const std::u16string folder = CPath::GetDirectoryName(path);
    // Each patch gets a path beside the target file, named after the last part of its URI path;
    // the rest of the URI is dropped. A target /data/app.bin and a URI path /v2/app.diff give
    // /data/app.diff. The models are completed this way before SyncFileByPatching receives them.
    for (CPatchDeltaModel& model : models)
        model.FinalizePatchDataDownload(CPath::Combine(folder, CPath::GetFileName(model.DownloadUri.GetPath())));
    m_fileSynchronizer->SyncFileByPatching(path, models);
    QV_TRACE(trace, TraceEventType::Information, u"Local file '%s' [%s] is now current with the manifest.", path, key);
}

CQVManifestSynchronizer::CQVManifestSynchronizer(QVManifestSynchronizerConfig config, std::u16string manifestFilePath)
    : m_impl(std::make_unique<impl>(std::move(config), std::move(manifestFilePath)))
{
}

// Defined here because destroying the unique_ptr needs the complete impl type.
CQVManifestSynchronizer::~CQVManifestSynchronizer() = default;

std::vector<QVManifestComponentDesc> CQVManifestSynchronizer::GetManifestComponentDescriptors() const
{
    return m_impl->GetManifestComponentDescriptors();
}

QVLocalFileSyncInfo CQVManifestSynchronizer::GetLocalFileSyncInfo(const std::u16string& manifestComponentIdentifier,
                                                                  const std::u16string& localFilePath) const
{
    // Checked ahead of the impl call, so a refused identifier leaves no start or stop line. An
    // empty localFilePath is allowed and selects the file in LocalFilesPath.
    if (manifestComponentIdentifier.empty())
        throw QVCore::CArgumentException(u"manifestComponentIdentifier", u"", QV_THROW_SITE);
    return m_impl->GetLocalFileSyncInfo(manifestComponentIdentifier, localFilePath);
}

bool CQVManifestSynchronizer::IsLocalFileSignatureValid(const std::u16string& manifestComponentIdentifier,
                                                        const std::u16string& localFilePath) const
{
    if (manifestComponentIdentifier.empty())
        throw QVCore::CArgumentException(u"manifestComponentIdentifier", u"", QV_THROW_SITE);
    return m_impl->IsLocalFileSignatureValid(manifestComponentIdentifier, localFilePath);
}

void CQVManifestSynchronizer::SyncLocalFileFromVersionDiffFiles(const std::u16string& manifestComponentIdentifier,
                                                                const std::u16string& localFilePath)
{
    if (manifestComponentIdentifier.empty())
        throw QVCore::CArgumentException(u"manifestComponentIdentifier", u"", QV_THROW_SITE);
    m_impl->SyncLocalFileFromVersionDiffFiles(manifestComponentIdentifier, localFilePath);
}

} // namespace manifestSynchronization

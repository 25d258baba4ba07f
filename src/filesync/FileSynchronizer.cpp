#include <qvmanifestsync/FileSynchronizer.h>

#include "core/base/Format.h"
#include "core/diag/LibraryTrace.h"
#include "core/io/File.h"
#include "core/pe/PEModule.h"
#include "encoded/DownloadableFile.h"
#include "encoded/Encoding.h"
#include "opc/Opc.h"
#include "opc/SignedVersionedContainer.h"

#include <optional>
#include <utility>

using fileSynchronization::CDownloadManifest;
using fileSynchronization::CFileSynchronizer;
using fileSynchronization::CFileSynchronizerException;
using fileSynchronization::CPatchDeltaModel;
using QVCore::CVersion;
using QVCore::Diagnostics::TraceEventType;

namespace {

// List-only checks the delta list of a manifest; sync mode also checks the chain against the
// target file and names the working file.
enum class ValidationMode { ListOnly, Sync };

// The delta list must be one unbroken chain whose both ends rise strictly, all of one core file.
// Answers the working file path in sync mode, an empty text in list-only mode.
std::u16string ValidateArguments(const CDownloadManifest& manifest, const std::u16string& targetFilePath,
                                 const std::vector<CPatchDeltaModel>& patchDeltaModels, ValidationMode mode)
{
    (void)manifest; // the sync-mode steps look up the target's descriptor
    if (targetFilePath.empty())
        throw QVCore::CArgumentException(u"targetFilePath", u"", QV_THROW_SITE);
    if (!QVCore::IO::CFile::Exists(targetFilePath))
        throw QVCore::CArgumentException(u"targetFilePath", QVCore::Format(u"File '%s' does not exist", targetFilePath),
                                         QV_THROW_SITE);
    if (patchDeltaModels.empty())
        throw QVCore::CArgumentException(u"patchDeltaModels", u"At least 1 patch delta model required", QV_THROW_SITE);

    const std::u16string& key = patchDeltaModels.front().CoreFileKey;
    CVersion previousFrom;
    CVersion previousTo = patchDeltaModels.front().FromVersion;
    for (const CPatchDeltaModel& model : patchDeltaModels) {
        if (model.CoreFileKey != key)
            throw QVCore::CArgumentException(
                u"patchDeltaModels", QVCore::Format(u"All 'CoreFileKey's must match: %s", model.CoreFileKey),
                QV_THROW_SITE);
        if (model.FromVersion.CompareToInternal(previousTo) != 0)
            throw QVCore::CArgumentException(
                u"patchDeltaModels",
                QVCore::Format(u"'FromVersion' must match last ToVersion increasing: %s", model.FromVersion.ToString(-1)),
                QV_THROW_SITE);
        if (previousFrom.CompareToInternal(model.FromVersion) >= 0)
            throw QVCore::CArgumentException(
                u"patchDeltaModels",
                QVCore::Format(u"'FromVersion' must be strictly increasing: %s", model.FromVersion.ToString(-1)),
                QV_THROW_SITE);
        previousFrom = model.FromVersion;
        if (previousTo.CompareToInternal(model.ToVersion) >= 0)
            throw QVCore::CArgumentException(
                u"patchDeltaModels",
                QVCore::Format(u"'ToVersion' must be strictly increasing: %s", model.ToVersion.ToString(-1)),
                QV_THROW_SITE);
        previousTo = model.ToVersion;
        if (mode == ValidationMode::Sync && !model.PatchDeltaManifest)
            throw CFileSynchronizerException(u"Patch delta manifest never parsed.", QV_THROW_SITE);
    }

    if (mode == ValidationMode::ListOnly)
        return {};
    // The checks of the chain against the target file and the working file name come with
    // synchronization by patching.
    throw QVCore::CNotImplementedException(u"Synchronization by patching is not available", QV_THROW_SITE);
}

// The sub-chain from the model that starts at the local version to the first model that ends at
// the manifest's version; empty when no model starts at the local version.
std::vector<CPatchDeltaModel> SelectPatchDeltaModels(const CDownloadManifest& manifest,
                                                     const std::u16string& localFilePath,
                                                     const std::vector<CPatchDeltaModel>& patchDeltaModels)
{
    const auto& descriptor = manifest.GetCoreFileDescriptor(patchDeltaModels.front().CoreFileKey);
    const auto localVersion = CFileSynchronizer::GetLocalFileVersion(localFilePath, descriptor.GetType());
    if (!localVersion)
        throw QVCore::CNotSupportedException(u"Unable to determine target pre-patch version", QV_THROW_SITE);

    auto start = patchDeltaModels.begin();
    while (start != patchDeltaModels.end() && start->FromVersion.CompareToInternal(*localVersion) != 0)
        ++start;
    if (start == patchDeltaModels.end())
        return {};
    // Searched over the whole list, as the chain rules make a later end impossible.
    auto end = patchDeltaModels.begin();
    while (end != patchDeltaModels.end() && end->ToVersion.CompareToInternal(descriptor.GetVersion()) != 0)
        ++end;
    if (end == patchDeltaModels.end())
        throw QVCore::CNotSupportedException(u"No ending delta patch to synchronize file", QV_THROW_SITE);
    // An end before the start (a local version above the manifest's) has no chain.
    if (end < start)
        return {};
    return std::vector<CPatchDeltaModel>(start, end + 1);
}

} // namespace

namespace fileSynchronization {

CFileSynchronizerException::CFileSynchronizerException(std::u16string message, QVCore::CThrowSite site)
    : QVCore::CException(-1, std::move(message), std::move(site))
{
}

const char16_t* CFileSynchronizerException::KindName() const
{
    return u"fileSynchronization::CFileSynchronizerException";
}

CFileSynchronizer::CFileSynchronizer(CDownloadManifest manifest) : m_manifest(std::move(manifest)) {}
CFileSynchronizer::~CFileSynchronizer() = default;
CFileSynchronizer::CFileSynchronizer(CFileSynchronizer&&) noexcept = default;
CFileSynchronizer& CFileSynchronizer::operator=(CFileSynchronizer&&) noexcept = default;

std::unique_ptr<CVersion> CFileSynchronizer::GetLocalFileVersion(const std::u16string& localFilePath,
                                                                 FileType fileType)
{
    if (!QVCore::IO::CFile::Exists(localFilePath))
        return std::make_unique<CVersion>();
    switch (fileType) {
    case FileType::Unknown:
    case FileType::TarDeb:
    case FileType::TarRpm:
    case FileType::WindowsInstaller:
        return std::make_unique<CVersion>();
    case FileType::Archive:
        return nullptr;
    case FileType::Binary: {
        CVersion version;
        if (!QVWin32::CPEModule::GetVersion(localFilePath, version))
            version = CVersion();
        return std::make_unique<CVersion>(version);
    }
    case FileType::CompressedXml: {
        CVersion version;
        if (crypto::GetEncodedFileVersion(localFilePath, version))
            return std::make_unique<CVersion>(version);
        std::optional<CVersion> stamped;
        std::optional<QVCore::CDateTime> date;
        fileDownloader::CDownloadableFile::GetXmlVersionAndDate(localFilePath, stamped, date);
        return std::make_unique<CVersion>(stamped.value_or(CVersion()));
    }
    case FileType::SignedPackage: {
        // Only the version is wanted here: any signer will do, the signature and digests still count.
        const Packaging::CSignedVersionedContainer package(
            localFilePath, [](const std::vector<QVCore::Security::Cryptography::CX509Certificate>&) { return true; });
        return std::make_unique<CVersion>(package.GetPackageProperties().version);
    }
    case FileType::VersionedContainer: {
        const Opc::COpc container(
            localFilePath, [](const QVCore::Security::Cryptography::CX509Certificate&) { return true; }, true);
        return std::make_unique<CVersion>(container.GetContainerVersion());
    }
    default:
        break;
    }
    throw CFileSynchronizerException(QVCore::Format(u"Unhandled file type '%d'", static_cast<int32_t>(fileType)),
                                     QV_THROW_SITE);
}

bool CFileSynchronizer::IsLocalFileCurrent(const std::u16string& localFilePath,
                                           const std::u16string& coreFileKey) const
{
    if (!QVCore::IO::CFile::Exists(localFilePath))
        return false;
    const auto& descriptor = m_manifest.GetCoreFileDescriptor(coreFileKey);
    const auto localVersion = GetLocalFileVersion(localFilePath, descriptor.GetType());
    if (!localVersion)
        throw QVCore::CArgumentException(u"localFilePath", u"Version not supported for this local file", QV_THROW_SITE);
    return localVersion->CompareToInternal(descriptor.GetVersion()) >= 0;
}

std::vector<CPatchDeltaModel> CFileSynchronizer::GetPatchDeltaModels(const std::u16string& coreFileKey,
                                                                     const std::u16string& localFilePath) const
{
    if (coreFileKey.empty())
        throw QVCore::CArgumentOutOfRangeException(u"coreFileKey", u"<null>", u"Core file key must be specified",
                                                   QV_THROW_SITE);
    const auto& models = m_manifest.GetCoreFileDescriptor(coreFileKey).GetDeltas();

    auto& trace = QVTrace::ManifestSync();
    QV_TRACE(trace, TraceEventType::Information,
             u"For coreFileKey '%s', the following patch-delta models are available:", coreFileKey);
    for (const auto& model : models)
        QV_TRACE(trace, TraceEventType::Verbose, u"FromVersion='%s', ToVersion='%s'", model.FromVersion.ToString(-1),
                 model.ToVersion.ToString(-1));

    ValidateArguments(m_manifest, localFilePath, models, ValidationMode::ListOnly);
    auto selected = SelectPatchDeltaModels(m_manifest, localFilePath, models);

    QV_TRACE(trace, TraceEventType::Information,
             u"From all available patch-delta models, the following subset was selected for upgrading coreFileKey "
             u"'%s':",
             coreFileKey);
    for (const auto& model : selected)
        QV_TRACE(trace, TraceEventType::Information, u"FromVersion='%s', ToVersion='%s'",
                 model.FromVersion.ToString(-1), model.ToVersion.ToString(-1));
    return selected;
}

} // namespace fileSynchronization

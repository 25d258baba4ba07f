#include <qvmanifestsync/FileSynchronizer.h>

#include "core/base/Format.h"
#include "core/diag/LibraryTrace.h"
#include "core/io/File.h"
#include "core/pe/PEModule.h"
#include "encoded/DownloadableFile.h"
#include "encoded/Encoding.h"
#include "filesync/DeltaPaths.h"
#include "filesync/SyncTarget.h"
#include "filesync/VersionedContainerPatcher.h"
#include "opc/Opc.h"
#include "opc/VersionedContainer.h"
#include "opc/SignedVersionedContainer.h"

#include <algorithm>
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

// A manifest's list that is a set of ways (direct deltas beside a chain): every delta of one core
// file, above the default version, and rising.
void ValidateDeltaSet(const std::vector<CPatchDeltaModel>& patchDeltaModels)
{
    const std::u16string& key = patchDeltaModels.front().CoreFileKey;
    for (const CPatchDeltaModel& model : patchDeltaModels) {
        if (model.CoreFileKey != key)
            throw QVCore::CArgumentException(
                u"patchDeltaModels", QVCore::Format(u"All 'CoreFileKey's must match: %s", model.CoreFileKey),
                QV_THROW_SITE);
        if (CVersion().CompareToInternal(model.FromVersion) >= 0)
            throw QVCore::CArgumentException(
                u"patchDeltaModels",
                QVCore::Format(u"'FromVersion' must be strictly increasing: %s", model.FromVersion.ToString(-1)),
                QV_THROW_SITE);
        if (model.FromVersion.CompareToInternal(model.ToVersion) >= 0)
            throw QVCore::CArgumentException(
                u"patchDeltaModels",
                QVCore::Format(u"'ToVersion' must be strictly increasing: %s", model.ToVersion.ToString(-1)),
                QV_THROW_SITE);
    }
}

// The delta list must be one unbroken chain whose both ends rise strictly, all of one core file;
// in list-only mode a manifest's list may also be a set of ways. In sync mode the chain must also
// lead from the target's version to the manifest's; false when the target already is at (or
// above) the manifest's version, so that nothing is to be applied.
bool ValidateArguments(const CDownloadManifest& manifest, const std::u16string& targetFilePath,
                                 const std::vector<CPatchDeltaModel>& patchDeltaModels, ValidationMode mode)
{
    if (targetFilePath.empty())
        throw QVCore::CArgumentException(u"targetFilePath", u"", QV_THROW_SITE);
    if (!QVCore::IO::CFile::Exists(targetFilePath))
        throw QVCore::CArgumentException(u"targetFilePath", QVCore::Format(u"File '%s' does not exist", targetFilePath),
                                         QV_THROW_SITE);
    if (patchDeltaModels.empty())
        throw QVCore::CArgumentException(u"patchDeltaModels", u"At least 1 patch delta model required", QV_THROW_SITE);
    if (mode == ValidationMode::ListOnly && fileSynchronization::detail::IsDeltaSet(patchDeltaModels)) {
        ValidateDeltaSet(patchDeltaModels);
        return true;
    }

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
        return true;

    const auto& descriptor = manifest.GetCoreFileDescriptor(key);
    // Only containers have the parts that deltas change.
    if (descriptor.GetType() != fileSynchronization::FileType::VersionedContainer)
        throw QVCore::CNotSupportedException(
            QVCore::Format(u"Synchronization by patching applies to versioned containers only, not to file type '%d'",
                           static_cast<int32_t>(descriptor.GetType())),
            QV_THROW_SITE);
    // Only the version counts here: the patcher checks every part of the copy it works on.
    const auto targetVersion = CFileSynchronizer::GetLocalFileVersion(targetFilePath, descriptor.GetType(),
                                                                      fileSynchronization::VersionCheck::Signature);
    if (!targetVersion)
        throw QVCore::CNotSupportedException(u"Unable to determine target pre-patch version", QV_THROW_SITE);
    // Another synchronization may have brought the target there since the caller looked.
    if (targetVersion->CompareToInternal(descriptor.GetVersion()) >= 0)
        return false;
    const CVersion& firstFrom = patchDeltaModels.front().FromVersion;
    const CVersion& lastTo = patchDeltaModels.back().ToVersion;
    if (firstFrom.CompareToInternal(*targetVersion) != 0)
        throw QVCore::CInvalidOperationException(
            QVCore::Format(u"'First 'FromVersion' '%s' must match target file current version '%s'",
                           firstFrom.ToString(-1), targetVersion->ToString(-1)),
            QV_THROW_SITE);
    if (lastTo.CompareToInternal(descriptor.GetVersion()) != 0)
        throw QVCore::CInvalidOperationException(
            QVCore::Format(u"'Last 'ToVersion' '%s' must match manifest specified version '%s'", lastTo.ToString(-1),
                           descriptor.GetVersion().ToString(-1)),
            QV_THROW_SITE);
    QV_TRACE(QVTrace::ManifestSync(), TraceEventType::Information, u"Upgrading '%s' from version '%s' to version '%s'.",
             targetFilePath, firstFrom.ToString(-1), lastTo.ToString(-1));
    return true;
}

// The sub-chain from the model that starts at the local version to the first model that ends at
// the manifest's version; empty when no model starts at the local version. In a set of ways, the
// way of the fewest announced bytes, then of the fewest steps; empty when none leads there.
std::vector<CPatchDeltaModel> SelectPatchDeltaModels(const CDownloadManifest& manifest,
                                                     const std::u16string& localFilePath,
                                                     const std::vector<CPatchDeltaModel>& patchDeltaModels)
{
    const auto& descriptor = manifest.GetCoreFileDescriptor(patchDeltaModels.front().CoreFileKey);
    const auto localVersion = CFileSynchronizer::GetLocalFileVersion(localFilePath, descriptor.GetType(),
                                                                     fileSynchronization::VersionCheck::Signature);
    if (!localVersion)
        throw QVCore::CNotSupportedException(u"Unable to determine target pre-patch version", QV_THROW_SITE);
    if (fileSynchronization::detail::IsDeltaSet(patchDeltaModels)) {
        const auto starts = [&](const CPatchDeltaModel& m) { return m.FromVersion.CompareToInternal(*localVersion) == 0; };
        const auto ends = [&](const CPatchDeltaModel& m) {
            return m.ToVersion.CompareToInternal(descriptor.GetVersion()) == 0;
        };
        if (std::none_of(patchDeltaModels.begin(), patchDeltaModels.end(), starts))
            return {};
        if (std::none_of(patchDeltaModels.begin(), patchDeltaModels.end(), ends))
            throw QVCore::CNotSupportedException(u"No ending delta patch to synchronize file", QV_THROW_SITE);
        const auto path =
            fileSynchronization::detail::CheapestPath(patchDeltaModels, *localVersion, descriptor.GetVersion());
        std::vector<CPatchDeltaModel> chosen;
        for (size_t i : path.value_or(std::vector<size_t>()))
            chosen.push_back(patchDeltaModels[i]);
        return chosen;
    }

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
    return GetLocalFileVersion(localFilePath, fileType, VersionCheck::Full);
}

std::unique_ptr<CVersion> CFileSynchronizer::GetLocalFileVersion(const std::u16string& localFilePath,
                                                                 FileType fileType, VersionCheck check)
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
        Opc::OpeningChecks checks;
        checks.contentParts = check == VersionCheck::Full;
        checks.packageOnly = check == VersionCheck::Signature;
        const Opc::COpc container(
            localFilePath, [](const QVCore::Security::Cryptography::CX509Certificate&) { return true; }, true, checks);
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

std::u16string CFileSynchronizer::GetWorkingFilePath(const std::u16string& targetFilePath, const CVersion& version)
{
    if (targetFilePath.empty())
        throw QVCore::CArgumentException(u"targetFilePath", u"", QV_THROW_SITE);
    return CSyncTarget(targetFilePath).GetWorkingFilePath(version);
}

std::vector<std::u16string> CFileSynchronizer::RemoveStaleWorkingFiles(const std::u16string& targetFilePath)
{
    if (targetFilePath.empty())
        throw QVCore::CArgumentException(u"targetFilePath", u"", QV_THROW_SITE);
    const CSyncTarget target(targetFilePath);
    const auto lock = target.Lock();
    return target.RemoveLeftOvers();
}

void CFileSynchronizer::SyncFileByPatching(const std::u16string& targetFilePath,
                                           const std::vector<CPatchDeltaModel>& patchDeltaModels) const
{
    using QVCore::IO::CFile;
    // What the arguments and the chain's own rules say is known before anything is locked.
    ValidateArguments(m_manifest, targetFilePath, patchDeltaModels, ValidationMode::ListOnly);
    const CSyncTarget target(targetFilePath);
    // One synchronization of a file at a time: another one waits here, and afterwards finds the
    // file current when the first one brought it there.
    const auto lock = target.Lock();
    if (!ValidateArguments(m_manifest, targetFilePath, patchDeltaModels, ValidationMode::Sync)) {
        QV_TRACE(QVTrace::ManifestSync(), TraceEventType::Information,
                 u"'%s' is already current with the manifest: nothing to apply.", targetFilePath);
        return;
    }
    // With the lock held, whatever an earlier synchronization left behind is stale.
    for (const auto& path : target.RemoveLeftOvers())
        QV_TRACE(QVTrace::ManifestSync(), TraceEventType::Warning,
                 u"Removed '%s', left by a synchronization of '%s' that did not finish.", path, target.GetFile());

    const std::u16string workingFilePath = target.GetWorkingFilePath(patchDeltaModels.back().ToVersion);
    const QVCore::IO::FileOwnership ownership = CFile::GetOwnership(target.GetFile());
    try {
        CFile::CopyToNewFile(target.GetFile(), workingFilePath);
    } catch (const QVWin32::CWin32Exception& e) {
        if (e.GetErrorCode() != QVCore::Win32Error::AlreadyExists)
            throw;
        // Something that is not a left-over file holds the name (a folder, say).
        throw CFileSynchronizerException(
            QVCore::Format(u"A file named '%s' must not exist prior to patch upgrade", workingFilePath), QV_THROW_SITE);
    }
    try {
        // The copy is checked in full once, as the patcher opens it.
        Opc::CheckedParts untouched;
        {
            // A chain keeps more of its patched parts decoded between steps, so that a part that
            // every step re-salts is encoded once; one delta has no later step to keep them for.
            PatcherLimits limits;
            if (patchDeltaModels.size() > 1)
                limits.heldBytes = PatcherLimits::kChainHeldBytes;
            CVersionedContainerPatcher patcher(workingFilePath, limits);
            for (const auto& model : patchDeltaModels)
                patcher.ApplyPatchDeltaModel(model);
            patcher.Close();
            untouched = patcher.TakeCheckedParts();
        }
        // Writing the container made a new file: it takes the target's owner and mode again.
        CFile::SetOwnership(workingFilePath, ownership);
        const QVCore::IO::FileIdentity checked = CFile::GetIdentity(workingFilePath);
        {
            // The result must open as a signed container with every digest intact, and at the
            // version the chain promised: a working file that was never rewritten still opens at
            // the old one. Its signature, its package parts and every part that the chain wrote
            // are read and hashed; a part that the chain left alone is the entry that the patcher
            // checked, copied as it was stored (same CRC, sizes and method), and the signature
            // must give it the digest it had then, or it is read and hashed too.
            Opc::OpeningChecks checks;
            checks.checkedBefore = &untouched;
            const Opc::CVersionedContainer result(workingFilePath, Opc::CanBuildCertificateChain, false, checks);
            const CVersion& expected = patchDeltaModels.back().ToVersion;
            if (result.GetContainerVersion().CompareToInternal(expected) != 0)
                throw QVCore::CInvalidOperationException(
                    QVCore::Format(u"Patched container '%s' has version '%s' instead of '%s'", workingFilePath,
                                   result.GetContainerVersion().ToString(-1), expected.ToString(-1)),
                    QV_THROW_SITE);
        }
        // What replaces the target is the very file that was checked.
        if (CFile::GetIdentity(workingFilePath) != checked)
            throw CFileSynchronizerException(
                QVCore::Format(u"The working file '%s' was replaced while it was checked", workingFilePath),
                QV_THROW_SITE);
        CFile::Move(workingFilePath, target.GetFile(), true, false);
    } catch (...) {
        // The working file, and a temporary file of libzip's should the write have left one.
        try {
            CFile::Delete(workingFilePath, false);
            target.RemoveLeftOvers();
        } catch (const QVCore::CException&) {
            // The first failure is the one to report; the next synchronization clears up.
        }
        throw;
    }
}

} // namespace fileSynchronization

#include "filesync/VersionedContainerPatcher.h"

#include <qvmanifestsync/BufferPatcher.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "core/base/Convert.h"
#include "core/base/Format.h"
#include "opc/VersionedContainer.h"

#include <optional>
#include <string_view>
#include <utility>

namespace fileSynchronization {

namespace {

constexpr std::u16string_view kOpaqueContentType = u"application/qv.opaque+bin";

bool IsCompressed(CompressionOption option)
{
    return option != CompressionOption::NotCompressed;
}

// A change manifest comes from outside: a name with empty, "." or ".." segments or control
// characters would name no part of a well-formed container, so it is refused before it is used.
void RequirePartName(const std::u16string& name)
{
    std::u16string_view rest(name);
    if (!rest.empty() && rest.front() == u'/')
        rest.remove_prefix(1);
    bool bad = rest.empty();
    size_t start = 0;
    for (size_t i = 0; i <= rest.size() && !bad; ++i) {
        if (i < rest.size() && rest[i] < 0x20)
            bad = true;
        if (i == rest.size() || rest[i] == u'/' || rest[i] == u'\\') {
            const std::u16string_view segment = rest.substr(start, i - start);
            bad = segment.empty() || segment == u"." || segment == u"..";
            start = i + 1;
        }
    }
    if (bad)
        throw CFileSynchronizerException(
            QVCore::Format(u"Part name '%s' does not name a part inside the container", name), QV_THROW_SITE);
}

} // namespace

class CVersionedContainerPatcher::impl {
public:
    explicit impl(std::u16string containerPath)
        : m_containerPath(std::move(containerPath)), m_targetContainer(std::in_place, m_containerPath,
                                                                       Opc::CanBuildCertificateChain, false)
    {
    }

    void ApplyPatchDeltaModel(const CPatchDeltaModel& model)
    {
        if (!model.PatchDeltaManifest)
            throw CFileSynchronizerException(u"Patch delta manifest never parsed.", QV_THROW_SITE);
        if (!m_targetContainer)
            throw QVCore::CInvalidOperationException(u"The container patcher is closed", QV_THROW_SITE);
        const CPatchDeltaManifestParser& manifest = *model.PatchDeltaManifest;
        ApplyDeletes(manifest);
        // The delta is only read; its signature and digests are checked again as it opens.
        m_deltaContainer.reset();
        m_deltaContainer.emplace(model.PatchDataFilePath, Opc::CanBuildCertificateChain, true);
        ApplyAdds(manifest);
        ApplyRenames(manifest);
        for (const auto& row : manifest.GetPatchDeltaDescriptors())
            ApplyDeltaToExistingPart(*row, model.ToVersion);
    }

    void Close()
    {
        m_deltaContainer.reset();
        m_targetContainer.reset();
    }

private:
    void ApplyDeletes(const CPatchDeltaManifestParser& manifest)
    {
        for (const auto& row : manifest.GetDeletePartDescriptors()) {
            if (!row->GetPackagePartName().empty())
                RequirePartName(row->GetPackagePartName());
            m_targetContainer->DeletePart(row->GetPackagePartName());
        }
    }

    void ApplyAdds(const CPatchDeltaManifestParser& manifest)
    {
        for (const auto& row : manifest.GetNewPartDescriptors()) {
            RequirePartName(row->GetNewPartName());
            const auto bytes = m_deltaContainer->GetPartBytes(row->GetNewContentPartName(), false);
            // Added opaque parts take the default version and a random key; a salt row after the
            // add makes them reproducible.
            m_targetContainer->AddPart(row->GetNewPartName(), bytes, IsCompressed(row->GetCompressionOption()),
                                       QVCore::CVersion(), {});
        }
    }

    void ApplyRenames(const CPatchDeltaManifestParser& manifest)
    {
        for (const auto& row : manifest.GetRenamePartDescriptors()) {
            if (!row->GetToPartName().empty())
                RequirePartName(row->GetToPartName());
            m_targetContainer->RenamePart(row->GetFromPartName(), row->GetToPartName(),
                                          IsCompressed(row->GetCompressionOption()));
        }
    }

    void ApplyDeltaToExistingPart(const CPatchDeltaDescriptor& row, const QVCore::CVersion& targetVersion)
    {
        const std::u16string& name = row.GetPackagePartName();
        // An empty name raises the container's own argument error.
        const std::u16string contentType = m_targetContainer->GetContentType(name);
        std::vector<uint8_t> result;
        std::vector<uint8_t> salt;
        if (contentType == kOpaqueContentType) {
            if (!row.GetBase64Salt().empty())
                salt = QVCore::CConvert::FromBase64String(row.GetBase64Salt());
            if (row.GetPatchContentPartName().empty() && salt.empty())
                throw CFileSynchronizerException(
                    u"Patch failed because there is no patch content and salt did not change.", QV_THROW_SITE);
            if (row.GetPatchContentPartName().empty())
                result = m_targetContainer->GetPartBytes(name, false);
        }
        if (result.empty())
            result = PatchPartBytes(name, row.GetPatchContentPartName());
        m_targetContainer->DeletePart(name);
        m_targetContainer->AddPart(name, result, IsCompressed(row.GetCompressionOption()), targetVersion, salt);
    }

    std::vector<uint8_t> PatchPartBytes(const std::u16string& name, const std::u16string& patchContentPartName)
    {
        auto patch = m_deltaContainer->GetPartBytes(patchContentPartName, false);
        const auto old = m_targetContainer->GetPartBytes(name, false);
        CBufferPatcher patcher(std::move(patch));
        return patcher.ApplyPatches(old);
    }

    std::u16string m_containerPath;
    std::optional<Opc::CVersionedContainer> m_targetContainer;
    std::optional<Opc::CVersionedContainer> m_deltaContainer;
};

CVersionedContainerPatcher::CVersionedContainerPatcher(std::u16string containerPath)
    : m_impl(std::make_unique<impl>(std::move(containerPath)))
{
}

CVersionedContainerPatcher::~CVersionedContainerPatcher() = default;

void CVersionedContainerPatcher::ApplyPatchDeltaModel(const CPatchDeltaModel& model)
{
    m_impl->ApplyPatchDeltaModel(model);
}

void CVersionedContainerPatcher::Close()
{
    m_impl->Close();
}

} // namespace fileSynchronization

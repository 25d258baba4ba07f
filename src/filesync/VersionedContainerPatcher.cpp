#include "filesync/VersionedContainerPatcher.h"

#include <qvmanifestsync/BufferPatcher.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "core/base/Convert.h"
#include "core/base/Format.h"
#include "opc/VersionedContainer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace fileSynchronization {

namespace {

constexpr std::u16string_view kOpaqueContentType = u"application/qv.opaque+bin";

constexpr uint8_t kEncodedMagic[8] = {'Q', 'V', 'B', 'H', 'D', 'R', '0', '1'};
// Old part bytes that one batch of part deltas holds in memory at once.
constexpr uint64_t kBatchBytes = 256ull << 20;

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
        ApplyDeltas(manifest, model.ToVersion);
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

    // One part delta: read in row order, worked out on any core, stored in row order.
    struct Job {
        const CPatchDeltaDescriptor* row = nullptr;
        bool opaque = false;
        bool saltOnly = false;
        std::vector<uint8_t> salt;
        std::vector<uint8_t> patch;
        std::vector<uint8_t> stored;
        // A salt-only row whose part turned out empty takes the patch path, which has no patch.
        bool needsPatch = false;
        std::exception_ptr error;
    };

    // The rows in order, in batches: each batch is read in row order, then decoded, patched and
    // encoded on all cores (the costly part: opaque parts are inflated, deciphered, deflated and
    // enciphered again), then stored in row order. A part named twice starts a new batch, so a
    // row always sees what the rows before it made; a failure is raised where the row order
    // meets it, after the rows before it are stored.
    void ApplyDeltas(const CPatchDeltaManifestParser& manifest, const QVCore::CVersion& targetVersion)
    {
        const auto& rows = manifest.GetPatchDeltaDescriptors();
        size_t next = 0;
        while (next < rows.size()) {
            std::vector<Job> jobs;
            std::set<std::u16string> names;
            uint64_t bytes = 0;
            std::exception_ptr failure;
            for (; next < rows.size() && bytes < kBatchBytes; ++next) {
                std::u16string key = rows[next]->GetPackagePartName();
                if (!key.empty() && key.front() == u'/')
                    key.erase(0, 1);
                std::transform(key.begin(), key.end(), key.begin(),
                               [](char16_t c) { return c < 0x80 ? static_cast<char16_t>(std::tolower(c)) : c; });
                if (!names.insert(key).second)
                    break;
                try {
                    jobs.push_back(Prepare(*rows[next]));
                    bytes += jobs.back().stored.size();
                } catch (...) {
                    failure = std::current_exception();
                    next = rows.size();
                }
            }
            Work(jobs, targetVersion);
            for (Job& job : jobs)
                Store(job);
            if (failure)
                std::rethrow_exception(failure);
        }
    }

    // What must be read from the containers, in the order the row reads it.
    Job Prepare(const CPatchDeltaDescriptor& row)
    {
        Job job;
        job.row = &row;
        const std::u16string& name = row.GetPackagePartName();
        // An empty name raises the container's own argument error.
        job.opaque = m_targetContainer->GetContentType(name) == kOpaqueContentType;
        if (job.opaque) {
            if (!row.GetBase64Salt().empty())
                job.salt = QVCore::CConvert::FromBase64String(row.GetBase64Salt());
            if (row.GetPatchContentPartName().empty() && job.salt.empty())
                throw CFileSynchronizerException(
                    u"Patch failed because there is no patch content and salt did not change.", QV_THROW_SITE);
            job.saltOnly = row.GetPatchContentPartName().empty();
        }
        if (!job.saltOnly)
            job.patch = m_deltaContainer->GetPartBytes(row.GetPatchContentPartName(), false);
        // The bytes as stored; Work decodes them as the container would.
        job.stored = m_targetContainer->COpc::GetPartBytes(name, false);
        return job;
    }

    static void Work(std::vector<Job>& jobs, const QVCore::CVersion& targetVersion)
    {
        std::atomic<size_t> next{0};
        auto worker = [&] {
            for (size_t i = next++; i < jobs.size(); i = next++) {
                try {
                    Compute(jobs[i], targetVersion);
                } catch (...) {
                    jobs[i].error = std::current_exception();
                }
            }
        };
        const size_t threads =
            std::min<size_t>(jobs.size(), std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16));
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t)
            pool.emplace_back(worker);
        worker();
        for (auto& thread : pool)
            thread.join();
    }

    static void Compute(Job& job, const QVCore::CVersion& targetVersion)
    {
        const bool encoded = job.stored.size() >= sizeof kEncodedMagic &&
                             std::memcmp(job.stored.data(), kEncodedMagic, sizeof kEncodedMagic) == 0;
        std::vector<uint8_t> content = job.opaque || encoded ? Opc::DecodeOpaque(job.stored) : std::move(job.stored);
        job.stored.clear();
        if (job.saltOnly && content.empty()) {
            job.needsPatch = true;
            return;
        }
        if (!job.saltOnly) {
            CBufferPatcher patcher(std::move(job.patch));
            content = patcher.ApplyPatches(content);
        }
        job.stored = job.opaque ? Opc::EncodeOpaque(content, targetVersion, job.salt) : std::move(content);
    }

    void Store(Job& job)
    {
        if (job.error)
            std::rethrow_exception(job.error);
        if (job.needsPatch)
            m_deltaContainer->GetPartBytes(job.row->GetPatchContentPartName(), false); // raises for the empty name
        const std::u16string& name = job.row->GetPackagePartName();
        m_targetContainer->DeletePart(name);
        // Already encoded with the target version and the row's salt when the part is opaque.
        m_targetContainer->COpc::AddPart(name, job.stored, IsCompressed(job.row->GetCompressionOption()));
        job.stored = {};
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

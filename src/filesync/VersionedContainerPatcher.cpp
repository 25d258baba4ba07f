#include "filesync/VersionedContainerPatcher.h"

#include <qvmanifestsync/BufferPatcher.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "core/base/Convert.h"
#include "core/base/Format.h"
#include "core/base/Parallel.h"
#include "core/base/String.h"
#include "opc/VersionedContainer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace fileSynchronization {

namespace {

constexpr std::u16string_view kOpaqueContentType = u"application/qv.opaque+bin";

constexpr uint8_t kEncodedMagic[8] = {'Q', 'V', 'B', 'H', 'D', 'R', '0', '1'};
// Old part bytes that one batch of part deltas holds in memory at once.
constexpr uint64_t kBatchBytes = 256ull << 20;

// Pieces of patcher work on all cores, at most 16 threads.
std::vector<std::exception_ptr> RunOnCores(size_t count, const std::function<void(size_t)>& work)
{
    return QVCore::RunOnCores(count, std::min<size_t>(QVCore::CoreCount(), 16), work);
}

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
    impl(std::u16string containerPath, uint64_t heldBytes)
        : m_heldLimit(heldBytes), m_containerPath(std::move(containerPath)),
          m_targetContainer(std::in_place, m_containerPath, Opc::CanBuildCertificateChain, false)
    {
    }

    void ApplyPatchDeltaModel(const CPatchDeltaModel& model)
    {
        if (!model.PatchDeltaManifest)
            throw CFileSynchronizerException(u"Patch delta manifest never parsed.", QV_THROW_SITE);
        if (!m_targetContainer)
            throw QVCore::CInvalidOperationException(u"The container patcher is closed", QV_THROW_SITE);
        const CPatchDeltaManifestParser& manifest = *model.PatchDeltaManifest;
        // A model that fails half-way leaves a working file that is thrown away: nothing held
        // is worth encoding then.
        m_broken = true;
        ApplyDeletes(manifest);
        // The delta is only read; its signature and digests are checked again as it opens.
        m_deltaContainer.reset();
        m_deltaContainer.emplace(model.PatchDataFilePath, Opc::CanBuildCertificateChain, true);
        ApplyAdds(manifest);
        ApplyRenames(manifest);
        ApplyDeltas(manifest, model.ToVersion);
        m_broken = false;
    }

    void Close()
    {
        m_deltaContainer.reset();
        if (!m_targetContainer)
            return;
        // Whatever happens, the container is gone afterwards.
        struct Release {
            std::optional<Opc::CVersionedContainer>& container;
            ~Release() { container.reset(); }
        } release{m_targetContainer};
        if (!m_broken) {
            m_broken = true;
            FlushHeld();
            m_held.clear();
            // The write of the whole container: a full disk or an I/O error is raised as itself.
            m_targetContainer->Close();
            m_broken = false;
        }
        m_held.clear();
    }

    ~impl()
    {
        try {
            Close();
        } catch (...) {
            // Only a caller that never closed the patcher gets here; it throws the file away.
        }
    }

private:
    void ApplyDeletes(const CPatchDeltaManifestParser& manifest)
    {
        for (const auto& row : manifest.GetDeletePartDescriptors()) {
            if (!row->GetPackagePartName().empty()) {
                RequirePartName(row->GetPackagePartName());
                DropHeld(Opc::TrimLeadingSlash(row->GetPackagePartName()));
            }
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
            // The part moves with the bytes a patch made of it.
            const auto held = m_held.find(Opc::TrimLeadingSlash(row->GetFromPartName()));
            if (held != m_held.end())
                Flush({held});
            m_targetContainer->RenamePart(row->GetFromPartName(), row->GetToPartName(),
                                          IsCompressed(row->GetCompressionOption()));
        }
    }

    // One part delta: read in row order, worked out on any core, kept in row order.
    struct Job {
        const CPatchDeltaDescriptor* row = nullptr;
        std::u16string key;
        bool opaque = false;
        bool saltOnly = false;
        std::vector<uint8_t> salt;
        std::vector<uint8_t> patch;
        // The bytes as stored, or the content already decoded when an earlier row patched it.
        std::vector<uint8_t> bytes;
        bool decoded = false;
        // A salt-only row whose part turned out empty takes the patch path, which has no patch.
        bool needsPatch = false;
        std::exception_ptr error;
    };

    // A part that a part delta of this patcher made, kept decoded until the container is
    // written: every step of a chain re-encodes every opaque part, and only the last counts.
    struct Held {
        std::u16string name; // as the last row spelled it
        std::vector<uint8_t> content;
        bool opaque = false;
        QVCore::CVersion version;
        std::vector<uint8_t> salt;
        bool compress = false;
    };
    // Keyed as the container's part table is, so that a row finds what it would find there.
    using HeldTable = std::map<std::u16string, Held, QVCore::IgnoreCaseLess>;

    // The rows in order, in batches: each batch is read in row order, then decoded and patched on
    // all cores (opaque parts are deciphered and inflated), then kept in row order. A part named
    // twice starts a new batch, so a row always sees what the rows before it made; a failure is
    // raised where the row order meets it, after the rows before it are kept.
    void ApplyDeltas(const CPatchDeltaManifestParser& manifest, const QVCore::CVersion& targetVersion)
    {
        const auto& rows = manifest.GetPatchDeltaDescriptors();
        size_t next = 0;
        while (next < rows.size()) {
            std::vector<Job> jobs;
            std::set<std::u16string, QVCore::IgnoreCaseLess> names;
            uint64_t bytes = 0;
            std::exception_ptr failure;
            for (; next < rows.size() && bytes < kBatchBytes; ++next) {
                if (!names.insert(Opc::TrimLeadingSlash(rows[next]->GetPackagePartName())).second)
                    break;
                try {
                    jobs.push_back(Prepare(*rows[next]));
                    bytes += jobs.back().bytes.size();
                } catch (...) {
                    failure = std::current_exception();
                    next = rows.size();
                }
            }
            const auto errors = RunOnCores(jobs.size(), [&jobs](size_t i) { Compute(jobs[i]); });
            for (size_t i = 0; i < jobs.size(); ++i) {
                jobs[i].error = errors[i];
                Keep(jobs[i], targetVersion);
            }
            if (failure)
                std::rethrow_exception(failure);
            if (m_heldBytes > m_heldLimit)
                FlushHeld();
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
        job.key = Opc::TrimLeadingSlash(name);
        const auto held = m_held.find(job.key);
        if (held != m_held.end()) {
            job.bytes = std::move(held->second.content);
            job.decoded = true;
            m_heldBytes -= job.bytes.size();
            m_held.erase(held);
        } else {
            // The bytes as stored; Compute decodes them as the container would.
            job.bytes = m_targetContainer->COpc::GetPartBytes(name, false);
        }
        return job;
    }

    static void Compute(Job& job)
    {
        if (!job.decoded) {
            const bool encoded = job.bytes.size() >= sizeof kEncodedMagic &&
                                 std::memcmp(job.bytes.data(), kEncodedMagic, sizeof kEncodedMagic) == 0;
            if (job.opaque || encoded)
                job.bytes = Opc::DecodeOpaque(job.bytes);
            job.decoded = true;
        }
        if (job.saltOnly && job.bytes.empty()) {
            job.needsPatch = true;
            return;
        }
        if (!job.saltOnly) {
            CBufferPatcher patcher(std::move(job.patch));
            job.bytes = patcher.ApplyPatches(job.bytes);
        }
    }

    // The result is held, with what its encoding needs: the target version and the row's salt.
    void Keep(Job& job, const QVCore::CVersion& targetVersion)
    {
        if (job.error)
            std::rethrow_exception(job.error);
        if (job.needsPatch)
            m_deltaContainer->GetPartBytes(job.row->GetPatchContentPartName(), false); // raises for the empty name
        Held held;
        held.name = job.row->GetPackagePartName();
        held.content = std::move(job.bytes);
        held.opaque = job.opaque;
        held.version = targetVersion;
        held.salt = std::move(job.salt);
        held.compress = IsCompressed(job.row->GetCompressionOption());
        m_heldBytes += held.content.size();
        m_held.insert_or_assign(job.key, std::move(held));
    }

    void DropHeld(const std::u16string& key)
    {
        const auto held = m_held.find(key);
        if (held == m_held.end())
            return;
        m_heldBytes -= held->second.content.size();
        m_held.erase(held);
    }

    void FlushHeld()
    {
        std::vector<HeldTable::iterator> all;
        all.reserve(m_held.size());
        for (auto at = m_held.begin(); at != m_held.end(); ++at)
            all.push_back(at);
        Flush(all);
    }

    // Held parts encoded on all cores, then written into the container in name order.
    void Flush(const std::vector<HeldTable::iterator>& parts)
    {
        std::vector<std::vector<uint8_t>> encoded(parts.size());
        const auto errors = RunOnCores(parts.size(), [&](size_t i) {
            Held& held = parts[i]->second;
            if (held.opaque) {
                encoded[i] = Opc::EncodeOpaque(held.content, held.version, held.salt);
                held.content = {};
            } else {
                encoded[i] = std::move(held.content);
            }
        });
        for (const auto& error : errors)
            if (error)
                std::rethrow_exception(error);
        for (size_t i = 0; i < parts.size(); ++i) {
            const Held& held = parts[i]->second;
            m_targetContainer->DeletePart(held.name);
            m_targetContainer->COpc::AddPart(held.name, encoded[i], held.compress);
            encoded[i] = {};
        }
        for (const auto& part : parts)
            m_held.erase(part);
        m_heldBytes = 0;
        for (const auto& [key, held] : m_held)
            m_heldBytes += held.content.size();
    }

    uint64_t m_heldLimit;
    std::u16string m_containerPath;
    std::optional<Opc::CVersionedContainer> m_targetContainer;
    std::optional<Opc::CVersionedContainer> m_deltaContainer;
    HeldTable m_held;
    uint64_t m_heldBytes = 0;
    bool m_broken = false;
};

CVersionedContainerPatcher::CVersionedContainerPatcher(std::u16string containerPath, uint64_t heldBytes)
    : m_impl(std::make_unique<impl>(std::move(containerPath), heldBytes))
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

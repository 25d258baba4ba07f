#include "producer/DeltaPlanner.h"

#include "producer/ContentChunks.h"

#include <qvmanifestsync/core/Exception.h>

#include "core/base/Format.h"
#include "core/base/Parallel.h"
#include "core/base/String.h"
#include "core/crypto/Hash.h"
#include "core/io/File.h"
#include "core/io/Stream.h"
#include "core/zip/ZipArchive.h"
#include "encoded/BinaryHeader.h"
#include "encoded/Encoding.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace Producer::detail {

namespace {

using QVCore::CInvalidOperationException;
using QVCore::Format;

constexpr std::u16string_view kOpaqueContentType = u"application/qv.opaque+bin";
constexpr uint8_t kEncodedMagic[8] = {'Q', 'V', 'B', 'H', 'D', 'R', '0', '1'};

// The patch engine's limit on the bytes a patch applies to.
constexpr uint64_t kMaxReference = 128ull << 20;
// References besides a part's own old content: a few, each worth a share of the part.
constexpr size_t kMaxReferences = 8;
constexpr uint64_t kMaxExtraReference = 64ull << 20;
// A further reference worth less than that share is still taken when it holds most of what the
// references before it left uncovered (a quarter at least), at least kMinGain bytes, and a byte
// for every kReferenceBytesPerGain bytes that the patch must then read: the same change made in
// several variants of a file (bundles and their source maps) then costs about once, not once per
// variant (next 14.2.4 to 14.2.5: 39,307 to 37,257 bytes).
constexpr uint64_t kMinGain = 256;
constexpr uint64_t kReferenceBytesPerGain = 1024;
// Parts of at most PlanOptions::groupPart bytes share a patch with their neighbours in row order,
// so many together (parts up to 4 MiB rather than 1: next 37,257 to 35,998 bytes, typescript
// 111,932 to 111,483, prettier the same; larger groups made prettier larger and one patch job
// twice as long).
constexpr size_t kGroupRows = 256;
constexpr uint64_t kGroupContent = 4ull << 20;
constexpr uint64_t kGroupReference = 48ull << 20;
// A chunk found in more parts than this is boilerplate and says nothing about where content went.
constexpr size_t kMaxPostings = 48;

size_t Workers(size_t threads)
{
    return threads ? threads : QVCore::CoreCount();
}

void RethrowFirst(const std::vector<std::exception_ptr>& errors)
{
    for (const auto& error : errors)
        if (error)
            std::rethrow_exception(error);
}

} // namespace

bool BeginsLikeEncodedData(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= sizeof kEncodedMagic && std::memcmp(bytes.data(), kEncodedMagic, sizeof kEncodedMagic) == 0;
}

std::vector<uint8_t> SaltOf(const std::vector<uint8_t>& stored, const std::u16string& name, const std::u16string& path)
{
    if (!BeginsLikeEncodedData(stored))
        throw CInvalidOperationException(Format(u"Opaque part '%s' of '%s' is not encoded data", name, path),
                                         QV_THROW_SITE);
    QVCore::IO::CReadOnlyRefMemoryStream stream(stored.data(), stored.size());
    const auto header = QVSerialization::CBinaryHeader::Read(stream);
    if (!header.Contains(crypto::DesKeyKey) || !header.Contains(crypto::DesIVKey) ||
        header.Get(crypto::DesKeyKey).size() != 8 || header.Get(crypto::DesKeyKey) != header.Get(crypto::DesIVKey))
        throw CInvalidOperationException(
            Format(u"Opaque part '%s' of '%s' was encoded without a salt, so its bytes cannot be made again", name,
                   path),
            QV_THROW_SITE);
    const auto& key = header.Get(crypto::DesKeyKey);
    return std::vector<uint8_t>(key.begin(), key.end());
}

DeltaSource::DeltaSource(const std::u16string& path, size_t threads) : m_path(path)
{
    // The container checks the signature and the digests; the parts are then read through an
    // archive of this source's own, in a third of the time that reading each through the
    // container takes (lodash, 1,049 parts). Both must have opened the same file.
    const auto identify = [&]() -> std::optional<QVCore::IO::FileIdentity> {
        try {
            return QVCore::IO::CFile::GetIdentity(QVCore::IO::CFile::ResolveSymbolicLink(path));
        } catch (const QVCore::CException&) {
            return std::nullopt; // the container says what is wrong with the file
        }
    };
    const auto identity = identify();
    m_container = std::make_unique<Opc::CVersionedContainer>(
        path, [](const QVCore::Security::Cryptography::CX509Certificate&) { return true; }, true);
    QVCore::IO::Compression::CZipArchive zip(path, QVCore::IO::Compression::ZipArchiveMode::Read);
    if (!identity || identify() != identity)
        throw CInvalidOperationException(Format(u"'%s' was replaced while it was read", path), QV_THROW_SITE);
    m_version = m_container->GetContainerVersion();
    std::map<std::u16string, std::optional<QVCore::IO::Compression::CZipArchiveEntry>> entries;
    for (const auto& entry : zip.GetEntryNames())
        entries.emplace(entry, zip.GetEntry(entry));
    for (const auto& name : m_container->GetPartNames()) {
        // The patcher addresses parts by entry name; an escaped name would address another.
        const auto found = entries.find(name);
        if (found == entries.end())
            throw CInvalidOperationException(
                Format(u"Part '%s' of '%s' has an escaped entry name, which a delta cannot address", name, path),
                QV_THROW_SITE);
        const auto& entry = *found->second;
        if (entry.GetLength() > Opc::kMaxPartSize)
            throw CInvalidOperationException(Format(u"Part '%s' of '%s' is larger than 128 MiB", name, path), QV_THROW_SITE);
        Part& part = m_parts[name];
        part.compressed = entry.IsCompressed();
        part.stored.resize(static_cast<size_t>(entry.GetLength()));
        // The stream raises when the entry ends short of its length.
        entry.Open()->GreedyRead(part.stored.data(), part.stored.size());
        m_names.insert(name);
    }
    std::vector<Part*> opaque;
    for (const auto& name : m_names) {
        Part& part = m_parts.at(name);
        // A part whose type says opaque but whose bytes are no encoded data (an older writer gave
        // plain parts of an opaque extension that type) is what its bytes are.
        part.opaque = m_container->GetContentType(u"/" + name) == kOpaqueContentType && BeginsLikeEncodedData(part.stored);
        if (part.opaque)
            opaque.push_back(&part);
    }
    RethrowFirst(QVCore::RunOnCores(opaque.size(), Workers(threads),
                                    [&](size_t i) { opaque[i]->content = Opc::DecodeOpaque(opaque[i]->stored); }));
}

const std::vector<uint8_t>& DeltaSource::Content(const std::u16string& name) const
{
    const Part& part = m_parts.at(name);
    return part.opaque ? part.content : part.stored;
}

bool DeltaSource::TypedOpaque(const std::u16string& spelling) const
{
    return m_container->GetContentType(spelling) == kOpaqueContentType;
}

std::optional<std::vector<uint8_t>> DeltaSource::ReadAs(const std::vector<uint8_t>& bytes, bool typedOpaque)
{
    if (!typedOpaque && !BeginsLikeEncodedData(bytes))
        return bytes;
    try {
        return Opc::DecodeOpaque(bytes);
    } catch (const QVCore::CException&) {
        return std::nullopt;
    }
}

namespace {

// Where a part's content can be read during the patch rows, and what it is then.
struct Candidate {
    // The name that a reference gives (with a leading '/' when only its Override types it right).
    std::u16string spelling;
    const std::vector<uint8_t>* bytes = nullptr;
    // The target whose row changes it, or -1 when it holds the same content throughout.
    int target = -1;
    // The target's new content, read after its row; else its old content, read before.
    bool after = false;
    const std::vector<Chunk>* chunks = nullptr;
};

// A part of the new container that a patch row makes.
struct Target {
    std::u16string name;
    std::u16string spelling;
    // What the patch must make: the content of an opaque part, the stored bytes of a plain one.
    const std::vector<uint8_t>* content = nullptr;
    bool opaque = false;
    bool inOld = false;
    bool renamed = false;
    const std::vector<Chunk>* chunks = nullptr;
    int before = -1; // its old content, as its own row reads it
    int after = -1;
    size_t position = 0;
    std::vector<int> references; // chosen candidates, most valuable last
};

class Planner {
public:
    Planner(DeltaSource& oldSource, DeltaSource& newSource, const PlanOptions& options, DeltaPlan& plan)
        : m_old(oldSource), m_new(newSource), m_options(options), m_plan(plan)
    {
    }

    void Run()
    {
        std::vector<std::u16string> oldOnly, newOnly, changed;
        for (const auto& name : m_old.Names())
            if (!m_new.Has(name))
                oldOnly.push_back(name);
        for (const auto& name : m_new.Names()) {
            if (!m_old.Has(name))
                newOnly.push_back(name);
            else if (m_old.Stored(name) != m_new.Stored(name))
                changed.push_back(name);
            else
                m_always.push_back(name);
        }
        for (const auto& name : oldOnly)
            m_oldOnly.insert(name);

        MoveExactly(newOnly);
        for (const auto& name : changed)
            PlanChanged(name);
        for (const auto& name : newOnly)
            if (!m_settled.count(name))
                PlanNew(name);
        RenameSimilar();
        ChooseReferences();
        WritePatchRows();
        for (const auto& name : oldOnly)
            if (m_oldOnly.count(name))
                Row(PlannedRow::Kind::Delete, name);
    }

private:
    using Kind = PlannedRow::Kind;

    PlannedRow& Row(Kind kind, const std::u16string& name)
    {
        m_plan.rows.push_back({});
        PlannedRow& row = m_plan.rows.back();
        row.kind = kind;
        row.name = name;
        const std::u16string bare = Opc::TrimLeadingSlash(name);
        row.compress = m_new.Has(bare) ? m_new.IsCompressed(bare) : true;
        return row;
    }

    std::vector<uint8_t> Salt(const std::u16string& name) { return SaltOf(m_new.Stored(name), name, m_new.Path()); }

    // How a delta row on a part of the new container must name it, so that the patcher, which
    // types parts by the old container's content types, stores it as the new container does.
    std::optional<std::u16string> RowSpelling(const std::u16string& name) const
    {
        const bool opaque = m_new.IsOpaque(name);
        if (m_old.TypedOpaque(name) == opaque)
            return name;
        if (m_old.TypedOpaque(u"/" + name) == opaque)
            return u"/" + name;
        return std::nullopt;
    }

    // Bytes that stand in a part during the patch rows, as a reference reads them: candidate
    // bytes and the name that reads them so, or nothing.
    std::optional<std::pair<std::u16string, const std::vector<uint8_t>*>> Readable(const std::u16string& name,
                                                                                   const std::vector<uint8_t>& bytes)
    {
        if (BeginsLikeEncodedData(bytes)) {
            auto decoded = DeltaSource::ReadAs(bytes, true);
            if (!decoded)
                return std::nullopt;
            m_plan.store.push_back(std::move(*decoded));
            return std::make_pair(name, &m_plan.store.back());
        }
        if (!m_old.TypedOpaque(name))
            return std::make_pair(name, &bytes);
        if (!m_old.TypedOpaque(u"/" + name))
            return std::make_pair(u"/" + name, &bytes);
        return std::nullopt;
    }

    // A reference reads a part's old bytes as its own row does: encoded data decoded whatever
    // the name says, other bytes as they are under the row's spelling, which types them plain.
    static std::u16string OwnSpelling(const std::u16string& name, const std::vector<uint8_t>& stored,
                                      const std::u16string& rowSpelling)
    {
        return BeginsLikeEncodedData(stored) ? name : rowSpelling;
    }

    int AddCandidate(const std::u16string& name, const std::vector<uint8_t>& bytes, int target, bool after)
    {
        const auto readable = Readable(name, bytes);
        if (!readable)
            return -1;
        return AddCandidate(readable->first, readable->second, target, after);
    }

    int AddCandidate(const std::u16string& spelling, const std::vector<uint8_t>* bytes, int target, bool after)
    {
        Candidate candidate;
        candidate.spelling = spelling;
        candidate.bytes = bytes;
        candidate.target = target;
        candidate.after = after;
        m_candidates.push_back(std::move(candidate));
        return static_cast<int>(m_candidates.size() - 1);
    }

    // Parts whose stored bytes moved to a new name are renamed; an opaque part whose content
    // moved is renamed and then given the new salt.
    void MoveExactly(const std::vector<std::u16string>& newOnly)
    {
        std::map<std::vector<uint8_t>, std::vector<std::u16string>> byStored, byContent;
        for (const auto& name : m_oldOnly) {
            byStored[Digest(m_old.Stored(name))].push_back(name);
            if (m_old.IsOpaque(name) && !m_old.Content(name).empty())
                byContent[Digest(m_old.Content(name))].push_back(name);
        }
        for (const auto& name : newOnly) {
            std::u16string from = Take(byStored, Digest(m_new.Stored(name)));
            if (!from.empty()) {
                Rename(from, name);
                m_always.push_back(name);
                m_settled.insert(name);
                continue;
            }
            const auto spelling = RowSpelling(name);
            if (!m_new.IsOpaque(name) || m_new.Content(name).empty() || !spelling || !m_old.TypedOpaque(*spelling))
                continue;
            from = Take(byContent, Digest(m_new.Content(name)));
            if (from.empty())
                continue;
            Rename(from, name);
            Row(Kind::SaltOnly, *spelling).salt = Salt(name);
            m_always.push_back(name);
            m_settled.insert(name);
        }
    }

    std::u16string Take(std::map<std::vector<uint8_t>, std::vector<std::u16string>>& groups,
                        const std::vector<uint8_t>& key)
    {
        const auto found = groups.find(key);
        if (found == groups.end())
            return {};
        while (!found->second.empty()) {
            std::u16string name = std::move(found->second.back());
            found->second.pop_back();
            if (m_oldOnly.count(name))
                return name;
        }
        return {};
    }

    static std::vector<uint8_t> Digest(const std::vector<uint8_t>& bytes);

    void Rename(const std::u16string& from, const std::u16string& to)
    {
        Row(Kind::Rename, to).from = from;
        m_oldOnly.erase(from);
    }

    // A part in both versions whose stored bytes differ.
    void PlanChanged(const std::u16string& name)
    {
        const auto spelling = RowSpelling(name);
        const bool opaque = m_new.IsOpaque(name);
        // The row's own read of the old bytes, as the patcher makes it for this spelling.
        std::optional<std::vector<uint8_t>> own;
        if (spelling)
            own = DeltaSource::ReadAs(m_old.Stored(name), m_old.TypedOpaque(*spelling));
        if (!own) {
            Replace(name, true);
            return;
        }
        // An empty part cannot take a salt alone: the patcher then asks for a patch.
        if (opaque && *own == m_new.Content(name) && !own->empty()) {
            Row(Kind::SaltOnly, *spelling).salt = Salt(name);
            m_always.push_back(name);
            return;
        }
        Target target;
        target.name = name;
        target.spelling = *spelling;
        target.content = &m_new.Content(name);
        target.opaque = opaque;
        target.inOld = true;
        m_plan.store.push_back(std::move(*own));
        const int index = static_cast<int>(m_targets.size());
        target.before = AddCandidate(OwnSpelling(name, m_old.Stored(name), *spelling), &m_plan.store.back(), index, false);
        m_targets.push_back(std::move(target));
    }

    // A part that only the new version has and that did not simply move.
    void PlanNew(const std::u16string& name)
    {
        const auto spelling = RowSpelling(name);
        if (!spelling) {
            Replace(name, false);
            return;
        }
        Target target;
        target.name = name;
        target.spelling = *spelling;
        target.content = &m_new.Content(name);
        target.opaque = m_new.IsOpaque(name);
        m_targets.push_back(std::move(target));
    }

    // The part is deleted (when the old version has it) and added so that the added bytes are
    // exactly the new ones, whatever the old content types call it; its content is then there
    // for the patch rows throughout.
    void Replace(const std::u16string& name, bool inOld)
    {
        if (inOld)
            Row(Kind::Delete, name);
        Add(name);
        m_always.push_back(name);
    }

    void Add(const std::u16string& name)
    {
        const auto& stored = m_new.Stored(name);
        if (m_new.IsOpaque(name)) {
            const auto& content = m_new.Content(name);
            const std::u16string slashed = u"/" + name;
            const std::optional<std::u16string> spelling = m_old.TypedOpaque(name)      ? std::optional(name)
                                                           : m_old.TypedOpaque(slashed) ? std::optional(slashed)
                                                                                        : std::nullopt;
            if (!spelling) {
                // Stored as it comes, so the encoded bytes themselves are added.
                Row(Kind::Add, name).addContent = stored;
                return;
            }
            // An added opaque part is stored with a random key; the salt row after it makes the
            // bytes that the new signature covers.
            Row(Kind::Add, *spelling).addContent = content;
            if (content.empty()) {
                m_plan.store.push_back({});
                PlannedRow& row = Row(Kind::Patch, *spelling);
                row.salt = Salt(name);
                row.patch = m_plan.patches.size();
                m_plan.patches.push_back({name, {&m_plan.store.back()}, &m_plan.store.back(), false, false});
            } else {
                Row(Kind::SaltOnly, *spelling).salt = Salt(name);
            }
            return;
        }
        if (!m_old.TypedOpaque(name)) {
            Row(Kind::Add, name).addContent = stored;
        } else if (!m_old.TypedOpaque(u"/" + name)) {
            Row(Kind::Add, u"/" + name).addContent = stored;
        } else {
            // Every spelling reads as opaque to the old types: the bytes arrive under a name
            // without extension, which nothing types, and move to their own.
            const std::u16string staging = StagingName();
            Row(Kind::Add, staging).addContent = stored;
            Row(Kind::Rename, name).from = staging;
            m_plan.rows.back().compress = m_new.IsCompressed(name);
            m_plan.rows[m_plan.rows.size() - 2].compress = m_new.IsCompressed(name);
        }
    }

    std::u16string StagingName()
    {
        for (;;) {
            const std::u16string name = Format(u"qvdelta-staging-%d", ++m_staging);
            bool taken = false;
            for (const auto* source : {&m_old, &m_new})
                for (const auto& existing : source->Names())
                    taken = taken || QVCore::CString::Compare(existing, name, QVCore::StringComparison::OrdinalIgnoreCase) == 0;
            if (!taken)
                return name;
        }
    }

    // The content of a new part that was a part the new version lacks, renamed and patched:
    // pairs by the share of the new content found in the old, best first.
    void RenameSimilar()
    {
        if (m_oldOnly.empty())
            return;
        std::vector<int> newTargets;
        for (size_t t = 0; t < m_targets.size(); ++t)
            if (!m_targets[t].inOld)
                newTargets.push_back(static_cast<int>(t));
        if (newTargets.empty())
            return;
        std::vector<std::u16string> sources(m_oldOnly.begin(), m_oldOnly.end());
        std::vector<const std::vector<uint8_t>*> contents;
        for (const auto& source : sources)
            contents.push_back(&m_old.Content(source));
        for (const Target& target : m_targets)
            contents.push_back(target.content);
        ChunkAll(contents);
        std::vector<const std::vector<Chunk>*> sourceChunks;
        for (size_t s = 0; s < sources.size(); ++s)
            sourceChunks.push_back(&m_chunks.at(contents[s]));
        ChunkTargets();
        std::unordered_map<uint64_t, std::vector<uint32_t>> index;
        for (size_t s = 0; s < sources.size(); ++s)
            for (const Chunk& chunk : *sourceChunks[s]) {
                auto& list = index[chunk.hash];
                if (list.empty() || list.back() != s)
                    list.push_back(static_cast<uint32_t>(s));
            }
        struct Pair {
            uint64_t covered;
            int target;
            size_t source;
        };
        std::vector<Pair> pairs;
        for (int t : newTargets) {
            std::unordered_map<uint32_t, uint64_t> covered;
            for (const auto& [hash, size] : Distinct(*m_targets[static_cast<size_t>(t)].chunks)) {
                const auto found = index.find(hash);
                if (found == index.end() || found->second.size() > kMaxPostings)
                    continue;
                for (uint32_t s : found->second)
                    covered[s] += size;
            }
            const uint64_t size = m_targets[static_cast<size_t>(t)].content->size();
            for (const auto& [s, bytes] : covered)
                if (bytes * 4 >= size && bytes >= 64)
                    pairs.push_back({bytes, t, s});
        }
        std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
            return a.covered != b.covered ? a.covered > b.covered
                                          : a.target != b.target ? a.target < b.target : a.source < b.source;
        });
        for (const Pair& pair : pairs) {
            Target& target = m_targets[static_cast<size_t>(pair.target)];
            const std::u16string& source = sources[pair.source];
            if (target.renamed || !m_oldOnly.count(source))
                continue;
            // After the rename the row reads the source's bytes under the new name.
            auto own = DeltaSource::ReadAs(m_old.Stored(source), m_old.TypedOpaque(target.spelling));
            if (!own)
                continue;
            Rename(source, target.name);
            target.renamed = true;
            target.inOld = true;
            m_plan.store.push_back(std::move(*own));
            target.before = AddCandidate(OwnSpelling(target.name, m_old.Stored(source), target.spelling),
                                         &m_plan.store.back(), pair.target, false);
            ++m_plan.counts.movedAndPatched;
        }
    }

    // The chunks of every content given that has none yet, on all cores: each content once,
    // however many candidates and targets read it.
    void ChunkAll(const std::vector<const std::vector<uint8_t>*>& contents)
    {
        std::vector<std::pair<const std::vector<uint8_t>*, std::vector<Chunk>*>> missing;
        for (const auto* bytes : contents) {
            const auto [at, added] = m_chunks.try_emplace(bytes);
            if (added)
                missing.emplace_back(bytes, &at->second);
        }
        // The largest first, so that no large one is left to run alone at the end.
        std::stable_sort(missing.begin(), missing.end(),
                         [](const auto& a, const auto& b) { return a.first->size() > b.first->size(); });
        RethrowFirst(QVCore::RunOnCores(missing.size(), Workers(m_options.threads), [&](size_t i) {
            *missing[i].second = ChunkContent(missing[i].first->data(), missing[i].first->size());
        }));
    }

    void ChunkTargets()
    {
        std::vector<const std::vector<uint8_t>*> contents;
        for (const Target& target : m_targets)
            contents.push_back(target.content);
        ChunkAll(contents);
        for (Target& target : m_targets)
            target.chunks = &m_chunks.at(target.content);
    }

    static std::vector<std::pair<uint64_t, uint32_t>> Distinct(const std::vector<Chunk>& chunks)
    {
        std::vector<std::pair<uint64_t, uint32_t>> distinct;
        distinct.reserve(chunks.size());
        for (const Chunk& chunk : chunks)
            distinct.emplace_back(chunk.hash, chunk.size);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; }),
                       distinct.end());
        return distinct;
    }

    // Every content that a patch row could read, and for each target the reference parts that
    // hold most of its content, in an order of rows that keeps them readable.
    void ChooseReferences()
    {
        if (!m_options.references || m_targets.empty())
            return;
        for (size_t t = 0; t < m_targets.size(); ++t) {
            Target& target = m_targets[t];
            if (target.opaque)
                target.after = AddCandidate(target.name, target.content, static_cast<int>(t), true);
            else
                target.after = AddCandidate(target.name, *target.content, static_cast<int>(t), true);
        }
        for (const auto& name : m_always)
            AddCandidate(name, m_new.Stored(name), -1, false);
        std::vector<const std::vector<uint8_t>*> contents;
        for (const Target& target : m_targets)
            contents.push_back(target.content);
        for (const Candidate& candidate : m_candidates)
            contents.push_back(candidate.bytes);
        ChunkAll(contents);
        ChunkTargets();
        for (Candidate& candidate : m_candidates)
            candidate.chunks = &m_chunks.at(candidate.bytes);
        for (size_t c = 0; c < m_candidates.size(); ++c)
            for (const auto& [hash, size] : Distinct(*m_candidates[c].chunks))
                m_index[hash].push_back(static_cast<uint32_t>(c));

        // First each target as if every content were readable: what it would take from the old
        // and from the new content of the others orders the rows. A part whose new content serves
        // others comes early; one whose old content serves others comes late.
        std::vector<uint64_t> oldValue(m_targets.size()), newValue(m_targets.size());
        std::vector<std::vector<std::pair<int, uint64_t>>> free(m_targets.size());
        RethrowFirst(QVCore::RunOnCores(m_targets.size(), Workers(m_options.threads),
                                        [&](size_t t) { free[t] = Greedy(t, [](const Candidate&) { return true; }); }));
        for (size_t t = 0; t < m_targets.size(); ++t)
            for (const auto& [c, gain] : free[t]) {
                const Candidate& candidate = m_candidates[static_cast<size_t>(c)];
                if (candidate.target < 0 || static_cast<size_t>(candidate.target) == t)
                    continue;
                (candidate.after ? newValue : oldValue)[static_cast<size_t>(candidate.target)] += gain;
            }
        std::vector<size_t> order(m_targets.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const auto key = [&](size_t t) {
                return static_cast<int64_t>(newValue[t]) - static_cast<int64_t>(oldValue[t]);
            };
            return key(a) > key(b);
        });
        for (size_t p = 0; p < order.size(); ++p)
            m_targets[order[p]].position = p;

        // Then in that order, each reading only what stands when its row comes: the old content
        // of a part whose row comes later, the new content of one whose row came before.
        RethrowFirst(QVCore::RunOnCores(m_targets.size(), Workers(m_options.threads), [&](size_t t) {
            const size_t position = m_targets[t].position;
            const auto picks = Greedy(t, [&](const Candidate& c) {
                if (c.target < 0)
                    return true;
                const size_t other = m_targets[static_cast<size_t>(c.target)].position;
                return c.after ? other < position : other >= position;
            });
            // Most valuable last, nearest the new content.
            for (auto it = picks.rbegin(); it != picks.rend(); ++it)
                m_targets[t].references.push_back(it->first);
        }));
    }

    // The candidates that cover most of a target's chunks, best first, with what each adds.
    std::vector<std::pair<int, uint64_t>> Greedy(size_t t, const std::function<bool(const Candidate&)>& readable) const
    {
        const Target& target = m_targets[t];
        const auto chunks = Distinct(*target.chunks);
        std::vector<const std::vector<uint32_t>*> postings(chunks.size(), nullptr);
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto found = m_index.find(chunks[i].first);
            if (found != m_index.end() && found->second.size() <= kMaxPostings)
                postings[i] = &found->second;
        }
        std::vector<bool> covered(chunks.size(), false);
        std::vector<std::pair<int, uint64_t>> picks;
        const uint64_t size = target.content->size();
        const uint64_t enough = std::max<uint64_t>(64, size / 200);
        uint64_t total = 0, extra = 0;
        while (picks.size() < kMaxReferences) {
            std::unordered_map<uint32_t, uint64_t> gains;
            uint64_t open = 0;
            for (size_t i = 0; i < chunks.size(); ++i) {
                if (covered[i] || !postings[i])
                    continue;
                bool found = false;
                for (uint32_t c : *postings[i]) {
                    const Candidate& candidate = m_candidates[c];
                    if (candidate.target == static_cast<int>(t) && candidate.after)
                        continue;
                    if (readable(candidate)) {
                        gains[c] += chunks[i].second;
                        found = true;
                    }
                }
                if (found)
                    open += chunks[i].second;
            }
            int best = -1;
            uint64_t bestGain = 0;
            for (const auto& [c, gain] : gains) {
                const Candidate& candidate = m_candidates[c];
                const bool own = candidate.target == static_cast<int>(t);
                const uint64_t bytes = candidate.bytes->size();
                const int index = static_cast<int>(c);
                if (std::any_of(picks.begin(), picks.end(), [index](const auto& p) { return p.first == index; }))
                    continue;
                if (total + bytes > kMaxReference || (!own && extra + bytes > kMaxExtraReference))
                    continue;
                if (gain > bestGain || (gain == bestGain && static_cast<int>(c) < best)) {
                    best = static_cast<int>(c);
                    bestGain = gain;
                }
            }
            if (best < 0)
                break;
            const Candidate& chosen = m_candidates[static_cast<size_t>(best)];
            if (bestGain < enough && (picks.empty() || bestGain < kMinGain || bestGain * 4 < open ||
                                      bestGain * kReferenceBytesPerGain < chosen.bytes->size()))
                break;
            total += chosen.bytes->size();
            if (chosen.target != static_cast<int>(t))
                extra += chosen.bytes->size();
            picks.emplace_back(best, bestGain);
            for (size_t i = 0; i < chunks.size(); ++i) {
                if (covered[i] || !postings[i])
                    continue;
                const auto& list = *postings[i];
                if (std::find(list.begin(), list.end(), static_cast<uint32_t>(best)) != list.end())
                    covered[i] = true;
            }
        }
        return picks;
    }

    void WritePatchRows()
    {
        std::vector<size_t> order(m_targets.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return m_targets[a].position < m_targets[b].position; });
        // Small parts next to each other in row order share one patch: one delta part, one
        // signature reference and one patch header for all of them, and each part's content is
        // matched against the parts before it in the patch's output as well.
        std::vector<std::vector<size_t>> groups;
        uint64_t groupContent = 0, groupReference = 0;
        std::set<int> groupReferences;
        bool open = false;
        for (size_t t : order) {
            const Target& target = m_targets[t];
            const bool small =
                m_options.references && m_options.groupPart > 0 && target.content->size() <= m_options.groupPart;
            uint64_t added = 0;
            for (int c : target.references)
                if (!groupReferences.count(c))
                    added += m_candidates[static_cast<size_t>(c)].bytes->size();
            if (!small || !open || groups.back().size() >= kGroupRows || groupContent + target.content->size() > kGroupContent ||
                groupReference + added > kGroupReference) {
                groups.push_back({});
                groupContent = groupReference = 0;
                groupReferences.clear();
                added = 0;
                for (int c : target.references)
                    added += m_candidates[static_cast<size_t>(c)].bytes->size();
            }
            groups.back().push_back(t);
            groupContent += target.content->size();
            groupReference += added;
            groupReferences.insert(target.references.begin(), target.references.end());
            open = small;
        }
        for (const auto& group : groups) {
            if (group.size() == 1)
                WriteSingle(group.front());
            else
                WriteGroup(group);
        }
        for (int t : m_oldRead) {
            const auto found = m_patchOf.find(t);
            if (found != m_patchOf.end())
                m_plan.patches[found->second].oldContentRead = true;
        }
    }

    void WriteSingle(size_t t)
    {
        Target& target = m_targets[t];
        const bool ownOnly =
            target.references.empty() || (target.references.size() == 1 && target.references[0] == target.before);
        if (ownOnly && target.before < 0) {
            // Nothing to patch from: the part comes whole.
            Add(target.name);
            return;
        }
        PlannedRow& row = Row(Kind::Patch, target.spelling);
        if (target.opaque)
            row.salt = Salt(target.name);
        row.patch = m_plan.patches.size();
        PlannedPatch patch;
        patch.target = target.name;
        patch.content = target.content;
        patch.replaceable = !target.opaque && !target.renamed;
        if (ownOnly) {
            patch.reference = {m_candidates[static_cast<size_t>(target.before)].bytes};
        } else {
            row.references = ReferenceNames(target.references, {t}, patch.reference);
            ++m_plan.counts.withReferences;
        }
        m_patchOf[static_cast<int>(t)] = row.patch;
        m_plan.patches.push_back(std::move(patch));
    }

    void WriteGroup(const std::vector<size_t>& group)
    {
        // The references of all, each once; the new content of a part of the group is in the
        // patch's output already, before the parts that read it.
        std::vector<int> references;
        std::set<int> seen;
        for (size_t t : group)
            for (int c : m_targets[t].references) {
                const Candidate& candidate = m_candidates[static_cast<size_t>(c)];
                const bool inGroup = candidate.target >= 0 &&
                                     std::find(group.begin(), group.end(), static_cast<size_t>(candidate.target)) != group.end();
                if ((inGroup && candidate.after) || !seen.insert(c).second)
                    continue;
                references.push_back(c);
            }
        PlannedPatch patch;
        patch.target = m_targets[group.front()].name;
        std::vector<uint8_t> joined;
        for (size_t t : group)
            joined.insert(joined.end(), m_targets[t].content->begin(), m_targets[t].content->end());
        m_plan.store.push_back(std::move(joined));
        patch.content = &m_plan.store.back();
        const auto names = ReferenceNames(references, group, patch.reference);
        const size_t index = m_plan.patches.size();
        for (size_t i = 0; i < group.size(); ++i) {
            const Target& target = m_targets[group[i]];
            PlannedRow& row = Row(Kind::Patch, target.spelling);
            if (target.opaque)
                row.salt = Salt(target.name);
            row.patch = index;
            row.contentSize = static_cast<int64_t>(target.content->size());
            row.continuation = i > 0;
            if (i == 0)
                row.references = names;
        }
        ++m_plan.counts.withReferences;
        m_plan.patches.push_back(std::move(patch));
    }

    // The names that the references are read by, and their bytes; the old content of other parts
    // that rows read makes those parts stay patches.
    std::vector<std::u16string> ReferenceNames(const std::vector<int>& references, const std::vector<size_t>& readers,
                                               std::vector<const std::vector<uint8_t>*>& pieces)
    {
        std::vector<std::u16string> names;
        for (int c : references) {
            const Candidate& candidate = m_candidates[static_cast<size_t>(c)];
            names.push_back(candidate.spelling);
            pieces.push_back(candidate.bytes);
            const bool reader = std::find(readers.begin(), readers.end(), static_cast<size_t>(candidate.target)) != readers.end();
            if (candidate.target >= 0 && !reader && !candidate.after)
                m_oldRead.insert(candidate.target);
        }
        return names;
    }

    DeltaSource& m_old;
    DeltaSource& m_new;
    const PlanOptions& m_options;
    DeltaPlan& m_plan;
    std::set<std::u16string> m_oldOnly;  // not yet renamed
    std::set<std::u16string> m_settled;  // new parts already made
    std::vector<std::u16string> m_always; // parts whose content stays the same during the patch rows
    std::vector<Target> m_targets;
    std::vector<Candidate> m_candidates;
    std::unordered_map<uint64_t, std::vector<uint32_t>> m_index;
    std::map<const std::vector<uint8_t>*, std::vector<Chunk>> m_chunks;
    int m_staging = 0;
    std::set<int> m_oldRead;
    std::map<int, size_t> m_patchOf;
};

std::vector<uint8_t> Planner::Digest(const std::vector<uint8_t>& bytes)
{
    return QVCore::Security::Cryptography::CHashAlgorithm::Sha256(bytes.data(), bytes.size());
}

} // namespace

DeltaPlan PlanDelta(DeltaSource& oldSource, DeltaSource& newSource, const PlanOptions& options)
{
    DeltaPlan plan;
    Planner(oldSource, newSource, options, plan).Run();
    return plan;
}

} // namespace Producer::detail

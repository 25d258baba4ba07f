#include "filesync/VersionedContainerPatcher.h"

#include <qvmanifestsync/BufferPatcher.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "core/base/Convert.h"
#include "core/base/Format.h"
#include "core/base/Parallel.h"
#include "core/base/String.h"
#include "core/io/Stream.h"
#include "core/xml/XmlReader.h"
#include "opc/VersionedContainer.h"
#include "patching/PatchHeader.h"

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
constexpr std::u16string_view kContentTypesPart = u"[Content_Types].xml";
// Content of the held parts that one flush encodes at once: at most the held limit.
constexpr uint64_t kFlushBytes = 32ull << 20;
// What the reference parts of one patch may hold together.
constexpr uint64_t kMaxReferenceBytes = 128ull << 20;

bool BeginsLikeEncodedData(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= sizeof kEncodedMagic && std::memcmp(bytes.data(), kEncodedMagic, sizeof kEncodedMagic) == 0;
}

// What the content types say of every spelling of a part name: opaque or not. Two tables that
// say the same of every name are equal here, however they are written.
struct Typing {
    std::set<std::u16string> opaqueExtensions;
    // Overrides that say otherwise than the Default of the name's extension.
    std::map<std::u16string, bool> overrides;
    bool operator==(const Typing&) const = default;
};

std::u16string ExtensionOf(const std::u16string& name)
{
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || name.find_first_of(u"\\ ", dot) != std::u16string::npos)
        return {};
    return name.substr(dot + 1);
}

// The typing of a content-types part, or nothing when it does not read as one.
std::optional<Typing> ReadTyping(const std::vector<uint8_t>& bytes)
{
    try {
        QVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), bytes.size());
        QVXml::CXmlReader reader(stream);
        std::map<std::u16string, std::u16string> defaults, overrides;
        for (auto type = reader.Read(); type != QVXml::XmlNodeType::None; type = reader.Read()) {
            if (type != QVXml::XmlNodeType::Element)
                continue;
            // The first of a kind counts, as when the container reads the part.
            if (reader.IsLocalName(u"Default")) {
                auto contentType = reader.GetAttributeAs<std::u16string>(u"ContentType");
                defaults.emplace(reader.GetAttributeAs<std::u16string>(u"Extension"), std::move(contentType));
            } else if (reader.IsLocalName(u"Override")) {
                auto contentType = reader.GetAttributeAs<std::u16string>(u"ContentType");
                overrides.emplace(reader.GetAttributeAs<std::u16string>(u"PartName"), std::move(contentType));
            }
            reader.MoveToElement();
        }
        Typing typing;
        for (const auto& [extension, type] : defaults)
            if (type == kOpaqueContentType)
                typing.opaqueExtensions.insert(extension);
        for (const auto& [name, type] : overrides) {
            const bool opaque = type == kOpaqueContentType;
            if (opaque != (typing.opaqueExtensions.count(ExtensionOf(name)) > 0))
                typing.overrides.emplace(name, opaque);
        }
        return typing;
    } catch (const QVCore::CException&) {
        return std::nullopt;
    }
}

bool SameName(std::u16string_view a, std::u16string_view b)
{
    return !QVCore::IgnoreCaseLess()(std::u16string(a), std::u16string(b)) &&
           !QVCore::IgnoreCaseLess()(std::u16string(b), std::u16string(a));
}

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
    impl(std::u16string containerPath, const PatcherLimits& limits)
        : m_limits(limits), m_containerPath(std::move(containerPath)),
          m_targetContainer(std::in_place, m_containerPath, Opc::CanBuildCertificateChain, false)
    {
        m_targetContainer->SetAddedMemoryLimit(m_limits.addedBytes);
        ReadNames();
    }

    uint64_t GetPeakHeldBytes() const noexcept { return m_peakHeldBytes; }

    void ApplyPatchDeltaModel(const CPatchDeltaModel& model)
    {
        if (!model.PatchDeltaManifest)
            throw CFileSynchronizerException(u"Patch delta manifest never parsed.", QV_THROW_SITE);
        if (!m_targetContainer)
            throw QVCore::CInvalidOperationException(u"The container patcher is closed", QV_THROW_SITE);
        const CPatchDeltaManifestParser& manifest = *model.PatchDeltaManifest;
        // Each model was made against the content types of the container it starts from, and the
        // container reads them once, when it opens: after a model that changed what they say of
        // opaque parts, it is written and opened again (its signature and digests are then those
        // of that version).
        if (m_typesChanged && CurrentTyping() != m_typing)
            Reopen();
        m_typesChanged = ChangesContentTypes(manifest);
        // A model that fails half-way leaves a working file that is thrown away: nothing held
        // is worth encoding then.
        m_broken = true;
        ApplyDeletes(manifest);
        // The delta is only read: its signature is checked again as it opens, and each of its
        // parts as it is read, since only those count.
        m_deltaContainer.reset();
        Opc::OpeningChecks signatureOnly;
        signatureOnly.contentParts = false;
        m_deltaContainer.emplace(model.PatchDataFilePath, Opc::CanBuildCertificateChain, true, signatureOnly);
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
            m_checked = m_targetContainer->GetCheckedParts();
            // The write of the whole container: a full disk or an I/O error is raised as itself.
            m_targetContainer->Close();
            m_broken = false;
        }
        m_held.clear();
    }

    Opc::CheckedParts TakeCheckedParts() { return std::move(m_checked); }

    ~impl()
    {
        try {
            Close();
        } catch (...) {
            // Only a caller that never closed the patcher gets here; it throws the file away.
        }
    }

private:
    void ReadNames()
    {
        m_names.clear();
        for (auto& name : m_targetContainer->GetPartNames())
            m_names.insert(std::move(name));
        m_typing = CurrentTyping();
    }

    // The container written and opened again; the parts that the chain has not touched were
    // checked before and are copied as they were stored, so they are not read again.
    void Reopen()
    {
        FlushHeld();
        const Opc::CheckedParts checked = m_targetContainer->GetCheckedParts();
        m_targetContainer->Close();
        m_targetContainer.reset();
        Opc::OpeningChecks checks;
        checks.checkedBefore = &checked;
        m_targetContainer.emplace(m_containerPath, Opc::CanBuildCertificateChain, false, checks);
        m_targetContainer->SetAddedMemoryLimit(m_limits.addedBytes);
        ReadNames();
    }

    // The typing of the content-types part as it stands: held, or in the container.
    std::optional<Typing> CurrentTyping()
    {
        const auto held = m_held.find(std::u16string(kContentTypesPart));
        if (held != m_held.end())
            return ReadTyping(held->second.content);
        try {
            return ReadTyping(m_targetContainer->COpc::GetPartBytes(std::u16string(kContentTypesPart), false));
        } catch (const QVCore::CException&) {
            return std::nullopt;
        }
    }

    static bool ChangesContentTypes(const CPatchDeltaManifestParser& manifest)
    {
        const auto types = [](const std::u16string& name) { return SameName(Opc::TrimLeadingSlash(name), kContentTypesPart); };
        for (const auto& row : manifest.GetDeletePartDescriptors())
            if (types(row->GetPackagePartName()))
                return true;
        for (const auto& row : manifest.GetNewPartDescriptors())
            if (types(row->GetNewPartName()))
                return true;
        for (const auto& row : manifest.GetRenamePartDescriptors())
            if (types(row->GetFromPartName()) || types(row->GetToPartName()))
                return true;
        for (const auto& row : manifest.GetPatchDeltaDescriptors())
            if (types(row->GetPackagePartName()))
                return true;
        return false;
    }

    void ApplyDeletes(const CPatchDeltaManifestParser& manifest)
    {
        for (const auto& row : manifest.GetDeletePartDescriptors()) {
            if (!row->GetPackagePartName().empty()) {
                RequirePartName(row->GetPackagePartName());
                const std::u16string key = Opc::TrimLeadingSlash(row->GetPackagePartName());
                // A part that a row of an earlier model made is not in the container yet.
                const auto held = m_held.find(key);
                const bool onlyHeld = held != m_held.end() && !held->second.exists;
                DropHeld(key);
                if (onlyHeld)
                    continue;
            }
            m_targetContainer->DeletePart(row->GetPackagePartName());
            m_names.erase(Opc::TrimLeadingSlash(row->GetPackagePartName()));
        }
    }

    void ApplyAdds(const CPatchDeltaManifestParser& manifest)
    {
        for (const auto& row : manifest.GetNewPartDescriptors()) {
            RequirePartName(row->GetNewPartName());
            const auto bytes = m_deltaContainer->GetPartBytes(row->GetNewContentPartName(), true);
            // Added opaque parts take the default version and a random key; a salt row after the
            // add makes them reproducible.
            m_targetContainer->AddPart(row->GetNewPartName(), bytes, IsCompressed(row->GetCompressionOption()),
                                       QVCore::CVersion(), {});
            m_names.insert(Opc::TrimLeadingSlash(row->GetNewPartName()));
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
            m_names.erase(Opc::TrimLeadingSlash(row->GetFromPartName()));
            m_names.insert(Opc::TrimLeadingSlash(row->GetToPartName()));
        }
    }

    // What a patch applies to: one part's bytes as stored, or its content already decoded when a
    // row of this patcher made it.
    struct Piece {
        std::vector<uint8_t> bytes;
        bool decoded = false;
        // The row's content type says opaque: the bytes are decoded even without the magic.
        bool opaque = false;
    };

    // One part delta: read in row order, worked out on any core, kept in row order.
    struct Job {
        const CPatchDeltaDescriptor* row = nullptr;
        std::u16string key;
        bool opaque = false;
        bool saltOnly = false;
        // The part is in the container (a row with reference parts may make a new one).
        bool exists = true;
        std::vector<uint8_t> salt;
        std::vector<uint8_t> patch;
        // The row's own part, or its reference parts in order; the result, once computed.
        std::vector<Piece> pieces;
        std::vector<uint8_t> bytes;
        // A salt-only row whose part turned out empty takes the patch path, which has no patch.
        bool needsPatch = false;
        // What the row's parts hold, before they are read.
        uint64_t readBytes = 0;
        // The other rows of a patch group, which take the later pieces of the patch's output.
        std::vector<Job> group;
        std::exception_ptr error;
    };

    // A part that a part delta of this patcher made, kept decoded until the container is
    // written: every step of a chain re-encodes every opaque part, and only the last counts.
    struct Held {
        std::u16string name; // as the last row spelled it
        // The content that a read of the written part gives: decoded when opaque, else as stored.
        std::vector<uint8_t> content;
        bool opaque = false;
        // The part is in the container already, so writing it replaces it.
        bool exists = true;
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
        // A job read for a batch that it would have made too large opens the next one.
        std::optional<Job> carried;
        while (next < rows.size() || carried) {
            std::vector<Job> jobs;
            std::set<std::u16string, QVCore::IgnoreCaseLess> names;
            uint64_t bytes = 0;
            std::exception_ptr failure;
            if (carried) {
                names.insert(carried->key);
                for (const Job& other : carried->group)
                    names.insert(other.key);
                bytes += Footprint(*carried);
                try {
                    ReadPieces(*carried);
                    jobs.push_back(std::move(*carried));
                } catch (...) {
                    failure = std::current_exception();
                    next = rows.size();
                }
                carried.reset();
            }
            while (next < rows.size() && bytes < m_limits.batchBytes) {
                // A row reads what the rows before it made, so it waits for the batch that makes it.
                const auto& references = rows[next]->GetReferencePartNames();
                if (std::any_of(references.begin(), references.end(),
                                [&](const std::u16string& r) { return names.count(Opc::TrimLeadingSlash(r)) > 0; }))
                    break;
                const size_t end = GroupEnd(rows, next);
                if (std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(next), rows.begin() + static_cast<std::ptrdiff_t>(end),
                                [&](const auto& row) { return names.count(Opc::TrimLeadingSlash(row->GetPackagePartName())) > 0; }))
                    break;
                try {
                    for (size_t i = next; i < end; ++i)
                        if (!names.insert(Opc::TrimLeadingSlash(rows[i]->GetPackagePartName())).second)
                            throw CFileSynchronizerException(
                                QVCore::Format(u"Part '%s' is made twice by one patch", rows[i]->GetPackagePartName()),
                                QV_THROW_SITE);
                    Job job = Prepare(*rows[next]);
                    for (size_t i = next + 1; i < end; ++i)
                        job.group.push_back(PrepareGroupRow(*rows[i]));
                    next = end;
                    const uint64_t footprint = Footprint(job);
                    if (!jobs.empty() && bytes + footprint > m_limits.batchBytes) {
                        // Its parts are read when the next batch starts.
                        carried = std::move(job);
                        break;
                    }
                    ReadPieces(job);
                    bytes += footprint;
                    jobs.push_back(std::move(job));
                } catch (...) {
                    failure = std::current_exception();
                    next = rows.size();
                }
            }
            // The batch at its largest: what it read and will make, beside what is held already.
            NoteHeld(bytes);
            const auto errors = RunOnCores(jobs.size(), [&jobs](size_t i) { Compute(jobs[i]); });
            for (size_t i = 0; i < jobs.size(); ++i) {
                jobs[i].error = errors[i];
                Keep(jobs[i], targetVersion);
            }
            jobs.clear();
            NoteHeld(0);
            if (failure)
                std::rethrow_exception(failure);
            if (m_heldBytes > m_limits.heldBytes)
                FlushHeld();
            // What the batch freed on the workers' heaps goes back to the system, so that the
            // next batch, on other threads, does not add to it.
            QVCore::ReturnFreedMemory();
        }
    }

    // What a job holds while it is worked out, at most: the parts as read, the patch, the old
    // content decoded and the new content, as the patch's header announces them (without a
    // header, as large as the parts read).
    static uint64_t Footprint(const Job& job)
    {
        uint64_t oldSize = job.readBytes;
        uint64_t newSize = job.readBytes;
        if (const auto announced = detail::ReadAnnouncedSizes(job.patch)) {
            oldSize = announced->oldSize;
            newSize = announced->newSize;
        }
        return job.readBytes + job.patch.size() + oldSize + newSize;
    }

    // Rows that name the patch part of the row at first, give their content sizes and stand next
    // to it make one patch group; the end of the group.
    static size_t GroupEnd(const std::vector<std::shared_ptr<CPatchDeltaDescriptor>>& rows, size_t first)
    {
        size_t end = first + 1;
        if (rows[first]->GetContentSize() < 0)
            return end;
        while (end < rows.size() && rows[end]->GetContentSize() >= 0 && !rows[end]->HasReferencePartNames() &&
               rows[end]->GetPatchContentPartName() == rows[first]->GetPatchContentPartName())
            ++end;
        return end;
    }

    // The part that a row makes: how it is stored, and whether the container holds it already.
    Job PartOf(const CPatchDeltaDescriptor& row)
    {
        Job job;
        job.row = &row;
        const std::u16string& name = row.GetPackagePartName();
        // An empty name raises the container's own argument error.
        job.opaque = m_targetContainer->GetContentType(name) == kOpaqueContentType;
        if (job.opaque && !row.GetBase64Salt().empty())
            job.salt = QVCore::CConvert::FromBase64String(row.GetBase64Salt());
        job.key = Opc::TrimLeadingSlash(name);
        const auto held = m_held.find(job.key);
        job.exists = held != m_held.end() ? held->second.exists : m_names.count(job.key) > 0;
        return job;
    }

    // A later row of a patch group: the part it makes, from the group's patch.
    Job PrepareGroupRow(const CPatchDeltaDescriptor& row)
    {
        Job job = PartOf(row);
        RequirePartName(row.GetPackagePartName());
        return job;
    }

    // What must be known of a row before its parts are read: the part it makes, its patch, and the
    // size of everything that it will read, so that the batch can take it or leave it for the next.
    Job Prepare(const CPatchDeltaDescriptor& row)
    {
        Job job = PartOf(row);
        const std::u16string& name = row.GetPackagePartName();
        if (job.opaque) {
            if (row.GetPatchContentPartName().empty() && job.salt.empty())
                throw CFileSynchronizerException(
                    u"Patch failed because there is no patch content and salt did not change.", QV_THROW_SITE);
            job.saltOnly = row.GetPatchContentPartName().empty();
        }
        if (row.HasReferencePartNames() && row.GetPatchContentPartName().empty())
            throw CFileSynchronizerException(
                QVCore::Format(u"The delta of part '%s' names reference parts but no patch", name), QV_THROW_SITE);
        if (row.GetContentSize() >= 0 && !row.HasReferencePartNames())
            throw CFileSynchronizerException(
                QVCore::Format(u"The delta of part '%s' gives a content size but starts no patch group with reference parts",
                               name),
                QV_THROW_SITE);
        if (!job.saltOnly)
            job.patch = m_deltaContainer->GetPartBytes(row.GetPatchContentPartName(), true);
        if (row.HasReferencePartNames()) {
            RequirePartName(name);
            uint64_t total = 0;
            for (const auto& reference : row.GetReferencePartNames()) {
                total += PieceSize(reference, false);
                if (total > kMaxReferenceBytes)
                    throw CFileSynchronizerException(
                        QVCore::Format(u"The reference parts of part '%s' hold more than 128 MiB", name), QV_THROW_SITE);
            }
            job.readBytes = total;
        } else {
            job.readBytes = PieceSize(name, true);
        }
        return job;
    }

    // The parts that a prepared row reads, in row order; then the parts that it and its group
    // replace are no longer held.
    void ReadPieces(Job& job)
    {
        const CPatchDeltaDescriptor& row = *job.row;
        if (row.HasReferencePartNames()) {
            for (const auto& reference : row.GetReferencePartNames())
                job.pieces.push_back(ReadPiece(reference, false));
            DropHeld(job.key);
        } else {
            job.pieces.push_back(ReadPiece(row.GetPackagePartName(), true));
            job.pieces.back().opaque = job.opaque;
        }
        for (const Job& other : job.group)
            DropHeld(other.key);
    }

    // The bytes that ReadPiece will give, raising what it would raise for a name it cannot read.
    uint64_t PieceSize(const std::u16string& name, bool take)
    {
        if (!take)
            m_targetContainer->GetContentType(name);
        const auto held = m_held.find(Opc::TrimLeadingSlash(name));
        if (held != m_held.end())
            return held->second.content.size();
        return m_targetContainer->GetPartLength(name);
    }

    // A part as a patch reads it: a part that a row of this patcher made comes from what is held
    // (taken, when the row replaces it, else copied), any other from the container as stored.
    Piece ReadPiece(const std::u16string& name, bool take)
    {
        Piece piece;
        // An empty name raises the container's own error.
        if (!take)
            piece.opaque = m_targetContainer->GetContentType(name) == kOpaqueContentType;
        const std::u16string key = Opc::TrimLeadingSlash(name);
        const auto held = m_held.find(key);
        if (held != m_held.end()) {
            // Plain content as stored decodes as the stored part would.
            piece.decoded = held->second.opaque;
            if (take) {
                piece.bytes = std::move(held->second.content);
                m_heldBytes -= piece.bytes.size();
                m_held.erase(held);
            } else {
                piece.bytes = held->second.content;
            }
            return piece;
        }
        // An unknown name raises the container's own error.
        piece.bytes = m_targetContainer->COpc::GetPartBytes(name, false);
        return piece;
    }

    static void Decode(Piece& piece)
    {
        if (!piece.decoded && (piece.opaque || BeginsLikeEncodedData(piece.bytes)))
            piece.bytes = Opc::DecodeOpaque(piece.bytes);
        piece.decoded = true;
    }

    static void Compute(Job& job)
    {
        for (Piece& piece : job.pieces)
            Decode(piece);
        if (job.pieces.size() == 1) {
            job.bytes = std::move(job.pieces.front().bytes);
        } else {
            uint64_t total = 0;
            for (const Piece& piece : job.pieces)
                total += piece.bytes.size();
            if (total > kMaxReferenceBytes)
                throw CFileSynchronizerException(
                    QVCore::Format(u"The reference parts of part '%s' hold more than 128 MiB", job.row->GetPackagePartName()),
                    QV_THROW_SITE);
            job.bytes.reserve(total);
            for (Piece& piece : job.pieces) {
                job.bytes.insert(job.bytes.end(), piece.bytes.begin(), piece.bytes.end());
                piece.bytes = std::vector<uint8_t>();
            }
        }
        job.pieces.clear();
        if (job.saltOnly && job.bytes.empty()) {
            job.needsPatch = true;
            return;
        }
        if (!job.saltOnly) {
            CBufferPatcher patcher(std::move(job.patch));
            job.bytes = patcher.ApplyPatches(job.bytes);
        }
        if (job.row->GetContentSize() >= 0)
            Split(job);
    }

    // The output of a group's patch, cut into the rows' contents in row order.
    static void Split(Job& job)
    {
        uint64_t total = static_cast<uint64_t>(job.row->GetContentSize());
        for (const Job& other : job.group)
            total += static_cast<uint64_t>(other.row->GetContentSize());
        if (total != job.bytes.size())
            throw CFileSynchronizerException(
                QVCore::Format(u"The patch of part '%s' makes %I64u bytes, but its rows give %I64u", job.row->GetPackagePartName(),
                               static_cast<uint64_t>(job.bytes.size()), total),
                QV_THROW_SITE);
        size_t at = static_cast<size_t>(job.row->GetContentSize());
        for (Job& other : job.group) {
            const size_t size = static_cast<size_t>(other.row->GetContentSize());
            other.bytes.assign(job.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               job.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
        }
        job.bytes.resize(static_cast<size_t>(job.row->GetContentSize()));
        job.bytes.shrink_to_fit();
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
        held.exists = job.exists;
        m_heldBytes += held.content.size();
        m_held.insert_or_assign(job.key, std::move(held));
        for (Job& other : job.group)
            Keep(other, targetVersion);
    }

    void NoteHeld(uint64_t working)
    {
        m_peakHeldBytes = std::max(m_peakHeldBytes,
                                   working + m_heldBytes + m_targetContainer->GetAddedMemoryBytes());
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

    // Held parts encoded on all cores, a share of them at a time, then handed to the container in
    // name order (which writes them, or keeps them for the commit within its own bound).
    void Flush(const std::vector<HeldTable::iterator>& parts)
    {
        for (size_t first = 0; first < parts.size();) {
            size_t end = first;
            for (uint64_t bytes = 0; end < parts.size() && (end == first || bytes < std::min(kFlushBytes, m_limits.heldBytes)); ++end)
                bytes += parts[end]->second.content.size();
            std::vector<std::vector<uint8_t>> encoded(end - first);
            const auto errors = RunOnCores(end - first, [&](size_t i) {
                Held& held = parts[first + i]->second;
                if (held.opaque) {
                    encoded[i] = Opc::EncodeOpaque(held.content, held.version, held.salt);
                    held.content = std::vector<uint8_t>();
                } else {
                    encoded[i] = std::move(held.content);
                }
            });
            for (const auto& error : errors)
                if (error)
                    std::rethrow_exception(error);
            uint64_t encodedBytes = 0;
            for (const auto& bytes : encoded)
                encodedBytes += bytes.size();
            NoteHeld(encodedBytes);
            for (size_t i = first; i < end; ++i) {
                const Held& held = parts[i]->second;
                if (held.exists)
                    m_targetContainer->DeletePart(held.name);
                // An opaque part's encoded form is ciphertext: deflating it again would gain nothing.
                if (held.opaque)
                    m_targetContainer->AddIncompressiblePart(held.name, std::move(encoded[i - first]), held.compress);
                else
                    m_targetContainer->COpc::AddPart(held.name, std::move(encoded[i - first]), held.compress);
                m_names.insert(parts[i]->first);
                m_held.erase(parts[i]);
            }
            first = end;
        }
        m_heldBytes = 0;
        for (const auto& [key, held] : m_held)
            m_heldBytes += held.content.size();
    }

    PatcherLimits m_limits;
    uint64_t m_peakHeldBytes = 0;
    std::u16string m_containerPath;
    Opc::CheckedParts m_checked;
    std::optional<Opc::CVersionedContainer> m_targetContainer;
    std::optional<Opc::CVersionedContainer> m_deltaContainer;
    HeldTable m_held;
    uint64_t m_heldBytes = 0;
    bool m_broken = false;
    // The parts of the target container, as its part table keys them.
    std::set<std::u16string, QVCore::IgnoreCaseLess> m_names;
    // The model just applied changed the content-types part, and what the container's types said.
    bool m_typesChanged = false;
    std::optional<Typing> m_typing;
};

CVersionedContainerPatcher::CVersionedContainerPatcher(std::u16string containerPath, PatcherLimits limits)
    : m_impl(std::make_unique<impl>(std::move(containerPath), limits))
{
}

uint64_t CVersionedContainerPatcher::GetPeakHeldBytes() const noexcept
{
    return m_impl->GetPeakHeldBytes();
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

Opc::CheckedParts CVersionedContainerPatcher::TakeCheckedParts()
{
    return m_impl->TakeCheckedParts();
}

} // namespace fileSynchronization

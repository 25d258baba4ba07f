// The plan of a delta: which rows of the change manifest make each part of the new container
// from the old one, and which patches the rows need. The writer makes the patches and the
// container; the plan decides everything that the library's patcher will do.
#pragma once

#include "opc/VersionedContainer.h"

#include <qvmanifestsync/core/Version.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Producer::detail {

// One of the two containers, opened with its signature and digests checked and read whole.
class DeltaSource {
public:
    // threads: how many cores decode the opaque parts (0: all).
    DeltaSource(const std::u16string& path, size_t threads);

    const std::set<std::u16string>& Names() const { return m_names; }
    bool Has(const std::u16string& name) const { return m_names.count(name) > 0; }
    // The bytes as the archive holds them, which the signature covers.
    const std::vector<uint8_t>& Stored(const std::u16string& name) const { return m_parts.at(name).stored; }
    bool IsCompressed(const std::u16string& name) const { return m_parts.at(name).compressed; }
    // The part's own content type (its Override, else its extension's Default) is the opaque
    // type and its bytes are encoded data.
    bool IsOpaque(const std::u16string& name) const { return m_parts.at(name).opaque; }
    // The content: decoded when opaque, else as stored.
    const std::vector<uint8_t>& Content(const std::u16string& name) const;
    // What the library's patcher takes a part name, spelled so, for: the content type that the
    // container's lookup gives for exactly that text is the opaque type.
    bool TypedOpaque(const std::u16string& spelling) const;
    // The bytes as the patcher reads them for a patch (decoded when they begin like encoded data,
    // or when typedOpaque); nothing when they cannot be read so.
    static std::optional<std::vector<uint8_t>> ReadAs(const std::vector<uint8_t>& bytes, bool typedOpaque);

    QVCore::CVersion Version() const { return m_version; }
    const std::u16string& Path() const { return m_path; }

private:
    struct Part {
        std::vector<uint8_t> stored;
        bool compressed = false;
        bool opaque = false;
        std::vector<uint8_t> content; // opaque parts only
    };
    std::u16string m_path;
    std::unique_ptr<Opc::CVersionedContainer> m_container;
    std::set<std::u16string> m_names;
    std::map<std::u16string, Part> m_parts;
    QVCore::CVersion m_version;
};

bool BeginsLikeEncodedData(const std::vector<uint8_t>& bytes);

// The salt that made an opaque part: the library can make the same bytes again only when the
// part's key and IV are one 8-byte salt.
std::vector<uint8_t> SaltOf(const std::vector<uint8_t>& stored, const std::u16string& name, const std::u16string& path);

// A row of the change manifest, as the writer will write it.
struct PlannedRow {
    enum class Kind { Delete, Add, Rename, Patch, SaltOnly };
    Kind kind = Kind::Patch;
    // The part, spelled as the row names it (a leading '/' makes the library see its Override).
    std::u16string name;
    std::u16string from; // a rename's source
    bool compress = true;
    std::vector<uint8_t> salt;
    // An add: the content that the delta container hands back for it.
    std::vector<uint8_t> addContent;
    // A patch: its index in DeltaPlan::patches; references as the row names them (format 2),
    // absent for a patch of the row's own part.
    size_t patch = 0;
    std::optional<std::vector<std::u16string>> references;
    // A row of a patch that several parts share: the length of its content in the patch's output,
    // and whether it follows the group's first row (which names the patch and its references).
    int64_t contentSize = -1;
    bool continuation = false;
};

// A patch to make: new content from the reference pieces joined in order.
struct PlannedPatch {
    std::u16string target;
    std::vector<const std::vector<uint8_t>*> reference;
    const std::vector<uint8_t>* content = nullptr;
    // A plain part whose patch turns out no smaller than the part is deleted and added instead.
    bool replaceable = false;
    // Rows that come before this one and read the part as it was: then it must stay a patch.
    bool oldContentRead = false;
};

struct PlanOptions {
    // Reference parts other than the part itself (format 2 of the change manifest).
    bool references = true;
    size_t threads = 0;
    // Parts of at most this size share a patch with their neighbours in row order (0: none do).
    uint64_t groupPart = 4ull << 20;
};

// What the planner found, for the summary and the measurements.
struct PlanCounts {
    size_t movedAndPatched = 0; // renames of similar content, followed by a patch
    size_t withReferences = 0;  // patches made from other parts than their own
};

struct DeltaPlan {
    std::vector<PlannedRow> rows;
    std::vector<PlannedPatch> patches;
    PlanCounts counts;
    // Contents that the patches point into.
    std::deque<std::vector<uint8_t>> store;
};

// Raises CInvalidOperationException for a change the library could not make byte for byte.
DeltaPlan PlanDelta(DeltaSource& oldSource, DeltaSource& newSource, const PlanOptions& options);

} // namespace Producer::detail

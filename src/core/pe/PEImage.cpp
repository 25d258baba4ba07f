/*
 * Reads the headers, data directories and sections of a PE file held in memory and digs the fixed
 * file version out of its resources. Parse comes first: it walks from the DOS header over the NT
 * headers to the section table and keeps a view of the caller's bytes, not a copy. FixedVersion
 * then uses Directory and RvaToOffset to reach the resource root, descends three levels with
 * ReadResourceDirectory and PickEntry, and checks the version block that the leaf leads to. A
 * failed check at any stage ends in an empty optional.
 */
#include "core/pe/PEImage.h"

#include "core/base/ByteReader.h"

#include <algorithm>

namespace QVCore::PE {

namespace {

constexpr size_t DosHeaderSize = 64;
// The 32-bit offset of the NT headers fills the last four bytes of the 64-byte DOS header.
constexpr size_t LfanewOffset = 60;
constexpr size_t FileHeaderSize = 20;
constexpr size_t SectionHeaderSize = 40;
// The format defines at most 16 data directories; the loader reads no more either.
constexpr uint32_t MaxDirectories = 16;
// Set in an entry's offset when it leads to another directory; the low 31 bits then count from the
// resource root.
constexpr uint32_t SubdirectoryFlag = 0x80000000u;
// Set in nameOrId when the entry is named by a string, so such a value must never be compared with
// a numeric id.
constexpr uint32_t NameFlag = 0x80000000u;

struct ResourceEntry {
    uint32_t nameOrId = 0;
    uint32_t offset = 0;
};

// One IMAGE_RESOURCE_DIRECTORY with its entries, read inside the resource area.
bool ReadResourceDirectory(const CByteReader& area, uint32_t offset, std::vector<ResourceEntry>& entries)
{
    // The 16-byte directory header ends with two counts, named entries at 12 and id entries at 14.
    // Widening offset to size_t first keeps the additions from wrapping at 32 bits.
    uint16_t unsafeNamed = 0;
    uint16_t unsafeIds = 0;
    if (!area.PeekAt(size_t{offset} + 12, unsafeNamed) || !area.PeekAt(size_t{offset} + 14, unsafeIds))
        return false;
    const size_t count = size_t{unsafeNamed} + unsafeIds;
    // The size test below has to come before the subtraction, which is unsigned. With a 100-byte
    // area and offset 0, first is 16 and (100 - 16) / 8 allows 10 entries, so a count of 11 is
    // refused.
    const size_t first = size_t{offset} + 16;
    // Every entry must lie inside the area, so a lying count is refused before anything is read.
    if (first > area.Size() || (area.Size() - first) / 8 < count)
        return false;
    // The caller reuses one vector for all levels, so a refill invalidates pointers that PickEntry
    // returned earlier.
    entries.clear();
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        ResourceEntry e;
        // The results can be ignored because the count check above already proved that both fields
        // lie inside the area.
        area.PeekAt(first + i * 8, e.nameOrId);
        area.PeekAt(first + i * 8 + 4, e.offset);
        entries.push_back(e);
    }
    return true;
}

// The entry with the given numeric id, or (when preferredId is empty) the first one.
const ResourceEntry* PickEntry(const std::vector<ResourceEntry>& entries, std::optional<uint32_t> preferredId,
                               bool requireId)
{
    for (const auto& e : entries) {
        if ((e.nameOrId & NameFlag) == 0 && preferredId && e.nameOrId == *preferredId)
            return &e;
    }
    // With requireId set, a missing id is a failure; otherwise the first entry stands in, whatever
    // its name or id.
    if (requireId || entries.empty())
        return nullptr;
    return &entries.front();
}

// Rounds value up to a multiple of four counted from base, which must not exceed value. From base
// 0, 38 gets a pad of 2 and becomes 40, while 40 gets (4 - 0) % 4 = 0 and stays.
bool Align4(size_t& value, size_t base)
{
    const size_t rel = value - base;
    const size_t pad = (4 - rel % 4) % 4;
    if (SIZE_MAX - value < pad)
        return false;
    value += pad;
    return true;
}

} // namespace

std::optional<CPEImage> CPEImage::Parse(std::span<const uint8_t> bytes) noexcept
{
    CByteReader r(bytes);
    uint16_t magic = 0;
    uint32_t unsafeLfanew = 0;
    if (bytes.size() < DosHeaderSize || !r.PeekAt(0, magic) || magic != DosSignature ||
        !r.PeekAt(LfanewOffset, unsafeLfanew))
        return std::nullopt;

    uint32_t signature = 0;
    uint16_t unsafeSectionCount = 0;
    uint16_t unsafeOptionalSize = 0;
    // Both counts sit in the file header behind the 4-byte signature: the number of sections at 2,
    // the optional header's size at 16.
    if (unsafeLfanew == 0 || !r.PeekAt(unsafeLfanew, signature) || signature != NtSignature ||
        !r.PeekAt(size_t{unsafeLfanew} + 4 + 2, unsafeSectionCount) ||
        !r.PeekAt(size_t{unsafeLfanew} + 4 + 16, unsafeOptionalSize))
        return std::nullopt;

    const size_t optionalOffset = size_t{unsafeLfanew} + 4 + FileHeaderSize;
    // Reading through a slice of the declared size keeps directory reads from running on into the
    // section table.
    auto optional = r.Slice(optionalOffset, unsafeOptionalSize);
    if (!optional)
        return std::nullopt;

    CPEImage image;
    image.m_bytes = bytes;
    image.m_peHeaderOffset = unsafeLfanew;
    if (!optional->PeekAt(0, image.m_magic))
        return std::nullopt;
    size_t countAt = 0;
    size_t directoriesAt = 0;
    // The directory count stands directly before the directories. PE32+ puts both 16 bytes later
    // because its four stack and heap sizes are 8 bytes wide instead of 4.
    if (image.m_magic == OptionalMagic32) {
        countAt = 92;
        directoriesAt = 96;
    } else if (image.m_magic == OptionalMagic64) {
        countAt = 108;
        directoriesAt = 112;
    } else {
        return std::nullopt;
    }
    // An optional header too short for the count still makes a valid image, just one without
    // directories.
    if (!optional->PeekAt(countAt, image.m_numberOfRvaAndSizes))
        image.m_numberOfRvaAndSizes = 0;
    const uint32_t wanted = std::min(image.m_numberOfRvaAndSizes, MaxDirectories);
    for (uint32_t i = 0; i < wanted; ++i) {
        DataDirectory d;
        // Stopping at the first incomplete entry leaves no gaps, so a position in m_directories is
        // also the directory's index.
        if (!optional->PeekAt(directoriesAt + i * 8, d.virtualAddress) ||
            !optional->PeekAt(directoriesAt + i * 8 + 4, d.size))
            break;
        image.m_directories.push_back(d);
    }

    // The section table follows the optional header by its declared size, not by the size its
    // magic would suggest.
    const size_t sectionsAt = optionalOffset + unsafeOptionalSize;
    // The whole table must fit, which is why the field reads in the loop go unchecked.
    auto table = r.Slice(sectionsAt, size_t{unsafeSectionCount} * SectionHeaderSize);
    if (!table)
        return std::nullopt;
    image.m_sections.reserve(unsafeSectionCount);
    for (size_t i = 0; i < unsafeSectionCount; ++i) {
        Section s;
        const size_t at = i * SectionHeaderSize;
        table->PeekAt(at + 8, s.virtualSize);
        table->PeekAt(at + 12, s.virtualAddress);
        table->PeekAt(at + 16, s.sizeOfRawData);
        table->PeekAt(at + 20, s.pointerToRawData);
        image.m_sections.push_back(s);
    }
    return image;
}

std::optional<DataDirectory> CPEImage::Directory(uint32_t index) const noexcept
{
    if (index >= m_directories.size())
        return std::nullopt;
    return m_directories[index];
}

std::optional<uint32_t> CPEImage::RvaToOffset(uint32_t rva, uint32_t count) const noexcept
{
    // A section at 0x1000 with 0x200 raw bytes at file offset 0x400 maps rva 0x1010 to 0x410.
    // Sixteen bytes at 0x11F8 would end at 0x208 in the section, past its raw data, and are not
    // matched.
    for (const auto& s : m_sections) {
        if (rva < s.virtualAddress)
            continue;
        // The 64-bit sums matter: with a count of 0xFFFFFFFF, a 32-bit sum would wrap and pass the
        // limit.
        const uint64_t rel = uint64_t{rva} - s.virtualAddress;
        if (rel + count > s.sizeOfRawData)
            continue;
        const uint64_t offset = uint64_t{s.pointerToRawData} + rel;
        if (offset + count > m_bytes.size())
            return std::nullopt;
        return static_cast<uint32_t>(offset);
    }
    return std::nullopt;
}

std::optional<FixedFileVersion> CPEImage::FixedVersion() const noexcept
{
    // The function is noexcept, so a failed allocation in the vectors must be caught here or it
    // would end the program.
    try {
        const auto dir = Directory(DirectoryResource);
        if (!dir || dir->virtualAddress == 0 || dir->size == 0)
            return std::nullopt;
        // The resource tree is addressed relative to its root, inside the section that holds it.
        std::optional<uint32_t> rootOffset;
        uint64_t areaEnd = 0;
        for (const auto& s : m_sections) {
            // The subtraction is reached only once the address is known not to lie below the
            // section.
            if (dir->virtualAddress >= s.virtualAddress && dir->virtualAddress - s.virtualAddress < s.sizeOfRawData) {
                rootOffset = RvaToOffset(dir->virtualAddress, 16);
                // The area stops at the section's raw data or the end of the file, whichever comes
                // first.
                areaEnd = std::min<uint64_t>(uint64_t{s.pointerToRawData} + s.sizeOfRawData, m_bytes.size());
                break;
            }
        }
        if (!rootOffset || areaEnd <= *rootOffset)
            return std::nullopt;
        const CByteReader area(m_bytes.data() + *rootOffset, static_cast<size_t>(areaEnd - *rootOffset));

        // Type, name, language: three levels, each a directory that no earlier level used.
        std::vector<uint32_t> visited{0};
        std::vector<ResourceEntry> entries;
        uint32_t current = 0;
        // The type must be RT_VERSION; the name prefers id 1 but settles for the first entry; the
        // language is simply the first one.
        const std::optional<uint32_t> preferred[3] = {ResourceTypeVersion, 1u, std::nullopt};
        const bool requireId[3] = {true, false, false};
        const ResourceEntry* leaf = nullptr;
        for (int level = 0; level < 3; ++level) {
            if (!ReadResourceDirectory(area, current, entries))
                return std::nullopt;
            const ResourceEntry* e = PickEntry(entries, preferred[level], requireId[level]);
            if (!e)
                return std::nullopt;
            const bool isDirectory = (e->offset & SubdirectoryFlag) != 0;
            if (level < 2) {
                if (!isDirectory)
                    return std::nullopt;
                const uint32_t next = e->offset & ~SubdirectoryFlag;
                // An offset seen before would make the tree loop, so it is refused.
                if (std::find(visited.begin(), visited.end(), next) != visited.end())
                    return std::nullopt;
                visited.push_back(next);
                current = next;
            } else {
                if (isDirectory)
                    return std::nullopt;
                // The pointer into entries stays valid because this is the last level and nothing
                // refills the vector afterwards.
                leaf = e;
            }
        }

        // IMAGE_RESOURCE_DATA_ENTRY: data RVA, size.
        uint32_t unsafeDataRva = 0;
        uint32_t unsafeDataSize = 0;
        if (!area.PeekAt(leaf->offset, unsafeDataRva) || !area.PeekAt(size_t{leaf->offset} + 4, unsafeDataSize))
            return std::nullopt;
        // Unlike the offsets inside the tree, the data address is relative to the image and has to
        // be mapped through the sections.
        const auto dataOffset = RvaToOffset(unsafeDataRva, unsafeDataSize);
        if (!dataOffset)
            return std::nullopt;
        CByteReader block(m_bytes.data() + *dataOffset, unsafeDataSize);

        // VS_VERSIONINFO: wLength, wValueLength, wType, "VS_VERSION_INFO", padding, VS_FIXEDFILEINFO.
        static constexpr char16_t Key[] = u"VS_VERSION_INFO";
        uint16_t unsafeLength = 0;
        uint16_t unsafeValueLength = 0;
        if (!block.PeekAt(0, unsafeLength) || !block.PeekAt(2, unsafeValueLength))
            return std::nullopt;
        // VS_FIXEDFILEINFO is 52 bytes long, so a shorter value cannot hold it.
        if (unsafeLength > block.Size() || unsafeValueLength < 52)
            return std::nullopt;
        // std::size counts the terminating null too, so a longer key with the same beginning does
        // not match.
        for (size_t i = 0; i < std::size(Key); ++i) {
            uint16_t c = 0;
            if (!block.PeekAt(6 + i * 2, c) || c != Key[i])
                return std::nullopt;
        }
        // The key has 16 units with its null, so this is 6 + 32 = 38, aligned to 40; the block's
        // length must then be at least 92.
        size_t fixedAt = 6 + std::size(Key) * 2;
        if (!Align4(fixedAt, 0) || fixedAt + 52 > unsafeLength)
            return std::nullopt;
        uint32_t sig = 0;
        uint32_t ms = 0;
        uint32_t ls = 0;
        if (!block.PeekAt(fixedAt, sig) || sig != FixedFileInfoSignature || !block.PeekAt(fixedAt + 8, ms) ||
            !block.PeekAt(fixedAt + 12, ls))
            return std::nullopt;
        // Each half holds two fields, high word first: ms 0x000A0000 and ls 0x4A61FFFF give
        // 10.0.19041.65535.
        return FixedFileVersion{static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms & 0xFFFF),
                                static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls & 0xFFFF)};
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace QVCore::PE

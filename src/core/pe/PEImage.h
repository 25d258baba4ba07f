// A PE image (PE32 or PE32+) read from bytes that are hostile: every offset, count and size is
// checked before use, and every failure is a plain "not there" answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace QVCore::PE {

inline constexpr uint16_t DosSignature = 0x5A4D;        // "MZ"
inline constexpr uint32_t NtSignature = 0x00004550;     // "PE\0\0"
inline constexpr uint16_t OptionalMagic32 = 0x10B;
inline constexpr uint16_t OptionalMagic64 = 0x20B;
inline constexpr uint32_t DirectoryResource = 2;
inline constexpr uint32_t DirectorySecurity = 4;
inline constexpr uint32_t ResourceTypeVersion = 16;     // RT_VERSION
inline constexpr uint32_t FixedFileInfoSignature = 0xFEEF04BD;

struct DataDirectory {
    uint32_t virtualAddress = 0;
    uint32_t size = 0;
};

struct Section {
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t sizeOfRawData = 0;
    uint32_t pointerToRawData = 0;
};

// The four 16-bit fields of VS_FIXEDFILEINFO's file version.
struct FixedFileVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
    friend bool operator==(const FixedFileVersion&, const FixedFileVersion&) = default;
};

class CPEImage {
public:
    // Nothing when the bytes are not a PE image whose headers lie wholly inside them. The bytes
    // must outlive the image.
    static std::optional<CPEImage> Parse(std::span<const uint8_t> bytes) noexcept;

    bool IsPE32Plus() const noexcept { return m_magic == OptionalMagic64; }
    uint32_t PeHeaderOffset() const noexcept { return m_peHeaderOffset; }
    uint32_t OptionalHeaderOffset() const noexcept { return m_peHeaderOffset + 24; }
    uint32_t CheckSumOffset() const noexcept { return OptionalHeaderOffset() + 64; }
    uint32_t NumberOfRvaAndSizes() const noexcept { return m_numberOfRvaAndSizes; }
    // The data directory entry, when the header declares and holds it.
    std::optional<DataDirectory> Directory(uint32_t index) const noexcept;
    const std::vector<Section>& Sections() const noexcept { return m_sections; }

    // The file offset of count bytes at rva, when they lie inside one section's raw data.
    std::optional<uint32_t> RvaToOffset(uint32_t rva, uint32_t count) const noexcept;

    // The file version of the first RT_VERSION resource, when the resource tree and the
    // VS_VERSIONINFO block are sound.
    std::optional<FixedFileVersion> FixedVersion() const noexcept;

private:
    CPEImage() = default;

    std::span<const uint8_t> m_bytes;
    uint32_t m_peHeaderOffset = 0;
    uint16_t m_magic = 0;
    uint32_t m_numberOfRvaAndSizes = 0;
    std::vector<DataDirectory> m_directories; // only those that the header holds completely
    std::vector<Section> m_sections;
};

} // namespace QVCore::PE

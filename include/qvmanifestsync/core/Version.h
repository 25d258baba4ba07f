// A four-part version: major, minor, build, revision, compared field by field.
#pragma once

#include <qvmanifestsync/core/Platform.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QVCore {

class QV_EXPORT CVersion {
public:
    // The default version 0.0 (build and revision unset, -1).
    CVersion() noexcept = default;
    CVersion(int32_t major, int32_t minor) noexcept : m_major(major), m_minor(minor) {}
    CVersion(int32_t major, int32_t minor, int32_t build) noexcept : m_major(major), m_minor(minor), m_build(build) {}
    CVersion(int32_t major, int32_t minor, int32_t build, int32_t revision) noexcept
        : m_major(major), m_minor(minor), m_build(build), m_revision(revision)
    {
    }
    // Two to four dot-separated decimal numbers, each 0 to 2147483647; anything else raises
    // CFormatException.
    explicit CVersion(std::u16string_view text);

    static std::optional<CVersion> TryParse(std::u16string_view text) noexcept;
    // Raises CArgumentOutOfRangeException when a component is negative.
    static void ValidateInternal(int32_t major, int32_t minor, int32_t build, int32_t revision);

    int32_t Major() const noexcept { return m_major; }
    int32_t Minor() const noexcept { return m_minor; }
    int32_t Build() const noexcept { return m_build; }
    int32_t Revision() const noexcept { return m_revision; }

    // Below, at or above zero; an unset field (-1) is below any set one.
    int CompareToInternal(const CVersion& other) const noexcept;
    // fieldCount -1: every field that is set (at least major and minor); else exactly that many
    // fields (1 to 4), unset ones written as their value.
    std::u16string ToString(int fieldCount = -1) const;

    friend bool operator==(const CVersion& a, const CVersion& b) noexcept { return a.CompareToInternal(b) == 0; }
    friend std::strong_ordering operator<=>(const CVersion& a, const CVersion& b) noexcept
    {
        return a.CompareToInternal(b) <=> 0;
    }

private:
    int32_t m_major = 0;
    int32_t m_minor = 0;
    int32_t m_build = -1;
    int32_t m_revision = -1;
};

} // namespace QVCore

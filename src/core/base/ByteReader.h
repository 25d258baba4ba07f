// The one bounds-checked cursor through which every binary structure from outside is read
// (encoded-data headers, patch files, PE images, certificate tables). A read either succeeds
// or leaves the cursor where it was; callers name values unsafe_... until they have checked them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace QVCore {

// a + b, or nothing when it overflows.
template <typename T>
    requires std::is_unsigned_v<T>
constexpr std::optional<T> CheckedAdd(T a, T b) noexcept
{
    T r;
    if (__builtin_add_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

template <typename T>
    requires std::is_unsigned_v<T>
constexpr std::optional<T> CheckedMul(T a, T b) noexcept
{
    T r;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

class CByteReader {
public:
    constexpr CByteReader() noexcept = default;
    constexpr CByteReader(const uint8_t* data, size_t size) noexcept : m_data(data), m_size(size) {}
    constexpr explicit CByteReader(std::span<const uint8_t> bytes) noexcept : m_data(bytes.data()), m_size(bytes.size()) {}

    constexpr size_t Size() const noexcept { return m_size; }
    constexpr size_t Offset() const noexcept { return m_offset; }
    constexpr size_t Remaining() const noexcept { return m_size - m_offset; }
    constexpr bool AtEnd() const noexcept { return m_offset == m_size; }
    constexpr const uint8_t* Data() const noexcept { return m_data; }

    // Little-endian integer at the cursor.
    template <typename T>
        requires std::is_integral_v<T>
    bool Read(T& out) noexcept
    {
        if (!PeekAt(m_offset, out))
            return false;
        m_offset += sizeof(T);
        return true;
    }

    // Little-endian integer at an absolute offset; the cursor does not move.
    template <typename T>
        requires std::is_integral_v<T>
    bool PeekAt(size_t offset, T& out) const noexcept
    {
        if (offset > m_size || m_size - offset < sizeof(T))
            return false;
        std::make_unsigned_t<T> v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(m_data[offset + i]) << (8 * i));
        out = static_cast<T>(v);
        return true;
    }

    // count bytes at the cursor, as a view into the underlying buffer.
    bool ReadBytes(size_t count, std::span<const uint8_t>& out) noexcept
    {
        if (count > Remaining())
            return false;
        out = std::span<const uint8_t>(m_data + m_offset, count);
        m_offset += count;
        return true;
    }

    bool CopyBytes(void* target, size_t count) noexcept
    {
        if (count > Remaining())
            return false;
        if (count)
            std::memcpy(target, m_data + m_offset, count);
        m_offset += count;
        return true;
    }

    bool Skip(size_t count) noexcept
    {
        if (count > Remaining())
            return false;
        m_offset += count;
        return true;
    }

    bool Seek(size_t offset) noexcept
    {
        if (offset > m_size)
            return false;
        m_offset = offset;
        return true;
    }

    // The bytes [offset, offset + size) as a reader of their own, or nothing when they do not fit.
    std::optional<CByteReader> Slice(size_t offset, size_t size) const noexcept
    {
        if (offset > m_size || size > m_size - offset)
            return std::nullopt;
        return CByteReader(m_data + offset, size);
    }

    std::span<const uint8_t> Rest() const noexcept { return {m_data + m_offset, Remaining()}; }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_offset = 0;
};

} // namespace QVCore

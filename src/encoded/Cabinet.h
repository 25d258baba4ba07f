// Cabinet files held in memory: a fixed-size stream over a caller's buffer, and the extraction
// of a cabinet's file into memory (libmspack, with file callbacks that serve memory only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cab {

// A stream over a buffer that the caller keeps alive; it never grows.
class CFixedSizeMemoryStream {
public:
    // Read-only over const bytes: Write writes nothing.
    CFixedSizeMemoryStream(const void* data, uint64_t size) noexcept
        : m_data(static_cast<uint8_t*>(const_cast<void*>(data))), m_size(size), m_writable(false)
    {
    }
    CFixedSizeMemoryStream(void* data, uint64_t size) noexcept
        : m_data(static_cast<uint8_t*>(data)), m_size(size), m_writable(true)
    {
    }
    virtual ~CFixedSizeMemoryStream() = default;

    // Copies the smaller of count and the bytes left; returns how many (0 at the end).
    virtual size_t Read(void* buffer, size_t count) noexcept;
    virtual size_t Write(const void* buffer, size_t count) noexcept;
    // origin 0 start, 1 current, 2 end, any other value as 0; a result below zero or beyond the
    // size becomes the size. Returns the new position.
    virtual uint64_t Seek(int64_t offset, int origin) noexcept;

    uint64_t GetPosition() const noexcept { return m_position; }
    uint64_t GetSize() const noexcept { return m_size; }

private:
    uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position = 0;
    bool m_writable;
};

// Extracts the cabinet's files into output, each replacing the one before (the cabinets in use
// hold one file). Returns output's size, or 0 for failure: no cabinet, damaged data, an empty
// file, or files that announce more than maxBytes in all. output is untouched on failure.
size_t ExtractFromCabinet(const std::vector<uint8_t>& cabinet, std::vector<uint8_t>& output, uint64_t maxBytes);

} // namespace cab

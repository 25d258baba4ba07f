// Raw inflate (RFC 1951) of a whole stream in one call, for data whose inflated size is known
// beforehand (a zip entry's): two to three times as fast as a stream through zlib. Inflating
// gives the same bytes whatever the inflater; compressing stays with CDeflateStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace QVCore::IO::Compression {

class CWholeInflater {
public:
    CWholeInflater();
    ~CWholeInflater();
    CWholeInflater(const CWholeInflater&) = delete;
    CWholeInflater& operator=(const CWholeInflater&) = delete;

    // True when the data holds one complete deflate stream (bytes after its end are ignored)
    // that inflates to exactly outputSize bytes, written to output. False for anything else:
    // damaged data, a stream that ends short of outputSize or would go past it.
    bool InflateExactly(const uint8_t* input, size_t inputSize, uint8_t* output, size_t outputSize);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The CRC-32 of zip and gzip, continued from crc (0 to start).
uint32_t Crc32(uint32_t crc, const void* data, size_t size) noexcept;

} // namespace QVCore::IO::Compression

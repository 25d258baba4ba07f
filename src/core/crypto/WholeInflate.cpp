/*
 * Wraps libdeflate to inflate a whole raw deflate stream into a buffer of known size, and to
 * compute CRC-32; one decompressor is allocated per object and reused for each call.
 */
#include "core/crypto/WholeInflate.h"

#include <libdeflate.h>

#include <new>

namespace QVCore::IO::Compression {

struct CWholeInflater::Impl {
    libdeflate_decompressor* decompressor = nullptr;
    ~Impl()
    {
        if (decompressor)
            libdeflate_free_decompressor(decompressor);
    }
};

CWholeInflater::CWholeInflater() : m_impl(std::make_unique<Impl>())
{
    m_impl->decompressor = libdeflate_alloc_decompressor();
    if (!m_impl->decompressor)
        throw std::bad_alloc();
}

CWholeInflater::~CWholeInflater() = default;

bool CWholeInflater::InflateExactly(const uint8_t* input, size_t inputSize, uint8_t* output, size_t outputSize)
{
    size_t consumed = 0;
    size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(m_impl->decompressor, input, inputSize, output,
                                                                      outputSize, &consumed, &produced);
    // Because produced is asked for, libdeflate also reports success for a stream that ends early,
    // so the count must be compared: 60 bytes where 100 were expected gives false.
    return result == LIBDEFLATE_SUCCESS && produced == outputSize;
}

uint32_t Crc32(uint32_t crc, const void* data, size_t size) noexcept
{
    return libdeflate_crc32(crc, data, size);
}

} // namespace QVCore::IO::Compression

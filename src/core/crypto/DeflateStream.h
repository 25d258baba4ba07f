// Raw deflate (RFC 1951) over another stream, with fixed zlib settings so that the same input
// always compresses to the same bytes: level 6, window bits -15, memory level 8, default
// strategy, no flush before the end.
#pragma once

#include "core/io/Stream.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QVCore::IO::Compression {

enum class CompressionMode { Decompress = 0, Compress = 1 };

class CDeflateStream final : public CStream {
public:
    static constexpr uint64_t Unlimited = UINT64_MAX;

    // Decompress mode yields at most maxOutput bytes; more raises CInvalidOperationException.
    CDeflateStream(std::shared_ptr<CStream> stream, CompressionMode mode, uint64_t maxOutput = Unlimited);
    // Compress mode: finishes the compressed data if Finish has not run (errors are traced, not
    // raised; call Finish to see them).
    ~CDeflateStream() override;

    size_t Read(void* buffer, size_t count) override;
    void Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t GetPosition() const override { return static_cast<int64_t>(m_total); }
    int64_t GetLength() const override;
    bool CanRead() const override { return m_mode == CompressionMode::Decompress; }
    bool CanWrite() const override { return m_mode == CompressionMode::Compress; }
    bool CanSeek() const override { return false; }
    void Flush() override;

    // Compress mode: writes the end of the compressed data into the underlying stream and
    // flushes it. Later writes raise CInvalidOperationException.
    void Finish();

private:
    size_t ReadSome(void* buffer, size_t count);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::shared_ptr<CStream> m_stream;
    CompressionMode m_mode;
    uint64_t m_maxOutput;
    uint64_t m_total = 0; // uncompressed bytes written or read
    bool m_finished = false;
};

// Raw deflate, with CDeflateStream's settings, of one piece of a larger input, given the (up to)
// 32 KiB of input before it as dictionary: a piece other than the last ends on a sync flush (byte
// aligned, the stream not finished), the last one finishes the stream. Pieces deflated so, each on
// its own, concatenate in order into one deflate stream of the whole input, as a parallel
// compressor makes it; its bytes are not those of a single CDeflateStream, so it serves where the
// compressed bytes need not be predictable (zip entries, whose digests are of the content).
std::vector<uint8_t> DeflatePiece(const uint8_t* data, size_t size, const uint8_t* dictionary, size_t dictionarySize,
                                  bool last);

// Raw deflate of bytes that do not compress (ciphertext): zlib's stored blocks, a copy with a
// few bytes of framing every 64 KiB, instead of a search for matches that would find none.
std::vector<uint8_t> DeflateStored(const uint8_t* data, size_t size);

} // namespace QVCore::IO::Compression

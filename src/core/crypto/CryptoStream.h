// A stream that runs a cipher transform over another stream: in write mode it transforms what
// is written and passes it on; in read mode it transforms what it reads.
#pragma once

#include "core/base/RawBuffer.h"
#include "core/crypto/SymmetricAlgorithm.h"
#include "core/io/Stream.h"

#include <memory>
#include <vector>

namespace QVCore::Security::Cryptography {

enum class CryptoStreamMode { Read = 0, Write = 1 };

class CCryptoStream final : public IO::CStream {
public:
    CCryptoStream(std::shared_ptr<IO::CStream> stream, std::unique_ptr<ICryptoTransform> transform, CryptoStreamMode mode);
    // Write mode: writes the final block if FlushFinalBlock has not run (errors are traced, not
    // raised; call FlushFinalBlock to see them).
    ~CCryptoStream() override;

    size_t Read(void* buffer, size_t count) override;
    void Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, IO::SeekOrigin origin) override;
    int64_t GetPosition() const override;
    int64_t GetLength() const override;
    bool CanRead() const override { return m_mode == CryptoStreamMode::Read; }
    bool CanWrite() const override { return m_mode == CryptoStreamMode::Write; }
    bool CanSeek() const override { return false; }
    void Flush() override;

    // Write mode: transforms the last block, writes it and flushes the underlying stream. Later
    // writes raise CInvalidOperationException.
    void FlushFinalBlock();
    bool HasFlushedFinalBlock() const noexcept { return m_final; }

private:
    std::shared_ptr<IO::CStream> m_stream;
    std::unique_ptr<ICryptoTransform> m_transform;
    CryptoStreamMode m_mode;
    RawBuffer m_buffer;  // transformed bytes (read mode: not yet handed out)
    size_t m_bufferStart = 0;
    size_t m_bufferEnd = 0;
    RawBuffer m_input;   // read mode: raw bytes from the stream
    bool m_final = false;
    int64_t m_position = 0;
};

} // namespace QVCore::Security::Cryptography

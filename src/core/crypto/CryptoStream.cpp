/*
 * Implements a one-way stream that passes data through a cipher transform in chunks of up to 64
 * KiB. Writing transforms the caller's bytes and sends the result straight on, and FlushFinalBlock
 * closes the message, from the destructor if need be. Reading pulls raw bytes into one buffer,
 * transforms them into another and hands that out over as many calls as the caller needs. Both
 * directions share m_final, which marks that the last block is done.
 */
#include "core/crypto/CryptoStream.h"

#include "core/diag/LibraryTrace.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>
#include <cstring>

namespace QVCore::Security::Cryptography {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

CCryptoStream::CCryptoStream(std::shared_ptr<IO::CStream> stream, std::unique_ptr<ICryptoTransform> transform,
                             CryptoStreamMode mode)
    : m_stream(std::move(stream)), m_transform(std::move(transform)), m_mode(mode)
{
    if (!m_stream)
        throw CArgumentNullException(u"stream", u"Value cannot be null.", QV_THROW_SITE);
    if (!m_transform)
        throw CArgumentNullException(u"transform", u"Value cannot be null.", QV_THROW_SITE);
    // The null checks above must come first, since this line and the buffer sizing below use both
    // objects.
    if (mode == CryptoStreamMode::Read ? !m_stream->CanRead() : !m_stream->CanWrite())
        throw CArgumentException(u"stream", mode == CryptoStreamMode::Read ? u"Stream was not readable." : u"Stream was not writable.",
                                 QV_THROW_SITE);
    // A transform that carries bytes over from one call to the next can return more than it was
    // just given, so there is room for two blocks beyond a chunk: 65552 bytes for 8-byte blocks.
    m_buffer.resize(kChunk + 2 * m_transform->GetBlockSize());
    if (mode == CryptoStreamMode::Read)
        m_input.resize(kChunk);
}

CCryptoStream::~CCryptoStream()
{
    // FlushFinalBlock sets m_final before it does any work, so one that already failed is not
    // tried again here. Nothing may escape a destructor, hence the catches.
    if (m_mode == CryptoStreamMode::Write && !m_final) {
        try {
            FlushFinalBlock();
        } catch (const CException& e) {
            QV_TRACE(QVTrace::Core(), Diagnostics::TraceEventType::Error, u"%s", e.GetFullMessage());
        } catch (const std::exception& e) {
            QV_TRACE(QVTrace::Core(), Diagnostics::TraceEventType::Error, u"%S", e.what());
        }
    }
}

size_t CCryptoStream::Read(void* buffer, size_t count)
{
    if (m_mode != CryptoStreamMode::Read)
        throw CNotSupportedException(u"Stream does not support reading.", QV_THROW_SITE);
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // Runs until the request is filled or the data ends, so a count below the one asked for means
    // the end. A transform that yields nothing for a chunk just causes another round, not a 0 that
    // a caller would take for the end.
    while (done < count) {
        if (m_bufferStart < m_bufferEnd) {
            const size_t n = std::min(count - done, m_bufferEnd - m_bufferStart);
            std::memcpy(out + done, m_buffer.data() + m_bufferStart, n);
            m_bufferStart += n;
            done += n;
            continue;
        }
        if (m_final)
            break;
        // Emptied before the calls that can throw, so that a later Read does not hand out old
        // bytes again.
        m_bufferStart = m_bufferEnd = 0;
        const size_t got = m_stream->Read(m_input.data(), m_input.size());
        if (got == 0) {
            // Marked final only once the last block checks out, so a failure is never followed
            // by a quiet end of stream.
            m_bufferEnd = m_transform->TransformFinalBlock(m_buffer.data());
            m_final = true;
        } else {
            m_bufferEnd = m_transform->TransformBlock(m_input.data(), got, m_buffer.data());
        }
    }
    m_position += static_cast<int64_t>(done);
    return done;
}

void CCryptoStream::Write(const void* buffer, size_t count)
{
    if (m_mode != CryptoStreamMode::Write)
        throw CNotSupportedException(u"Stream does not support writing.", QV_THROW_SITE);
    if (m_final)
        throw CInvalidOperationException(u"The final block has already been written.", QV_THROW_SITE);
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        // The limit keeps the output within m_buffer, which is sized for one chunk.
        const size_t part = std::min(count, kChunk);
        const size_t produced = m_transform->TransformBlock(in, part, m_buffer.data());
        if (produced)
            m_stream->Write(m_buffer.data(), produced);
        in += part;
        count -= part;
        m_position += static_cast<int64_t>(part);
    }
}

void CCryptoStream::FlushFinalBlock()
{
    if (m_mode != CryptoStreamMode::Write)
        throw CNotSupportedException(u"Stream does not support writing.", QV_THROW_SITE);
    if (m_final)
        throw CInvalidOperationException(u"The final block has already been written.", QV_THROW_SITE);
    // Set before the work, so that after a failure neither the destructor nor a second call runs
    // the transform's final step again.
    m_final = true;
    const size_t produced = m_transform->TransformFinalBlock(m_buffer.data());
    if (produced)
        m_stream->Write(m_buffer.data(), produced);
    m_stream->Flush();
}

void CCryptoStream::Flush()
{
    // Passes on only what has already been transformed; the message stays open until
    // FlushFinalBlock.
    if (m_mode == CryptoStreamMode::Write)
        m_stream->Flush();
}

int64_t CCryptoStream::Seek(int64_t, IO::SeekOrigin)
{
    throw CNotSupportedException(u"Stream does not support seeking.", QV_THROW_SITE);
}

int64_t CCryptoStream::GetPosition() const
{
    // Counts bytes on the caller's side, not in the stream below: after writing 3 bytes and the
    // final block it is 3, while a DES sink holds 8.
    return m_position;
}

int64_t CCryptoStream::GetLength() const
{
    throw CNotSupportedException(u"Stream does not support seeking.", QV_THROW_SITE);
}

} // namespace QVCore::Security::Cryptography

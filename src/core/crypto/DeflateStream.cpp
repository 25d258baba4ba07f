/*
 * Compresses into, or decompresses from, another stream with zlib's raw deflate, and also deflates
 * whole memory blocks in one call. A compressing stream gathers output in a 64 KiB buffer that is
 * passed on when full, and Finish, called directly or by the destructor, writes the rest. A
 * decompressing stream uses the same buffer for input and inflates straight into the caller's
 * memory, counting the output against a limit. A failed read is remembered, so that later reads
 * fail as well. The memory functions share the window and memory settings but choose their own
 * level and way of ending.
 */
#include "core/crypto/DeflateStream.h"

#include "core/base/Format.h"
#include "core/base/RawBuffer.h"
#include "core/diag/LibraryTrace.h"

#include <qvmanifestsync/core/Exception.h>

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace QVCore::IO::Compression {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int kLevel = 6;
// The negative sign selects raw deflate, with no zlib header or checksum around it; 15 means a
// window of 2^15 bytes, 32 KiB.
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;

const char* ZMessage(const z_stream& z, int rc)
{
    // zlib leaves msg null for some errors, so the general text for the return code stands in.
    if (z.msg)
        return z.msg;
    return zError(rc);
}

} // namespace

// zlib's internal state refers back to its z_stream, so the struct stays at one address on the
// heap for the life of the stream.
struct CDeflateStream::Impl {
    z_stream z{};
    // Set only once zlib's init has succeeded; until then the destructor has nothing to release.
    bool initialized = false;
    bool deflating = false;
    // streamEnd means that inflate has seen the end of the compressed data, inputEnd that the
    // stream below has returned 0. Input that ends without the former is truncated.
    bool streamEnd = false;
    bool inputEnd = false;
    bool failed = false; // a read raised: later reads raise too, never a quiet end
    RawBuffer buffer; // compress: output waiting to be written; decompress: input

    ~Impl()
    {
        if (initialized) {
            if (deflating)
                deflateEnd(&z);
            else
                inflateEnd(&z);
        }
    }
};

CDeflateStream::CDeflateStream(std::shared_ptr<CStream> stream, CompressionMode mode, uint64_t maxOutput)
    : m_impl(std::make_unique<Impl>()), m_stream(std::move(stream)), m_mode(mode), m_maxOutput(maxOutput)
{
    if (!m_stream)
        throw CArgumentNullException(u"stream", u"Value cannot be null.", QV_THROW_SITE);
    Impl& d = *m_impl;
    d.buffer.resize(kChunk);
    int rc;
    if (mode == CompressionMode::Compress) {
        if (!m_stream->CanWrite())
            throw CArgumentException(u"stream", u"Stream was not writable.", QV_THROW_SITE);
        rc = deflateInit2(&d.z, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
        d.deflating = true;
        // These output pointers live on from one Write to the next, so small results collect in
        // the buffer.
        d.z.next_out = d.buffer.data();
        d.z.avail_out = static_cast<uInt>(d.buffer.size());
    } else {
        if (!m_stream->CanRead())
            throw CArgumentException(u"stream", u"Stream was not readable.", QV_THROW_SITE);
        // avail_in is still 0 from the initializer, so the first read starts by filling the
        // buffer.
        rc = inflateInit2(&d.z, kWindowBits);
    }
    if (rc != Z_OK)
        throw CInvalidOperationException(Format(u"zlib initialization failed: %S", ZMessage(d.z, rc)), QV_THROW_SITE);
    d.initialized = true;
}

CDeflateStream::~CDeflateStream()
{
    if (m_mode == CompressionMode::Compress && !m_finished) {
        try {
            // Finish sets m_finished at its start, so a Finish that has already failed is not
            // repeated here.
            Finish();
        } catch (const CException& e) {
            QV_TRACE(QVTrace::Core(), Diagnostics::TraceEventType::Error, u"%s", e.GetFullMessage());
        } catch (const std::exception& e) {
            QV_TRACE(QVTrace::Core(), Diagnostics::TraceEventType::Error, u"%S", e.what());
        }
    }
}

void CDeflateStream::Write(const void* buffer, size_t count)
{
    if (m_mode != CompressionMode::Compress)
        throw CNotSupportedException(u"Stream does not support writing.", QV_THROW_SITE);
    if (m_finished)
        throw CInvalidOperationException(u"The compressed data has already been finished.", QV_THROW_SITE);
    Impl& d = *m_impl;
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        // zlib counts input in a uInt, so a larger size_t request is fed in several parts.
        const size_t part = std::min<size_t>(count, UINT_MAX);
        // zlib's interface takes a non-const pointer, but deflate only reads through it.
        d.z.next_in = const_cast<Bytef*>(in);
        d.z.avail_in = static_cast<uInt>(part);
        while (d.z.avail_in > 0) {
            // Taking in all the input does not mean that all the output has appeared: zlib may
            // hold data back until later calls or Finish. Z_BUF_ERROR only says that no progress
            // was possible, so it is not a failure.
            const int rc = deflate(&d.z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw CInvalidOperationException(Format(u"Compression failed: %S", ZMessage(d.z, rc)), QV_THROW_SITE);
            // Output goes on only in whole buffers, so the stream below sees few, large writes.
            if (d.z.avail_out == 0) {
                m_stream->Write(d.buffer.data(), d.buffer.size());
                d.z.next_out = d.buffer.data();
                d.z.avail_out = static_cast<uInt>(d.buffer.size());
            }
        }
        in += part;
        count -= part;
        m_total += part;
    }
}

void CDeflateStream::Finish()
{
    if (m_mode != CompressionMode::Compress)
        throw CNotSupportedException(u"Stream does not support writing.", QV_THROW_SITE);
    // A repeated call does nothing, unlike a Write after the end, which raises.
    if (m_finished)
        return;
    m_finished = true;
    Impl& d = *m_impl;
    d.z.next_in = nullptr;
    d.z.avail_in = 0;
    for (;;) {
        // Z_OK here means that the output space ran out with more to come, so the loop empties the
        // buffer and calls again until Z_STREAM_END.
        const int rc = deflate(&d.z, Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            throw CInvalidOperationException(Format(u"Compression failed: %S", ZMessage(d.z, rc)), QV_THROW_SITE);
        // Includes what earlier writes left in the buffer: with 65000 bytes still free, 536 are
        // waiting.
        const size_t pending = d.buffer.size() - d.z.avail_out;
        if (pending)
            m_stream->Write(d.buffer.data(), pending);
        d.z.next_out = d.buffer.data();
        d.z.avail_out = static_cast<uInt>(d.buffer.size());
        if (rc == Z_STREAM_END)
            break;
    }
    m_stream->Flush();
}

size_t CDeflateStream::Read(void* buffer, size_t count)
{
    if (m_mode != CompressionMode::Decompress)
        throw CNotSupportedException(u"Stream does not support reading.", QV_THROW_SITE);
    if (m_impl->failed)
        throw CInvalidOperationException(u"The compressed data could not be read", QV_THROW_SITE);
    try {
        return ReadSome(buffer, count);
    } catch (...) {
        // Needed because the state left behind can look like a normal end. After trailing data,
        // for example, streamEnd is already set, and the next ReadSome would return 0.
        m_impl->failed = true;
        throw;
    }
}

size_t CDeflateStream::ReadSome(void* buffer, size_t count)
{
    Impl& d = *m_impl;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // Runs until the request is filled or the compressed data ends, so only the end gives a short
    // count.
    while (done < count && !d.streamEnd) {
        // Refills only when zlib has used up the last input, since next_in still points into this
        // buffer. At the end of input inflate is still called, because it may have output left to
        // deliver.
        if (d.z.avail_in == 0 && !d.inputEnd) {
            const size_t got = m_stream->Read(d.buffer.data(), d.buffer.size());
            if (got == 0)
                d.inputEnd = true;
            d.z.next_in = d.buffer.data();
            d.z.avail_in = static_cast<uInt>(got);
        }
        const size_t want = std::min<size_t>(count - done, UINT_MAX);
        d.z.next_out = out + done;
        d.z.avail_out = static_cast<uInt>(want);
        const int rc = inflate(&d.z, Z_NO_FLUSH);
        const size_t produced = want - d.z.avail_out;
        done += produced;
        m_total += produced;
        // Checked after inflating, so the caller's buffer may hold bytes beyond the limit, but the
        // exception means they are never reported as read. avail_out keeps one step from producing
        // more than was asked for. Output of exactly the limit passes.
        if (m_total > m_maxOutput)
            throw CInvalidOperationException(
                Format(u"Decompressed data exceeds the limit of %I64u bytes", m_maxOutput), QV_THROW_SITE);
        if (rc == Z_STREAM_END) {
            d.streamEnd = true;
            // What follows the compressed data must be nothing: reading on to the end also lets
            // the stream below check its own end (a cipher's padding).
            uint8_t probe[64];
            // Leftover input already in the buffer settles the matter without another read; only
            // when there is none is the stream below asked for more.
            if (d.z.avail_in != 0 || m_stream->Read(probe, sizeof probe) != 0)
                throw CInvalidOperationException(u"Unexpected data after the end of the compressed data", QV_THROW_SITE);
            break;
        }
        // No progress, no input left and none to come: the data stops before its end marker.
        if (rc == Z_BUF_ERROR && d.inputEnd && d.z.avail_in == 0)
            throw CInvalidOperationException(u"Unexpected end of the compressed data", QV_THROW_SITE);
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw CInvalidOperationException(Format(u"Invalid compressed data: %S", ZMessage(d.z, rc)), QV_THROW_SITE);
    }
    return done;
}

void CDeflateStream::Flush()
{
    // Nothing is flushed before the end: a flush would change the compressed bytes.
    if (m_mode == CompressionMode::Compress && m_finished)
        m_stream->Flush();
}

int64_t CDeflateStream::Seek(int64_t, SeekOrigin)
{
    throw CNotSupportedException(u"Stream does not support seeking.", QV_THROW_SITE);
}

int64_t CDeflateStream::GetLength() const
{
    throw CNotSupportedException(u"Stream does not support seeking.", QV_THROW_SITE);
}

namespace {

std::vector<uint8_t> DeflateAtLevel(const uint8_t* data, size_t size, const uint8_t* dictionary, size_t dictionarySize,
                                    bool last, int level)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        throw CInvalidOperationException(u"zlib initialization failed", QV_THROW_SITE);
    // Releases the zlib state on every way out, including the exceptions below.
    struct End {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } end{z};
    // Must come before the first deflate call, so that matches in this piece can reach back into
    // the preceding input. 32768 bytes is the full window.
    if (dictionarySize > 0 &&
        deflateSetDictionary(&z, dictionary, static_cast<uInt>(std::min<size_t>(dictionarySize, 32768))) != Z_OK)
        throw CInvalidOperationException(u"Compression failed: the dictionary was refused", QV_THROW_SITE);
    RawBuffer out(static_cast<size_t>(deflateBound(&z, static_cast<uLong>(std::min<size_t>(size, ULONG_MAX)))) + 64);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
    const auto* in = data;
    // There is no condition in the loop head, so an empty piece still gets one round and with it
    // its proper ending.
    for (size_t left = size;;) {
        const size_t part = std::min<size_t>(left, UINT_MAX);
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(part);
        left -= part;
        in += part;
        // Only the part that uses up the input carries the ending; earlier parts are plain input,
        // since a flush there would add needless bytes.
        const int flush = left > 0 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            // The bound computed above is meant for a single finishing call, so the output can
            // still run out. next_out is set again because growing may move the buffer.
            if (z.avail_out == 0) {
                const size_t used = out.size();
                out.resize(used + (1u << 20));
                z.next_out = out.data() + used;
                z.avail_out = static_cast<uInt>(out.size() - used);
            }
            const int rc = deflate(&z, flush);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw CInvalidOperationException(Format(u"Compression failed: %S", ZMessage(z, rc)), QV_THROW_SITE);
            // Each mode is complete in its own way: plain input when it is used up, the final part
            // at Z_STREAM_END, and a sync flush once output space is left over. A full buffer may
            // mean that flushed bytes are still waiting, so another round follows.
            if (flush == Z_NO_FLUSH ? z.avail_in == 0 : (rc == Z_STREAM_END || (flush == Z_SYNC_FLUSH && z.avail_out > 0)))
                break;
        }
        if (left == 0)
            break;
    }
    const size_t produced = out.size() - z.avail_out;
    return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
}

} // namespace

std::vector<uint8_t> DeflatePiece(const uint8_t* data, size_t size, const uint8_t* dictionary, size_t dictionarySize,
                                  bool last)
{
    return DeflateAtLevel(data, size, dictionary, dictionarySize, last, kLevel);
}

std::vector<uint8_t> DeflateStored(const uint8_t* data, size_t size)
{
    // Level 0 makes zlib store the bytes without searching for matches, so a dictionary would be
    // of no use, and the stream is finished in this one call.
    return DeflateAtLevel(data, size, nullptr, 0, true, 0);
}

} // namespace QVCore::IO::Compression

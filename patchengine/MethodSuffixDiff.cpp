/*
 * Rebuilds a new file from old bytes and a payload of three compressed frames, and makes such
 * payloads. To apply one, FrameReader decodes each frame piece by piece, ControlReader turns the
 * control frame into triples of seek, difference length and extra length, and NewWriter takes the
 * resulting bytes in order. The position in the old file carries over from one instruction to the
 * next. Output starts before the payload has been checked to its end, so the digest comparison
 * comes last, and a failed apply can leave bytes in the new stream. Creating runs from matcher to
 * streams to frames.
 */
#include "MethodSuffixDiff.h"

#include "SuffixDiffCoding.h"
#include "SuffixMatcher.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

namespace QVPatchEngine {

namespace {

// One frame of the payload, decoded on demand through a window of at most 2^23 bytes, a block
// at a time: an instruction takes a few bytes from each frame, and one decoder call per block
// instead of one per instruction is most of a text file's apply.
class FrameReader {
public:
    // Nothing is read until Open, which must succeed before Next or Finish is called. The caller
    // has to check beforehand that offset and size lie inside the payload. The stream and the name
    // are kept by reference and pointer, so both must outlive the reader.
    FrameReader(const QVPatchStream& patch, uint64_t offset, uint64_t size, const char* name)
        : m_patch(patch), m_offset(offset), m_size(size), m_name(name)
    {
    }

    // Reads the frame header: the frame must declare its content size, at most limit bytes.
    bool Open(uint64_t limit, Failure& failure)
    {
        // The window limit bounds the decoder's memory however large the frame's content is.
        m_decoder = NewDecoder(kSuffixDiffWindowLog, failure);
        if (!m_decoder)
            return false;
        uint8_t head[ZSTD_FRAMEHEADERSIZE_MAX];
        // A frame shorter than the largest possible header is read only to its own end, so the
        // bytes of the next frame never pass for part of this header.
        const size_t headSize = static_cast<size_t>(std::min<uint64_t>(m_size, sizeof(head)));
        if (!ReadAt(m_patch, m_offset, head, headSize)) {
            failure = {QVPATCH_E_TRUNCATED, "Patch is truncated", "the payload cannot be read"};
            return false;
        }
        ZSTD_frameHeader header{};
        if (!ReadFrameHeader(head, headSize, header, failure)) {
            failure.detail = std::string(m_name) + " frame: " + failure.detail;
            return false;
        }
        // The size must be known here because Remaining(), the block size and the caller's check
        // against the new file size are all built on it.
        if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.frameContentSize > limit) {
            failure = {QVPATCH_E_CORRUPT, Printf("Payload %s frame size is unknown or too large", m_name),
                       header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN
                           ? std::string("size unknown")
                           : Printf("%llu bytes, at most %llu",
                                    static_cast<unsigned long long>(header.frameContentSize),
                                    static_cast<unsigned long long>(limit))};
            return false;
        }
        m_contentSize = m_undecoded = header.frameContentSize;
        // In memory the whole frame is handed to the decoder at once, without a copy, and m_read
        // stays 0, which Finish relies on. Otherwise m_in stays empty, so that the first Step
        // fetches the first chunk.
        if (m_patch.memory)
            m_in = {static_cast<const uint8_t*>(m_patch.memory) + m_offset, static_cast<size_t>(m_size), 0};
        else
            m_input.resize(static_cast<size_t>(std::min<uint64_t>(m_size, kChunk)));
        // A frame of 300000 bytes gets a block of 131072 and is decoded as 131072, 131072 and
        // 37856 bytes. Empty content gives an empty block, which DecodeBlock must not be asked to
        // fill.
        m_block.resize(static_cast<size_t>(std::min<uint64_t>(m_contentSize, kChunk)));
        return true;
    }

    uint64_t ContentSize() const { return m_contentSize; }
    // The bytes not yet taken.
    uint64_t Remaining() const { return m_undecoded + (m_blockEnd - m_blockAt); }

    // The next piece of at most most bytes, at least one (Remaining() must be more than 0); it
    // stays valid until the next call.
    bool Next(uint64_t most, std::span<const uint8_t>& piece, Failure& failure)
    {
        if (m_blockAt == m_blockEnd && !DecodeBlock(failure))
            return false;
        // A piece never crosses the end of a block, so callers loop until they have enough. With
        // 100 bytes left in the block and 250 wanted, this call gives 100 and the next one decodes
        // a new block and gives 150.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(most, m_blockEnd - m_blockAt));
        piece = {m_block.data() + m_blockAt, count};
        m_blockAt += count;
        return true;
    }

    // After the whole content: the frame must end, and nothing may follow it in its place.
    bool Finish(Failure& failure)
    {
        if (Remaining() != 0) {
            failure = {QVPATCH_E_CORRUPT, Printf("Payload %s frame holds more than its declared size", m_name),
                       Printf("%llu bytes not used", static_cast<unsigned long long>(Remaining()))};
            return false;
        }
        // The content can be complete while the decoder still has the end of the frame to read,
        // and for empty content no block was decoded at all. The one spare byte of room lets
        // surplus content show itself instead of going unnoticed.
        while (!m_frameDone) {
            uint8_t spare = 0;
            ZSTD_outBuffer output{&spare, 1, 0};
            size_t r = 0;
            if (!Step(output, r, failure))
                return false;
            if (output.pos != 0) {
                failure = {QVPATCH_E_CORRUPT, Printf("Payload %s frame holds more than its declared size", m_name),
                           "one byte more at least"};
                return false;
            }
        }
        // All input must be used: m_in covers the whole frame when the patch is in memory, but
        // only the latest chunk otherwise, so there m_read must have reached the frame's size as
        // well.
        if (m_in.pos != m_in.size || m_read != (m_patch.memory ? 0 : m_size)) {
            failure = {QVPATCH_E_CORRUPT, Printf("Payload %s frame is followed by more bytes", m_name),
                       "one frame expected"};
            return false;
        }
        return true;
    }

private:
    // Decodes the next block of the content, exactly as many bytes as the block holds or fewer
    // at the end.
    bool DecodeBlock(Failure& failure)
    {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(m_undecoded, m_block.size()));
        // Callers compare their needs with Remaining() first, so arriving here points to an error
        // in the calling code rather than in the payload, hence the internal code.
        if (count == 0) {
            failure = {QVPATCH_E_INTERNAL, "Frame read past its content", m_name};
            return false;
        }
        ZSTD_outBuffer output{m_block.data(), count, 0};
        // One decoder call may fill only part of the block, as it stops when its input runs out.
        while (output.pos < output.size) {
            size_t r = 0;
            if (!Step(output, r, failure))
                return false;
            // A result of 0 means that the frame is complete, so the missing bytes will never
            // come. m_undecoded is lowered only after a full block, which keeps the reported
            // shortfall right.
            if (r == 0 && output.pos < output.size) {
                failure = {QVPATCH_E_CORRUPT, Printf("Payload %s frame ends before its declared size", m_name),
                           Printf("%llu bytes short",
                                  static_cast<unsigned long long>(m_undecoded - output.pos))};
                return false;
            }
        }
        m_undecoded -= count;
        m_blockAt = 0;
        m_blockEnd = count;
        return true;
    }

    // One call of the decoder, after reading more of the frame when all read so far is used.
    bool Step(ZSTD_outBuffer& output, size_t& result, Failure& failure)
    {
        // New input is fetched only when the old is used up, because the read overwrites the same
        // buffer. For a patch in memory there is nothing to fetch, so running out already means a
        // truncated frame.
        if (m_in.pos == m_in.size) {
            if (m_patch.memory || m_read == m_size) {
                failure = {QVPATCH_E_CORRUPT, Printf("Payload %s frame is truncated", m_name),
                           "more input expected"};
                return false;
            }
            // Limited by what is left of this frame, so a read never runs into the frame behind
            // it.
            const size_t part = static_cast<size_t>(std::min<uint64_t>(m_size - m_read, m_input.size()));
            if (!ReadAt(m_patch, m_offset + m_read, m_input.data(), part)) {
                failure = {QVPATCH_E_TRUNCATED, "Patch is truncated", "the payload cannot be read"};
                return false;
            }
            m_read += part;
            m_in = {m_input.data(), part, 0};
        }
        result = ZSTD_decompressStream(m_decoder.get(), &output, &m_in);
        // zstd returns 0 only when a frame is fully decoded and flushed. Error codes are not 0, so
        // a failed call leaves the flag false.
        m_frameDone = result == 0;
        if (ZSTD_isError(result)) {
            failure = ZstdFailure(result, "2^23");
            failure.detail = std::string(m_name) + " frame: " + failure.detail;
            return false;
        }
        return true;
    }

    const QVPatchStream& m_patch;
    uint64_t m_offset;
    uint64_t m_size;
    const char* m_name;
    DCtxPtr m_decoder;
    std::vector<uint8_t> m_input;
    ZSTD_inBuffer m_in{nullptr, 0, 0};
    // Bytes of the frame fetched through the callbacks; not used for a patch in memory.
    uint64_t m_read = 0;
    uint64_t m_contentSize = 0;
    // Content bytes not yet decoded into m_block. Those decoded but not yet taken lie between
    // m_blockAt and m_blockEnd, and Remaining() adds the two.
    uint64_t m_undecoded = 0;
    std::vector<uint8_t> m_block;
    size_t m_blockAt = 0;
    size_t m_blockEnd = 0;
    bool m_frameDone = false;
};

// The control frame's varints.
class ControlReader {
public:
    explicit ControlReader(FrameReader& frame) : m_frame(frame) {}

    // Both tests are needed: Next takes whole blocks from the frame, so the frame can be used up
    // while m_piece still holds unread varints.
    bool AtEnd() const { return m_at == m_piece.size() && m_frame.Remaining() == 0; }

    // Seven bits per byte, lowest first, with the top bit set on all but the last byte. The bytes
    // 0xAC 0x02 give 44 + (2 << 7) = 300. A varint may start in one block and end in the next,
    // since the piece is renewed in the middle of the loop.
    bool Next(uint64_t& value, Failure& failure)
    {
        value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (m_at == m_piece.size()) {
                if (m_frame.Remaining() == 0) {
                    failure = {QVPATCH_E_CORRUPT, "Control stream ends inside an instruction", "varint cut short"};
                    return false;
                }
                if (!m_frame.Next(UINT64_MAX, m_piece, failure))
                    return false;
                m_at = 0;
            }
            const uint8_t byte = m_piece[m_at++];
            // The tenth byte has room for bit 63 alone. Any value above 1 would overflow, and that
            // includes a set continuation bit, so no varint is longer than ten bytes.
            if (shift == 63 && byte > 1)
                break;
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return true;
        }
        failure = {QVPATCH_E_CORRUPT, "Control stream holds a number above 2^64", "varint too long"};
        return false;
    }

private:
    FrameReader& m_frame;
    std::span<const uint8_t> m_piece;
    size_t m_at = 0;
};

// The new file, written in order: in place when it is in memory, else gathered into chunks that
// go through its callbacks whole (hashed as they go), so that many short runs cost few writes.
class NewWriter {
public:
    // The staging buffer and the running hash exist only for a stream without memory; the other
    // methods choose their path by the same test.
    explicit NewWriter(const QVPatchStream& s) : m_stream(s)
    {
        if (!s.memory) {
            m_staging.resize(kChunk);
            m_hash.emplace();
        }
    }

    // The bytes made so far.
    uint64_t Position() const { return m_written + m_staged; }

    // Room for count bytes (at most kChunk) at Space(); false when the chunk before would not go.
    bool Reserve(size_t count) { return m_stream.memory || m_staged + count <= m_staging.size() || Flush(); }
    // The order for each run is Reserve, fill Space(), then Put with the same count. For a stream
    // in memory Reserve checks no bounds, so the caller must keep the total within the new file,
    // as ApplySuffixDiff does with its room check.
    uint8_t* Space()
    {
        return m_stream.memory ? static_cast<uint8_t*>(m_stream.memory) + m_written : m_staging.data() + m_staged;
    }
    // In memory the bytes count as written at once and m_staged stays 0, which makes Flush do
    // nothing there.
    void Put(size_t count) { (m_stream.memory ? m_written : m_staged) += count; }

    // Writes what is gathered; false when the stream refuses it.
    bool Flush()
    {
        if (m_staged == 0)
            return true;
        if (!WriteAt(m_stream, m_written, m_staging.data(), m_staged))
            return false;
        // Hashed in the order written, and before m_staged is cleared.
        m_hash->Update(m_staging.data(), m_staged);
        m_written += m_staged;
        m_staged = 0;
        return true;
    }

    // Without memory the hash covers only flushed bytes, so Flush must come first. In memory it
    // covers the stream's whole length, so it means something only once every byte is in place.
    uint64_t Digest() const
    {
        return m_stream.memory ? Hash(m_stream.memory, static_cast<size_t>(m_stream.length)) : m_hash->Digest();
    }

private:
    const QVPatchStream& m_stream;
    std::vector<uint8_t> m_staging;
    std::optional<StreamingHash> m_hash;
    uint64_t m_written = 0;
    size_t m_staged = 0;
};

// Sixteen bytes at a time, each byte modulo 256 on its own (SSE2 on x86-64, NEON on ARM).
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Signed16 = int8_t __attribute__((vector_size(16)));

inline Bytes16 Load16(const uint8_t* p)
{
    // Copied rather than read through a cast pointer, because the addresses have no particular
    // alignment.
    Bytes16 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// out[i] = old[i] + d[i] + carry of byte i - 1; the first carry comes from the previous chunk.
// The carry of a byte depends only on the byte before it, never on that byte's own carry, so
// sixteen bytes go at once: a comparison mask is -1 where it holds. The old bytes are asked for
// a page ahead: the processor's own prefetcher stops at the end of each 4 KiB page, and a new
// page of a mapped file is mostly not in the cache yet.
constexpr uintptr_t kOldAhead = 4096;

// Differences count as signed, so the carry is 1, 0 or -1. Old bytes 250, 0 with differences 10, 0
// give 4, 1: the first sum wraps and carries into the second, as in a little-endian number. Old
// bytes 3, 1 with differences 251, 0 give 254, 0: that is 5 subtracted, with a borrow.
void AddDifferences(uint8_t* out, const uint8_t* d, const uint8_t* old, size_t count, int firstCarry)
{
    // count must be at least 1, both for this byte and because count - i below would otherwise
    // wrap around.
    out[0] = static_cast<uint8_t>(old[0] + d[0] + firstCarry);
    size_t i = 1;
    for (; count - i >= 16; i += 16) {
        // i runs 1, 17, 33, 49, 65, so this holds once every 64 bytes. The address is worked out
        // as an integer since it may lie past the end of the old bytes; a prefetch of such an
        // address does not fault.
        if ((i & 63) == 1)
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(old + i) + kOldAhead));
        const Bytes16 previousOld = Load16(old + i - 1), previousDiff = Load16(d + i - 1);
        const Bytes16 previousSum = previousOld + previousDiff;
        const Bytes16 wrapped = reinterpret_cast<Bytes16>(previousSum < previousOld);
        const Bytes16 downward = reinterpret_cast<Bytes16>(reinterpret_cast<Signed16>(previousDiff) < 0);
        // Subtracting the -1 mask adds the carry, and adding the other mask takes the borrow away.
        // Where both hold, as for old 5 and difference 251, they cancel out.
        const Bytes16 result = Load16(old + i) + Load16(d + i) - wrapped + downward;
        std::memcpy(out + i, &result, sizeof(result));
    }
    // Where the vector loop stops depends on the size of the piece, so Carry and the masks above
    // must follow the same rule, or the output would change with the piece size.
    for (; i < count; ++i)
        out[i] = static_cast<uint8_t>(old[i] + d[i] + Carry(d[i - 1], old[i - 1]));
}

const Failure kWriteFailed{QVPATCH_E_STREAM, "Writing the new file failed", "the new stream refused the bytes"};

} // namespace

bool ApplySuffixDiff(const EntryStreams& s, Failure& failure)
{
    const EntryHeader& e = s.entry;
    if (e.payloadSize < kSuffixDiffHeaderBytes) {
        failure = {QVPATCH_E_CORRUPT, "Payload is shorter than its header",
                   Printf("%llu bytes", static_cast<unsigned long long>(e.payloadSize))};
        return false;
    }
    uint8_t head[kSuffixDiffHeaderBytes];
    if (!ReadAt(s.patch, s.payloadOffset, head, sizeof(head))) {
        failure = {QVPATCH_E_TRUNCATED, "Patch is truncated", "the payload cannot be read"};
        return false;
    }
    const uint64_t newDigest = GetU64(head);
    // Taken from the payload as they stand and not to be used before the test below. That test
    // subtracts step by step instead of adding the three, as a sum of huge values could wrap
    // around to the right total. With 100 bytes of frames, 40, 50 and 10 pass.
    const uint64_t unsafeControl = GetU64(head + 8), unsafeDifference = GetU64(head + 16), unsafeExtra = GetU64(head + 24);
    const uint64_t frames = e.payloadSize - kSuffixDiffHeaderBytes;
    if (unsafeControl > frames || unsafeDifference > frames - unsafeControl ||
        unsafeExtra != frames - unsafeControl - unsafeDifference) {
        failure = {QVPATCH_E_CORRUPT, "Payload frame sizes do not add up to the payload",
                   Printf("%llu + %llu + %llu, payload %llu", static_cast<unsigned long long>(unsafeControl),
                          static_cast<unsigned long long>(unsafeDifference),
                          static_cast<unsigned long long>(unsafeExtra), static_cast<unsigned long long>(frames))};
        return false;
    }
    // The frames lie one behind the other in the order control, difference, extra, the order in
    // which EncodeSuffixDiffPayload appends them.
    const uint64_t base = s.payloadOffset + kSuffixDiffHeaderBytes;
    FrameReader control(s.patch, base, unsafeControl, "control");
    FrameReader difference(s.patch, base + unsafeControl, unsafeDifference, "difference");
    FrameReader extra(s.patch, base + unsafeControl + unsafeDifference, unsafeExtra, "extra");
    // Each instruction writes at least one byte, so the control stream is bounded by the new size.
    if (!control.Open(kMaxInstructionBytes * e.newSize, failure) || !difference.Open(e.newSize, failure) ||
        !extra.Open(e.newSize, failure))
        return false;
    // Each new byte comes from exactly one of the two frames, so a mismatch is found here before
    // anything is written.
    if (difference.ContentSize() + extra.ContentSize() != e.newSize) {
        failure = {QVPATCH_E_NEW_SIZE, "Payload difference and extra bytes do not make the new file size",
                   Printf("%llu + %llu, expected %llu", static_cast<unsigned long long>(difference.ContentSize()),
                          static_cast<unsigned long long>(extra.ContentSize()),
                          static_cast<unsigned long long>(e.newSize))};
        return false;
    }

    ControlReader instructions(control);
    NewWriter out(s.newFile);
    const uint64_t oldSize = e.oldSize;
    const uint64_t newSize = e.newSize;
    uint64_t oldPos = 0;
    while (!instructions.AtEnd()) {
        uint64_t seekCode = 0, diffLength = 0, extraLength = 0;
        if (!instructions.Next(seekCode, failure) || !instructions.Next(diffLength, failure) ||
            !instructions.Next(extraLength, failure))
            return false;
        // The test below uses -(seek + 1) because negating the lowest 64-bit value would overflow.
        // From old position 10, a seek of -10 gives 9, which is less than 10, and lands on 0; a
        // seek of -11 gives 10 and is refused.
        const int64_t seek = UnZigZag(seekCode);
        const uint64_t room = newSize - out.Position();
        // Checked against both files before anything is read or written.
        if ((seek < 0 && static_cast<uint64_t>(-(seek + 1)) >= oldPos) ||
            (seek > 0 && static_cast<uint64_t>(seek) > oldSize - oldPos)) {
            failure = {QVPATCH_E_CORRUPT, "Control instruction moves outside the old file",
                       Printf("from %llu by %lld, old size %llu", static_cast<unsigned long long>(oldPos),
                              static_cast<long long>(seek), static_cast<unsigned long long>(oldSize))};
            return false;
        }
        oldPos = static_cast<uint64_t>(static_cast<int64_t>(oldPos) + seek);
        // The order matters: room - diffLength cannot wrap once diffLength is known to fit, and
        // the final sum cannot overflow once both lengths are bounded. Refusing an empty
        // instruction makes every round of the loop produce output.
        if (diffLength > oldSize - oldPos || diffLength > room || extraLength > room - diffLength ||
            diffLength + extraLength == 0) {
            failure = {QVPATCH_E_CORRUPT, "Control instruction passes the end of a file or writes nothing",
                       Printf("difference %llu at old %llu of %llu, extra %llu, new %llu of %llu",
                              static_cast<unsigned long long>(diffLength), static_cast<unsigned long long>(oldPos),
                              static_cast<unsigned long long>(oldSize), static_cast<unsigned long long>(extraLength),
                              static_cast<unsigned long long>(out.Position()),
                              static_cast<unsigned long long>(newSize))};
            return false;
        }
        // The frames must hold what the instruction takes from them.
        if (diffLength > difference.Remaining()) {
            failure = {QVPATCH_E_CORRUPT, "Control stream asks for more difference bytes than the payload holds",
                       Printf("%llu more, %llu left", static_cast<unsigned long long>(diffLength),
                              static_cast<unsigned long long>(difference.Remaining()))};
            return false;
        }
        if (extraLength > extra.Remaining()) {
            failure = {QVPATCH_E_CORRUPT, "Control stream asks for more extra bytes than the payload holds",
                       Printf("%llu more, %llu left", static_cast<unsigned long long>(extraLength),
                              static_cast<unsigned long long>(extra.Remaining()))};
            return false;
        }
        uint8_t previousDiff = 0, previousOld = 0;
        for (uint64_t done = 0; done < diffLength;) {
            std::span<const uint8_t> diffBytes;
            if (!difference.Next(diffLength - done, diffBytes, failure))
                return false;
            const size_t part = diffBytes.size();
            const uint8_t* oldBytes = s.oldBytes + oldPos + done;
            // A piece is at most one block, and a block at most kChunk, so it fits the staging
            // buffer after a flush at the latest.
            if (!out.Reserve(part)) {
                failure = kWriteFailed;
                return false;
            }
            // A run starts without a carry, but its later pieces take the carry from the last byte
            // pair of the piece before. Without that, the result would depend on where the blocks
            // happen to end.
            AddDifferences(out.Space(), diffBytes.data(), oldBytes, part, done > 0 ? Carry(previousDiff, previousOld) : 0);
            out.Put(part);
            previousDiff = diffBytes[part - 1];
            previousOld = oldBytes[part - 1];
            done += part;
        }
        // The next seek counts from the end of this run. Extra bytes do not move the old position.
        oldPos += diffLength;
        for (uint64_t done = 0; done < extraLength;) {
            std::span<const uint8_t> extraBytes;
            if (!extra.Next(extraLength - done, extraBytes, failure))
                return false;
            if (!out.Reserve(extraBytes.size())) {
                failure = kWriteFailed;
                return false;
            }
            std::memcpy(out.Space(), extraBytes.data(), extraBytes.size());
            out.Put(extraBytes.size());
            done += extraBytes.size();
        }
    }
    // Sends the last partial chunk, which must also reach the hash before Digest is called.
    if (!out.Flush()) {
        failure = kWriteFailed;
        return false;
    }
    // Because the two content sizes add up to newSize, reaching it also means that both frames are
    // used up. Finish then checks how each frame ends.
    if (out.Position() != newSize) {
        failure = {QVPATCH_E_NEW_SIZE, "Control stream does not produce the new file size",
                   Printf("produced %llu, expected %llu", static_cast<unsigned long long>(out.Position()),
                          static_cast<unsigned long long>(newSize))};
        return false;
    }
    if (!control.Finish(failure) || !difference.Finish(failure) || !extra.Finish(failure))
        return false;
    const uint64_t digest = out.Digest();
    if (digest != newDigest) {
        failure = {QVPATCH_E_CORRUPT, "New file checksum does not match",
                   Printf("expected XXH3 %016llx, found %016llx", static_cast<unsigned long long>(newDigest),
                          static_cast<unsigned long long>(digest))};
        return false;
    }
    return true;
}

// Lays out the digest at byte 0, the three frame sizes at 8, 16 and 24, and then the frames. The
// streams are not checked against each other, so streams that do not fit together give a payload
// that ApplySuffixDiff refuses.
std::vector<uint8_t> EncodeSuffixDiffPayload(uint64_t newDigest, std::span<const uint8_t> control,
                                             std::span<const uint8_t> difference, std::span<const uint8_t> extra,
                                             int level)
{
    std::vector<uint8_t> frames[3];
    const std::span<const uint8_t> streams[3] = {control, difference, extra};
    for (int i = 0; i < 3; ++i) {
        CompressSettings settings;
        settings.level = level;
        // The window must stay within kSuffixDiffWindowLog, the limit the reader gives its
        // decoder.
        settings.windowLog = WindowLogFor(streams[i].size(), kSuffixDiffWriteWindowLog);
        frames[i] = Compress(streams[i], settings);
    }
    std::vector<uint8_t> payload(kSuffixDiffHeaderBytes);
    PutU64(payload.data(), newDigest);
    for (int i = 0; i < 3; ++i) {
        // payload.data() is fetched anew each time because the insert below may move the buffer.
        PutU64(payload.data() + 8 + 8 * i, frames[i].size());
        payload.insert(payload.end(), frames[i].begin(), frames[i].end());
    }
    return payload;
}

SuffixDiffPayload CreateSuffixDiffPayload(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes,
                                          int level)
{
    const SuffixDiffStreams streams = MatchAgainstOld(oldBytes, newBytes);
    SuffixDiffPayload payload;
    payload.bytes = EncodeSuffixDiffPayload(Hash(newBytes.data(), newBytes.size()), streams.control,
                                            streams.difference, streams.extra, level);
    // Counted before compression, so it tells how much of the new file found no match, not what it
    // costs in the payload.
    payload.extraBytes = streams.extra.size();
    return payload;
}

} // namespace QVPatchEngine

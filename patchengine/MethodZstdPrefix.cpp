#include "MethodZstdPrefix.h"

#include "ZstdPrefixHalves.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace QVPatchEngine {

namespace {

constexpr unsigned kWindowLogMax = 31;
constexpr size_t kShallowFrom = 1024 * 1024;

// The frame header must promise a checksum and exactly the entry's new size.
bool CheckFrameHeader(const uint8_t* data, size_t size, uint64_t newSize, Failure& failure)
{
    ZSTD_frameHeader header{};
    if (!ReadFrameHeader(data, size, header, failure))
        return false;
    if (!header.checksumFlag) {
        failure = {QVPATCH_E_CORRUPT, "Payload frame has no content checksum", "the frame must carry one"};
        return false;
    }
    if (header.frameContentSize != newSize) {
        failure = {QVPATCH_E_NEW_SIZE, "Payload frame size does not match the new file size",
                   header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN
                       ? Printf("frame size unknown, entry %llu", static_cast<unsigned long long>(newSize))
                       : Printf("frame %llu, entry %llu", static_cast<unsigned long long>(header.frameContentSize),
                                static_cast<unsigned long long>(newSize))};
        return false;
    }
    return true;
}

// Decodes the whole payload in place: patch and new file are both in memory.
bool DecodeInPlace(ZSTD_DCtx* dctx, const uint8_t* payload, size_t payloadSize, const EntryHeader& e,
                   const QVPatchStream& newFile, Failure& failure)
{
    if (!CheckFrameHeader(payload, payloadSize, e.newSize, failure))
        return false;
    const size_t frameSize = ZSTD_findFrameCompressedSize(payload, payloadSize);
    if (ZSTD_isError(frameSize)) {
        failure = {QVPATCH_E_CORRUPT, "Payload ends inside its frame", ZSTD_getErrorName(frameSize)};
        return false;
    }
    if (frameSize != payloadSize) {
        failure = {QVPATCH_E_CORRUPT, "Payload has bytes after its frame",
                   Printf("frame %zu of %zu bytes", frameSize, payloadSize)};
        return false;
    }
    const size_t r = ZSTD_decompressDCtx(dctx, newFile.memory, static_cast<size_t>(e.newSize), payload, payloadSize);
    if (ZSTD_isError(r)) {
        failure = ZstdFailure(r, "2^31");
        return false;
    }
    if (r != e.newSize) {
        failure = {QVPATCH_E_NEW_SIZE, "Payload does not produce the new file size",
                   Printf("produced %zu, expected %llu", r, static_cast<unsigned long long>(e.newSize))};
        return false;
    }
    return true;
}

// Decodes chunk by chunk through the stream callbacks; the output is written as it is decoded.
bool DecodeStreaming(ZSTD_DCtx* dctx, const QVPatchStream& patch, uint64_t payloadOffset, const EntryHeader& e,
                     const QVPatchStream& newFile, Failure& failure)
{
    const Failure truncated{QVPATCH_E_TRUNCATED, "Patch is truncated", "the payload cannot be read"};
    const Failure writeFailed{QVPATCH_E_STREAM, "Writing the new file failed", "the new stream refused the bytes"};
    std::vector<uint8_t> inBuf(static_cast<size_t>(std::min<uint64_t>(e.payloadSize, kChunk)));
    std::vector<uint8_t> outBuf(ZSTD_DStreamOutSize());
    uint64_t readSoFar = 0;
    uint64_t written = 0;
    ZSTD_inBuffer in{inBuf.data(), 0, 0};
    bool frameDone = false;
    while (!frameDone) {
        if (in.pos == in.size && readSoFar < e.payloadSize) {
            const size_t part = static_cast<size_t>(std::min<uint64_t>(e.payloadSize - readSoFar, inBuf.size()));
            if (!ReadAt(patch, payloadOffset + readSoFar, inBuf.data(), part)) {
                failure = truncated;
                return false;
            }
            if (readSoFar == 0 && !CheckFrameHeader(inBuf.data(), part, e.newSize, failure))
                return false;
            readSoFar += part;
            in = {inBuf.data(), part, 0};
        }
        ZSTD_outBuffer out{outBuf.data(), outBuf.size(), 0};
        const size_t r = ZSTD_decompressStream(dctx, &out, &in);
        if (ZSTD_isError(r)) {
            failure = ZstdFailure(r, "2^31");
            return false;
        }
        if (out.pos > 0) {
            if (out.pos > e.newSize - written) {
                failure = {QVPATCH_E_NEW_SIZE, "Payload produces more bytes than the new file size",
                           Printf("more than %llu", static_cast<unsigned long long>(e.newSize))};
                return false;
            }
            if (!WriteAt(newFile, written, outBuf.data(), out.pos)) {
                failure = writeFailed;
                return false;
            }
            written += out.pos;
        }
        frameDone = r == 0;
        if (!frameDone && in.pos == in.size && readSoFar == e.payloadSize && out.pos < out.size) {
            failure = {QVPATCH_E_CORRUPT, "Payload ends inside its frame", "more input expected"};
            return false;
        }
    }
    if (in.pos != in.size || readSoFar != e.payloadSize) {
        failure = {QVPATCH_E_CORRUPT, "Payload has bytes after its frame", "one frame expected"};
        return false;
    }
    if (written != e.newSize) {
        failure = {QVPATCH_E_NEW_SIZE, "Payload does not produce the new file size",
                   Printf("produced %llu, expected %llu", static_cast<unsigned long long>(written),
                          static_cast<unsigned long long>(e.newSize))};
        return false;
    }
    return true;
}

} // namespace

bool ApplyZstdPrefix(DCtxPtr& decoder, const EntryStreams& s, Failure& failure)
{
    const EntryHeader& e = s.entry;
    if (!decoder) {
        decoder = NewDecoder(kWindowLogMax, failure);
        if (!decoder)
            return false;
    }
    ZSTD_DCtx* dctx = decoder.get();
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    if (e.oldSize > 0) {
        const size_t r = ZSTD_DCtx_refPrefix(dctx, s.oldBytes, static_cast<size_t>(e.oldSize));
        if (ZSTD_isError(r)) {
            failure = {QVPATCH_E_INTERNAL, "Decoder set-up failed", ZSTD_getErrorName(r)};
            return false;
        }
    }
    if (s.patch.memory && s.newFile.memory) {
        const uint8_t* payload = static_cast<const uint8_t*>(s.patch.memory) + s.payloadOffset;
        return DecodeInPlace(dctx, payload, static_cast<size_t>(e.payloadSize), e, s.newFile, failure);
    }
    return DecodeStreaming(dctx, s.patch, s.payloadOffset, e, s.newFile, failure);
}

std::vector<uint8_t> CreateZstdPrefixPayload(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes,
                                             int level)
{
    // Large pairs at the default level are coded in halves at once, in one pass when that fails.
    if (level == QVPATCH_DEFAULT_LEVEL && oldBytes.size() >= kHalvesFrom && newBytes.size() >= kHalvesFrom) {
        if (std::optional<std::vector<uint8_t>> frame = CreateZstdPrefixInHalves(oldBytes, newBytes, kWindowLogMax))
            return std::move(*frame);
    }
    // The window spans old and new bytes so that every part of the old file can be matched;
    // long-distance matching finds those far matches.
    CompressSettings settings;
    settings.level = level;
    settings.windowLog = WindowLogFor(oldBytes.size() + newBytes.size(), kWindowLogMax);
    settings.longDistance = true;
    settings.checksum = true;
    settings.prefix = oldBytes;
    // From level 19 on, a match tree that reaches across the old bytes pays: 5 % smaller on a
    // large JavaScript file between releases. At level 19 itself, with old bytes of a MiB or
    // more, indexing them is most of the time; a shallower search (16 candidates, not 128) with
    // the long-distance matcher taking matches from 32 bytes keeps the patch within 5 % of the
    // deep search, below the stock tool's, in three quarters of the time.
    if (level >= QVPATCH_DEFAULT_LEVEL)
        settings.chainLog = std::min(26u, settings.windowLog);
    if (level == QVPATCH_DEFAULT_LEVEL && oldBytes.size() >= kShallowFrom) {
        settings.searchLog = 4;
        settings.ldmMinMatch = 32;
    }
    return Compress(newBytes, settings);
}

} // namespace QVPatchEngine

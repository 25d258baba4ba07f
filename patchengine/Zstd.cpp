/*
 * Wraps libzstd for both directions: compressing data, or a ready list of matches, into one frame,
 * and setting up and explaining decoding. The encoding functions start from a new context built by
 * NewEncoder, so no setting carries over from one call to the next, and they report trouble by
 * throwing CreateError. The decoding helpers throw nothing of their own and describe trouble in a
 * Failure. Sequences and CompressSequences form a pair: the first returns the matches libzstd
 * would choose, the second codes such a list, block ends included.
 */
#include "Zstd.h"

#include <zstd_errors.h>

#include <memory>
#include <utility>

namespace QVPatchEngine {

namespace {

void Set(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value)
{
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value)))
        throw CreateError{QVPATCH_E_INTERNAL};
}

CCtxPtr NewEncoder(const CompressSettings& settings)
{
    CCtxPtr cctx(ZSTD_createCCtx());
    if (!cctx)
        throw CreateError{QVPATCH_E_NO_MEMORY};
    // One thread: workers cut the input into jobs and lose matches across them.
    const std::pair<ZSTD_cParameter, int> parameters[] = {
        {ZSTD_c_compressionLevel, settings.level},
        {ZSTD_c_checksumFlag, settings.checksum ? 1 : 0},
        {ZSTD_c_contentSizeFlag, 1},
        {ZSTD_c_enableLongDistanceMatching, settings.longDistance ? 1 : 0},
        {ZSTD_c_windowLog, static_cast<int>(settings.windowLog)},
        {ZSTD_c_nbWorkers, 0},
    };
    for (const auto& [parameter, value] : parameters)
        Set(cctx.get(), parameter, value);
    // Settings left at 0 keep what the level gives.
    const std::pair<ZSTD_cParameter, int> chosen[] = {
        {ZSTD_c_strategy, settings.strategy},
        {ZSTD_c_hashLog, static_cast<int>(settings.hashLog)},
        {ZSTD_c_chainLog, static_cast<int>(settings.chainLog)},
        {ZSTD_c_searchLog, static_cast<int>(settings.searchLog)},
        {ZSTD_c_ldmMinMatch, static_cast<int>(settings.ldmMinMatch)},
    };
    for (const auto& [parameter, value] : chosen) {
        if (value != 0)
            Set(cctx.get(), parameter, value);
    }
    // libzstd keeps only a reference to the prefix, so its bytes must stay alive and unchanged
    // until the frame is made. It serves one frame, which suffices as each context makes one.
    if (!settings.prefix.empty() &&
        ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.get(), settings.prefix.data(), settings.prefix.size())))
        throw CreateError{QVPATCH_E_INTERNAL};
    return cctx;
}

// Takes a result that ZSTD_isError has already accepted; a plain size would come out as an
// internal error.
int CreateCode(size_t result)
{
    return ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation ? QVPATCH_E_NO_MEMORY : QVPATCH_E_INTERNAL;
}

const uint8_t kNone = 0;

// The largest block libzstd stores without looking for matches (it needs 7 bytes for any).
constexpr uint64_t kStoredBlockMax = 16;

// An empty span may hold a null pointer; this gives libzstd a real address to go with the size of
// 0, and the byte there is not read.
const uint8_t* Bytes(std::span<const uint8_t> data)
{
    return data.empty() ? &kNone : data.data();
}

} // namespace

std::vector<uint8_t> Compress(std::span<const uint8_t> data, const CompressSettings& settings)
{
    const CCtxPtr cctx = NewEncoder(settings);
    // The bound is the worst case for one-pass compression, so incompressible data still fits; the
    // frame is cut to its real length afterwards.
    std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
    const size_t size = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), Bytes(data), data.size());
    if (ZSTD_isError(size))
        throw CreateError{CreateCode(size)};
    frame.resize(size);
    return frame;
}

// An empty result for non-empty data means that the sequences do not account for every byte and
// must not be used.
std::vector<ZSTD_Sequence> Sequences(std::span<const uint8_t> data, const CompressSettings& settings)
{
    const CCtxPtr cctx = NewEncoder(settings);
    // The block splitter hands its blocks' sequences over twice, and then past the room given.
    Set(cctx.get(), ZSTD_c_useBlockSplitter, ZSTD_ps_disable);
    // Room for the most sequences there could be, left uncleared: a few of its pages are used.
    const size_t bound = ZSTD_sequenceBound(data.size());
    const std::unique_ptr<ZSTD_Sequence[]> room(new ZSTD_Sequence[bound]);
    const size_t count = ZSTD_generateSequences(cctx.get(), room.get(), bound, Bytes(data), data.size());
    if (ZSTD_isError(count))
        throw CreateError{CreateCode(count)};
    std::vector<ZSTD_Sequence> sequences(room.get(), room.get() + count);
    uint64_t covered = 0;
    // Both lengths are 32-bit, so one is widened first to keep their sum from wrapping.
    for (const ZSTD_Sequence& s : sequences)
        covered += uint64_t{s.litLength} + s.matchLength;
    // A last block of a few bytes is stored as it is, without sequences: it becomes literals.
    if (covered < data.size() && data.size() - covered <= kStoredBlockMax) {
        // With 100 bytes of data and 93 covered, this adds 7 literals. Offset 0 with match length
        // 0 also marks a block's end, which CompressSequences relies on. A gap of 17 or more is
        // not filled, and the list is cleared below.
        sequences.push_back({0, static_cast<unsigned>(data.size() - covered), 0, 0});
        covered = data.size();
    }
    if (covered != data.size())
        sequences.clear();
    return sequences;
}

std::vector<uint8_t> CompressSequences(std::span<const ZSTD_Sequence> sequences, std::span<const uint8_t> data,
                                       const CompressSettings& settings)
{
    const CCtxPtr cctx = NewEncoder(settings);
    Set(cctx.get(), ZSTD_c_blockDelimiters, ZSTD_sf_explicitBlockDelimiters);
    // libzstd's own check does not count a raw prefix as reachable; the caller checks instead.
    Set(cctx.get(), ZSTD_c_validateSequences, 0);
    // Set after NewEncoder to replace the level's own minimum, so that the list may hold matches
    // as short as the format allows.
    Set(cctx.get(), ZSTD_c_minMatch, ZSTD_MINMATCH_MIN);
    std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
    const size_t size = ZSTD_compressSequences(cctx.get(), frame.data(), frame.size(), sequences.data(),
                                               sequences.size(), Bytes(data), data.size());
    if (ZSTD_isError(size))
        throw CreateError{CreateCode(size)};
    frame.resize(size);
    return frame;
}

// The smallest window that holds size bytes, up to limit: 1024 gives 10, 1025 gives 11, and
// 5000000 with a limit of 18 gives 18. A limit under the library's minimum still yields that
// minimum.
unsigned WindowLogFor(uint64_t size, unsigned limit)
{
    unsigned windowLog = ZSTD_WINDOWLOG_MIN;
    while (windowLog < limit && (1ull << windowLog) < size)
        ++windowLog;
    return windowLog;
}

Failure ZstdFailure(size_t result, const char* windowLimit)
{
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_dstSize_tooSmall:
        return {QVPATCH_E_NEW_SIZE, "Payload produces more bytes than the new file size", ZSTD_getErrorName(result)};
    case ZSTD_error_checksum_wrong:
        return {QVPATCH_E_CORRUPT, "Payload content checksum does not match", ZSTD_getErrorName(result)};
    case ZSTD_error_frameParameter_windowTooLarge:
        return {QVPATCH_E_LIMIT, Printf("Payload frame window exceeds %s bytes", windowLimit),
                ZSTD_getErrorName(result)};
    case ZSTD_error_memory_allocation:
        return {QVPATCH_E_NO_MEMORY, "Out of memory while decoding the payload", ZSTD_getErrorName(result)};
    default:
        return {QVPATCH_E_CORRUPT, "Payload does not decode", ZSTD_getErrorName(result)};
    }
}

bool ReadFrameHeader(const uint8_t* data, size_t size, ZSTD_frameHeader& header, Failure& failure)
{
    header = {};
    const size_t r = ZSTD_getFrameHeader(&header, data, size);
    // A positive r is the number of bytes needed for a whole header, so a truncated one is refused
    // too. A skippable frame parses with r at 0 and is caught by its type.
    if (ZSTD_isError(r) || r != 0 || header.frameType != ZSTD_frame) {
        failure = {QVPATCH_E_CORRUPT, "Payload is not a zstd frame",
                   ZSTD_isError(r) ? ZSTD_getErrorName(r) : "frame header incomplete or skippable"};
        return false;
    }
    return true;
}

// Returns null exactly when failure has been filled in; on success failure is left as it was.
DCtxPtr NewDecoder(unsigned windowLogMax, Failure& failure)
{
    DCtxPtr dctx(ZSTD_createDCtx());
    if (!dctx) {
        failure = {QVPATCH_E_NO_MEMORY, "Out of memory", "no decoder"};
        return dctx;
    }
    // Streaming decoding refuses a frame with a larger window, and ZstdFailure turns that error
    // into QVPATCH_E_LIMIT. A log of 23 admits windows up to 8 MiB.
    const size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(windowLogMax));
    if (ZSTD_isError(r)) {
        failure = {QVPATCH_E_INTERNAL, "Decoder set-up failed", ZSTD_getErrorName(r)};
        dctx.reset();
    }
    return dctx;
}

} // namespace QVPatchEngine

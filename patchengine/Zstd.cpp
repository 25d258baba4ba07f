#include "Zstd.h"

#include <zstd_errors.h>

#include <utility>

namespace QVPatchEngine {

std::vector<uint8_t> Compress(std::span<const uint8_t> data, const CompressSettings& settings)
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
    for (const auto& [parameter, value] : parameters) {
        if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), parameter, value)))
            throw CreateError{QVPATCH_E_INTERNAL};
    }
    // Settings left at 0 keep what the level gives.
    const std::pair<ZSTD_cParameter, unsigned> chosen[] = {
        {ZSTD_c_chainLog, settings.chainLog},
        {ZSTD_c_searchLog, settings.searchLog},
        {ZSTD_c_ldmMinMatch, settings.ldmMinMatch},
    };
    for (const auto& [parameter, value] : chosen) {
        if (value != 0 && ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), parameter, static_cast<int>(value))))
            throw CreateError{QVPATCH_E_INTERNAL};
    }
    if (!settings.prefix.empty() &&
        ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.get(), settings.prefix.data(), settings.prefix.size())))
        throw CreateError{QVPATCH_E_INTERNAL};
    static const uint8_t none = 0;
    std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
    const size_t size = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), data.empty() ? &none : data.data(),
                                       data.size());
    if (ZSTD_isError(size))
        throw CreateError{ZSTD_getErrorCode(size) == ZSTD_error_memory_allocation ? QVPATCH_E_NO_MEMORY
                                                                                   : QVPATCH_E_INTERNAL};
    frame.resize(size);
    return frame;
}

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
    if (ZSTD_isError(r) || r != 0 || header.frameType != ZSTD_frame) {
        failure = {QVPATCH_E_CORRUPT, "Payload is not a zstd frame",
                   ZSTD_isError(r) ? ZSTD_getErrorName(r) : "frame header incomplete or skippable"};
        return false;
    }
    return true;
}

DCtxPtr NewDecoder(unsigned windowLogMax, Failure& failure)
{
    DCtxPtr dctx(ZSTD_createDCtx());
    if (!dctx) {
        failure = {QVPATCH_E_NO_MEMORY, "Out of memory", "no decoder"};
        return dctx;
    }
    const size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(windowLogMax));
    if (ZSTD_isError(r)) {
        failure = {QVPATCH_E_INTERNAL, "Decoder set-up failed", ZSTD_getErrorName(r)};
        dctx.reset();
    }
    return dctx;
}

} // namespace QVPatchEngine

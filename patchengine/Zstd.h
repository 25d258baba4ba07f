// The engine's use of libzstd: handles, one-shot compression with the settings each method
// picks, frame header checks and the failures that zstd's errors become.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader
#include "Format.h"

#include "core/base/Handle.h"

#include <zstd.h>

#include <cstdint>
#include <span>
#include <vector>

namespace QVPatchEngine {

using DCtxPtr = QVCore::Handle<ZSTD_DCtx, ZSTD_freeDCtx>;
using CCtxPtr = QVCore::Handle<ZSTD_CCtx, ZSTD_freeCCtx>;

// Thrown while a patch is made; the exported call returns its code.
struct CreateError {
    int32_t code;
};

struct CompressSettings {
    int level = QVPATCH_DEFAULT_LEVEL;
    unsigned windowLog = ZSTD_WINDOWLOG_MIN;
    unsigned chainLog = 0;     // 0: the level's own
    unsigned searchLog = 0;    // 0: the level's own
    unsigned ldmMinMatch = 0;  // 0: zstd's own
    int strategy = 0;          // 0: the level's own (a ZSTD_strategy otherwise)
    unsigned hashLog = 0;      // 0: the level's own
    bool longDistance = false;
    bool checksum = false;
    std::span<const uint8_t> prefix; // raw prefix the frame may match into
};

// One frame of data, with its content size in the header.
std::vector<uint8_t> Compress(std::span<const uint8_t> data, const CompressSettings& settings);

// The matches and literals that compressing data would code, one block after another, each block
// closed by a sequence with neither offset nor match; offsets are plain distances back from the
// match into prefix and data. A last block too short for libzstd to code comes back as literals;
// empty when libzstd does not account for exactly data's bytes.
std::vector<ZSTD_Sequence> Sequences(std::span<const uint8_t> data, const CompressSettings& settings);

// One frame of data coded from sequences laid out as Sequences gives them, which the caller has
// checked: libzstd takes them as they are.
std::vector<uint8_t> CompressSequences(std::span<const ZSTD_Sequence> sequences, std::span<const uint8_t> data,
                                       const CompressSettings& settings);

// The smallest window log, within zstd's range and at most limit, that spans size bytes.
unsigned WindowLogFor(uint64_t size, unsigned limit);

// What a zstd decoding error means to a caller; windowLimit names the largest window allowed.
Failure ZstdFailure(size_t result, const char* windowLimit);

// Reads the header of the frame at data; false (with failure set) unless it is a whole zstd
// frame header.
bool ReadFrameHeader(const uint8_t* data, size_t size, ZSTD_frameHeader& header, Failure& failure);

// A new decoder with the given window limit (log2 of bytes).
DCtxPtr NewDecoder(unsigned windowLogMax, Failure& failure);

} // namespace QVPatchEngine

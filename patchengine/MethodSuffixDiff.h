// Method 2: approximate matches of the new bytes in the old ones, found over a suffix array of
// the old bytes, coded as three zstd frames: the control instructions, the byte-wise
// differences of the matched runs (mostly zeros) and the extra bytes found nowhere.
#pragma once

#include "Zstd.h"

#include <span>
#include <vector>

namespace QVPatchEngine {

// The payload header: XXH3-64 of the new bytes, then the sizes of the three frames that follow.
constexpr size_t kSuffixDiffHeaderBytes = 32;

// Rebuilds the new bytes from the old ones and the payload, writing them in order into the new
// stream; every instruction is checked against both files before a byte is touched.
bool ApplySuffixDiff(const EntryStreams& e, Failure& failure);

struct SuffixDiffPayload {
    std::vector<uint8_t> bytes;
    uint64_t extraBytes = 0; // new bytes that matched nothing in the old ones
};

SuffixDiffPayload CreateSuffixDiffPayload(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes,
                                          int level);

// The payload of the given streams, as they stand (the writer's last step; fuzz targets use it
// to hand the reader streams of their own).
std::vector<uint8_t> EncodeSuffixDiffPayload(uint64_t newDigest, std::span<const uint8_t> control,
                                             std::span<const uint8_t> difference, std::span<const uint8_t> extra,
                                             int level);

} // namespace QVPatchEngine

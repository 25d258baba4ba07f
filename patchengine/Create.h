// Making a one-entry patch file with the method asked for, or the one that the choice below
// expects to be smaller.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace QVPatchEngine {

// method: QVPATCH_METHOD_AUTO, QVPATCH_METHOD_ZSTD_PREFIX or QVPATCH_METHOD_SUFFIX_DIFF.
std::vector<uint8_t> CreatePatchFile(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes, int level,
                                     uint32_t method);

} // namespace QVPatchEngine

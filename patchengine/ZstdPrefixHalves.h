// Method 1 for large pairs: the new bytes coded in two halves at once, as one frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace QVPatchEngine {

// From this size of old and new bytes on, the default level codes a pair in halves.
constexpr size_t kHalvesFrom = 4 * 1024 * 1024;

// The method 1 payload of a pair at the default level, made in halves and checked by decoding it;
// nothing when libzstd's matches do not add up, so that the caller codes the pair in one pass.
std::optional<std::vector<uint8_t>> CreateZstdPrefixInHalves(std::span<const uint8_t> oldBytes,
                                                             std::span<const uint8_t> newBytes,
                                                             unsigned windowLogMax);

} // namespace QVPatchEngine

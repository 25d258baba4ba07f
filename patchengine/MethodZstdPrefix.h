// Method 1: the payload is one zstd frame of the new bytes, compressed with the old bytes as raw
// prefix (what `zstd --patch-from=OLD NEW` writes).
#pragma once

#include "Zstd.h"

#include <span>
#include <vector>

namespace QVPatchEngine {

// Decodes the payload into the new stream; decoder is kept for the channel's next entry.
bool ApplyZstdPrefix(DCtxPtr& decoder, const EntryStreams& e, Failure& failure);

std::vector<uint8_t> CreateZstdPrefixPayload(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes,
                                             int level);

} // namespace QVPatchEngine

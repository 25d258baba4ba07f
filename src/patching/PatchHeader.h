// What a patch's header announces, read before the engine is asked: for a budget of memory only.
// The engine checks every field when it applies the patch, and allocates what it announces.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace fileSynchronization::detail {

struct AnnouncedSizes {
    uint64_t oldSize = 0;
    uint64_t newSize = 0;
};

// The old and new sizes of a one-entry QVPATCH1 patch (docs/patch-format.md); nothing for any
// other bytes.
std::optional<AnnouncedSizes> ReadAnnouncedSizes(const std::vector<uint8_t>& patch) noexcept;

} // namespace fileSynchronization::detail

#include "patching/PatchHeader.h"

#include <cstring>

namespace fileSynchronization::detail {

namespace {

uint64_t Read64(const uint8_t* at) noexcept
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

} // namespace

std::optional<AnnouncedSizes> ReadAnnouncedSizes(const std::vector<uint8_t>& patch) noexcept
{
    // Magic, entry count 1, then the entry's old size at 16 and new size at 24.
    constexpr size_t kFirstEntryEnd = 32;
    if (patch.size() < kFirstEntryEnd || std::memcmp(patch.data(), "QVPATCH1", 8) != 0 || patch[8] != 1 ||
        patch[9] != 0 || patch[10] != 0 || patch[11] != 0)
        return std::nullopt;
    return AnnouncedSizes{Read64(patch.data() + 16), Read64(patch.data() + 24)};
}

} // namespace fileSynchronization::detail

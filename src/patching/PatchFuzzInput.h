#pragma once
// What the patch fuzz targets read of a patch before they run it.

#include <cstdint>
#include <cstring>
#include <vector>

namespace fileSynchronization::fuzzing {

// A few bytes may rightly declare a part of up to 2 GiB, which the result is allocated for; past
// this a run would only measure the fuzzer's memory limit.
constexpr uint64_t kLargestNewSize = 64ull << 20;

// The new size that a one-entry patch header names (0 for a shorter patch).
inline uint64_t DeclaredNewSize(const std::vector<uint8_t>& patch)
{
    uint64_t size = 0;
    if (patch.size() >= 32)
        std::memcpy(&size, patch.data() + 24, sizeof(size));
    return size;
}

} // namespace fileSynchronization::fuzzing

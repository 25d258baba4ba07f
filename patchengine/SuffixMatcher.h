// Method 2's matching: the new bytes as runs of approximate matches in the old bytes (coded as
// byte-wise differences) and runs of bytes found nowhere (extra), over a suffix array of the
// old bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace QVPatchEngine {

struct SuffixDiffStreams {
    std::vector<uint8_t> control;    // instructions, coded as SuffixDiffCoding.h says
    std::vector<uint8_t> difference; // the difference runs, one after the other
    std::vector<uint8_t> extra;      // the extra runs, one after the other
};

SuffixDiffStreams MatchAgainstOld(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes);

} // namespace QVPatchEngine

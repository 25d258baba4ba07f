// Method 2's stream coding, shared by the writer and the reader.
//
// The control stream is a sequence of instructions, each three LEB128 varints: the seek (a
// signed move of the old position, zigzag-coded), the length of a difference run, and the
// length of an extra run. A difference run adds its bytes to the old bytes at the old
// position; an extra run is copied as it stands.
//
// Within a difference run, byte i of the new file is old[i] + d[i] + Carry(d[i-1], old[i-1])
// (mod 256). The carry undoes what an address that moved by a small amount does to the byte
// above its lowest one: an increase that wraps the low byte (old + d >= 256) carries one up,
// a decrease that does not wrap it (a "negative" d, 0x80 and above, with old + d < 256)
// borrows one. Without it every such field costs a second, near-random, non-zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QVPatchEngine {

// The largest coded length of one instruction: three varints of at most ten bytes.
constexpr uint64_t kMaxInstructionBytes = 30;
// Frames of method 2 may have windows of at most 2^23 bytes, so that an apply holds at most
// three such windows however large the files are. The writer uses 2^18: the difference stream
// codes as small with it (its repeats are near: within 0.25 % of 2^21 on every real pair, most
// a little smaller), and an apply, which must touch each window as fresh memory, is the faster.
constexpr unsigned kSuffixDiffWindowLog = 23;
constexpr unsigned kSuffixDiffWriteWindowLog = 18;

inline int Carry(uint8_t previousDiff, uint8_t previousOld)
{
    return ((previousOld + previousDiff) >> 8) - (previousDiff >> 7);
}

inline void PutVarint(std::vector<uint8_t>& out, uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

inline uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

} // namespace QVPatchEngine

#include "producer/ContentChunks.h"

#include <array>
#include <cstring>

namespace Producer::detail {

namespace {

// Small chunks, so that small parts (a few hundred bytes) still have several.
constexpr size_t kMinChunk = 16;
constexpr size_t kMaxChunk = 1024;
// Six bits of the rolling hash: a boundary every 64 bytes on average past the minimum.
constexpr uint64_t kBoundaryMask = 0x3Full << 58;

constexpr uint64_t Mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

// One random-looking value per byte value, fixed so that signatures never depend on the run.
constexpr std::array<uint64_t, 256> MakeGear()
{
    std::array<uint64_t, 256> gear{};
    for (size_t i = 0; i < gear.size(); ++i)
        gear[i] = Mix(0x9E3779B97F4A7C15ull * (i + 1));
    return gear;
}

constexpr std::array<uint64_t, 256> kGear = MakeGear();

// A 64-bit name of a chunk's bytes; a clash only blurs an estimate.
uint64_t HashBytes(const uint8_t* data, size_t size)
{
    uint64_t h = 0x243F6A8885A308D3ull ^ size;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        h = Mix(h ^ word) + 0x9E3779B97F4A7C15ull;
    }
    uint64_t tail = 0;
    for (size_t shift = 0; i < size; ++i, shift += 8)
        tail |= static_cast<uint64_t>(data[i]) << shift;
    return Mix(h ^ tail);
}

} // namespace

std::vector<Chunk> ChunkContent(const uint8_t* data, size_t size)
{
    std::vector<Chunk> chunks;
    chunks.reserve(size / 64 + 1);
    size_t start = 0;
    uint64_t rolling = 0;
    for (size_t i = 0; i < size; ++i) {
        // Each byte shifts out after 64 steps, so the hash depends on the last 64 bytes only.
        rolling = (rolling << 1) + kGear[data[i]];
        const size_t length = i + 1 - start;
        if ((length >= kMinChunk && (rolling & kBoundaryMask) == 0) || length >= kMaxChunk) {
            chunks.push_back({HashBytes(data + start, length), static_cast<uint32_t>(length)});
            start = i + 1;
        }
    }
    if (start < size)
        chunks.push_back({HashBytes(data + start, size - start), static_cast<uint32_t>(size - start)});
    return chunks;
}

} // namespace Producer::detail

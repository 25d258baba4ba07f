// Content-defined chunks, the cheap similarity signature by which the delta writer finds where
// the content of a new part was before: boundaries fall where a rolling hash of the last bytes
// hits a pattern, so an insertion or a deletion moves only the chunks around it, and two parts
// share a chunk wherever they share a run of content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Producer::detail {

struct Chunk {
    uint64_t hash;
    uint32_t size;
};

// The chunks of data in order (about 80 bytes each, 16 to 1024); their sizes add up to size.
std::vector<Chunk> ChunkContent(const uint8_t* data, size_t size);

} // namespace Producer::detail

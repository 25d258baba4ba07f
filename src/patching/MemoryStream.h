// The memory streams that the buffer patcher serves to the patch engine through its callbacks.
#pragma once

#include <cstdint>
#include <functional>

namespace fileSynchronization::detail {

struct MemoryStream {
    uint8_t* data = nullptr;
    uint64_t position = 0;
    uint64_t length = 0;
    bool writable = false;
};

// What a stream callback needs: the stream's bytes, its position and its length.
struct BufferView {
    uint8_t* data;
    uint64_t* position;
    uint64_t length;
    bool writable;
};

// The callback context: gives the view of one stream.
using BufferAccessor = std::function<BufferView()>;

inline BufferAccessor MakeAccessor(MemoryStream& stream)
{
    return [&stream] { return BufferView{stream.data, &stream.position, stream.length, stream.writable}; };
}

// Non-zero result of a request that the stream refuses.
inline constexpr int32_t kStreamRefused = 1;

// A request that would pass the end of the stream is refused whole: nothing is copied, the
// position stays, 0 is stored as transferred. So is a write to a read-only stream.
int32_t ReadStream(void* context, void* buffer, uint32_t count, uint32_t* transferred);
int32_t WriteStream(void* context, const void* buffer, uint32_t count, uint32_t* transferred);
// Sets the position (the origin argument is not used); an offset past the end is refused.
int32_t SeekStream(void* context, uint64_t offset, uint32_t origin, uint64_t* position);

} // namespace fileSynchronization::detail

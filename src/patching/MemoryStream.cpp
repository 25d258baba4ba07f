/*
 * Serves read, write and seek requests on a buffer in memory. Each callback fetches a fresh view
 * through the accessor in its context, checks the request, and moves the shared position through
 * the view's pointer.
 */
#include "patching/MemoryStream.h"

#include <cstring>

namespace fileSynchronization::detail {

namespace {
// The position is checked first so that the subtraction cannot wrap. With length 8 and position 5,
// a count of 3 fits and 4 does not. A null buffer is accepted only for a count of 0.
bool Fits(const BufferView& view, uint32_t count)
{
    return *view.position <= view.length && count <= view.length - *view.position && (count == 0 || view.data);
}
}

int32_t ReadStream(void* context, void* buffer, uint32_t count, uint32_t* transferred)
{
    if (transferred)
        *transferred = 0;
    if (!context || (count > 0 && !buffer))
        return kStreamRefused;
    const BufferView view = (*static_cast<BufferAccessor*>(context))();
    if (!Fits(view, count))
        return kStreamRefused;
    if (count > 0)
        std::memcpy(buffer, view.data + *view.position, count);
    *view.position += count;
    if (transferred)
        *transferred = count;
    return 0;
}

int32_t WriteStream(void* context, const void* buffer, uint32_t count, uint32_t* transferred)
{
    if (transferred)
        *transferred = 0;
    if (!context || (count > 0 && !buffer))
        return kStreamRefused;
    const BufferView view = (*static_cast<BufferAccessor*>(context))();
    if (!view.writable || !Fits(view, count))
        return kStreamRefused;
    if (count > 0)
        std::memcpy(view.data + *view.position, buffer, count);
    *view.position += count;
    if (transferred)
        *transferred = count;
    return 0;
}

int32_t SeekStream(void* context, uint64_t offset, uint32_t, uint64_t* position)
{
    if (!context)
        return kStreamRefused;
    const BufferView view = (*static_cast<BufferAccessor*>(context))();
    // An offset equal to the length is allowed; only empty requests fit there.
    if (offset > view.length)
        return kStreamRefused;
    *view.position = offset;
    if (position)
        *position = offset;
    return 0;
}

} // namespace fileSynchronization::detail

/*
 * Zeroes memory through explicit_bzero, which the compiler may not optimise away.
 */
#include "core/base/Handle.h"

#include <cstring>

namespace QVCore {

void SecureZero(void* data, size_t size) noexcept
{
    if (data && size)
        explicit_bzero(data, size);
}

} // namespace QVCore

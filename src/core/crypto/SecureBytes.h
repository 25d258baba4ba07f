// Byte vectors for key material: storage is zeroed before it goes back to the heap, including
// the old block when the vector grows.
#pragma once

#include "core/base/Handle.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace QVCore::Security::Cryptography {

template <typename T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <typename U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept
    {
        SecureZero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    friend bool operator==(const ZeroingAllocator&, const ZeroingAllocator<U>&) noexcept
    {
        return true;
    }
};

using CSecureBytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

} // namespace QVCore::Security::Cryptography

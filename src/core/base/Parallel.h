// A bounded pool for work that splits into independent pieces (parts to inflate, hash or encode).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace QVCore {

// The cores that this process may run on (its affinity mask), at least one.
size_t CoreCount() noexcept;

// Runs work(0) .. work(count - 1) on at most `workers` threads, the caller's among them, each
// piece once. What a piece raises is kept in its slot and stops nothing else. A thread that
// cannot be started leaves its share to the others.
std::vector<std::exception_ptr> RunOnCores(size_t count, size_t workers, const std::function<void(size_t)>& work);

// Gives the memory that the allocator holds free (on every thread's heap) back to the system:
// after work whose buffers were made and freed on worker threads, whose heaps would otherwise
// each keep their share.
void ReturnFreedMemory() noexcept;

} // namespace QVCore

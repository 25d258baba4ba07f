/*
 * Spreads numbered pieces of work over a short-lived set of threads that draw indices from one
 * shared counter, so faster threads take more pieces.
 */
#include "core/base/Parallel.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace QVCore {

size_t CoreCount() noexcept
{
    // The cores this process may run on (taskset, cgroups' cpusets), not the machine's: more
    // threads than those only take turns.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return std::max(1, CPU_COUNT(&allowed));
    // Reached when the mask cannot be read; hardware_concurrency may return 0, hence the floor of
    // one.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::exception_ptr> RunOnCores(size_t count, size_t workers, const std::function<void(size_t)>& work)
{
    std::vector<std::exception_ptr> errors(count);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                // Each index goes to one thread, so the slots need no lock.
                errors[i] = std::current_exception();
            }
        }
    };
    {
        // Leaving this block joins the threads, so errors is complete before it is returned.
        std::vector<std::jthread> pool;
        for (size_t t = 1; t < std::min(workers, count); ++t) {
            try {
                pool.emplace_back(worker);
            } catch (const std::system_error&) {
                break;
            }
        }
        worker();
    }
    return errors;
}

void ReturnFreedMemory() noexcept
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace QVCore

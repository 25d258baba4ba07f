#include "core/base/Parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace QVCore {

size_t CoreCount() noexcept
{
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
                errors[i] = std::current_exception();
            }
        }
    };
    {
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

} // namespace QVCore

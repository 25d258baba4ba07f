#include "core/base/Parallel.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

// Every piece runs once whatever the pool size, and a failing piece keeps its own error while
// the others still run.
TEST(RunOnCores, RunsEveryPieceOnceAndKeepsEachFailureInItsSlot)
{
    for (const size_t workers : {0u, 1u, 3u, 64u}) {
        SCOPED_TRACE(workers);
        std::vector<std::atomic<int>> runs(500);
        std::mutex lock;
        std::set<std::thread::id> threads;
        const auto errors = QVCore::RunOnCores(runs.size(), workers, [&](size_t i) {
            ++runs[i];
            {
                std::lock_guard<std::mutex> hold(lock);
                threads.insert(std::this_thread::get_id());
            }
            if (i % 7 == 3)
                throw std::runtime_error(std::to_string(i));
        });
        ASSERT_EQ(errors.size(), runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].load(), 1) << i;
            if (i % 7 == 3) {
                ASSERT_TRUE(errors[i]) << i;
                try {
                    std::rethrow_exception(errors[i]);
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(e.what(), std::to_string(i));
                }
            } else {
                EXPECT_FALSE(errors[i]) << i;
            }
        }
        EXPECT_LE(threads.size(), std::max<size_t>(workers, 1));
    }
    EXPECT_TRUE(QVCore::RunOnCores(0, 4, [](size_t) { FAIL(); }).empty());
}

// A process limited to some cores (taskset, a cpuset) counts those, not the machine's.
TEST(CoreCount, CountsTheCoresThisProcessMayRunOn)
{
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(QVCore::CoreCount(), static_cast<size_t>(CPU_COUNT(&before)));
    int first = 0;
    while (!CPU_ISSET(first, &before))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // On a thread of its own, so that the test's own affinity stays as it was.
    size_t counted = 0;
    std::thread([&] {
        if (sched_setaffinity(0, sizeof one, &one) == 0)
            counted = QVCore::CoreCount();
    }).join();
    EXPECT_EQ(counted, 1u);
}

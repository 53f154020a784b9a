// The parallel loop hands every index to exactly one call, whatever the thread count.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel.h"

using namespace fieldmend;

TEST(ParallelForTest, EveryIndexOnceForAnyThreadCountAndSize) {
    for (const int threads : {1, 2, 3, 7, 16})
        for (const std::size_t count : {0u, 1u, 5u, 1000u}) {
            set_thread_count(threads);
            std::vector<std::atomic<int>> seen(count);
            parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) ++seen[i];
            });
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], 1) << threads << " threads, index " << i;
        }
    set_thread_count(0);
}

TEST(ParallelForTest, AnExceptionReachesTheCallerAfterEveryThreadEnded) {
    set_thread_count(4);
    std::atomic<int> done{0};
    EXPECT_THROW(parallel_for(8, 1,
                              [&](std::size_t b, std::size_t) {
                                  if (b == 0) throw std::runtime_error("part 0");
                                  ++done;
                              }),
                 std::runtime_error);
    EXPECT_EQ(done, 3);
    set_thread_count(0);
}

// The kept worker: each job runs once, after the one before it has ended, on one thread made once
// and not the caller's; wait() returns with the job's effects visible; the destructor waits too.
TEST(BackgroundWorkerTest, JobsInOrderOnOneKeptThread) {
    std::vector<int> done;
    std::set<std::thread::id> threads;
    {
        BackgroundWorker worker;
        for (int j = 0; j < 50; ++j) {
            worker.start([&, j] {
                std::this_thread::sleep_for(std::chrono::microseconds(j % 3 * 200));
                threads.insert(std::this_thread::get_id());
                done.push_back(j);
            });
            if (j == 10) {
                worker.wait();
                EXPECT_EQ(done.size(), 11u);
            }
        }
    }
    ASSERT_EQ(done.size(), 50u);
    for (int j = 0; j < 50; ++j) EXPECT_EQ(done[static_cast<std::size_t>(j)], j);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

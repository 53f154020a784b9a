// The parallel loop hands every index to exactly one call, whatever the thread count.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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

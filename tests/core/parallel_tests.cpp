// The parallel loop hands every index to exactly one call, whatever the thread count.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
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

// Loops back to back, each of a different size: the kept threads pick each one up without a lock,
// and a thread left out of one loop (fewer ranges than threads) must not take the next for it.
TEST(ParallelForTest, BackToBackLoopsOfChangingSizesGiveEveryIndexOnce) {
    set_thread_count(16);
    std::vector<std::atomic<int>> seen(40);
    for (int loop = 0; loop < 5000; ++loop) {
        const std::size_t count = 1 + static_cast<std::size_t>(loop * 7 % 23) % 17;
        for (std::size_t i = 0; i < count; ++i) seen[i] = 0;
        parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) ++seen[i];
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], 1) << "loop " << loop << ", index " << i;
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
    EXPECT_EQ(done, 7);  // every other range ran
    set_thread_count(0);
}

// The ranges are cut from the size of the loop alone: the same list at any thread count, covering
// [0, count) in order, each of at least `grain` indices (or the whole of a shorter loop).
TEST(ParallelForTest, TheSameRangesAtAnyThreadCount) {
    const struct {
        std::size_t count, grain;
    } cases[] = {{0, 1}, {1, 1}, {1, 64}, {10, 3}, {7919, 1}, {7919, 100}, {100003, 16384}, {1000000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " indices, grain " << c.grain);
        std::vector<std::pair<std::size_t, std::size_t>> first;
        for (const int threads : {1, 2, 3, 7, 15}) {
            set_thread_count(threads);
            std::vector<std::pair<std::size_t, std::size_t>> ranges(loop_parts(c.count, c.grain));
            std::atomic<int> calls{0};
            parallel_for_parts(c.count, c.grain, [&](std::size_t p, std::size_t b, std::size_t e) {
                ranges.at(p) = {b, e};
                ++calls;
            });
            ASSERT_EQ(calls, static_cast<int>(ranges.size())) << threads << " threads";
            if (threads == 1) {
                first = ranges;
                std::size_t at = 0;
                for (const auto& r : ranges) {
                    EXPECT_EQ(r.first, at);
                    EXPECT_GE(r.second - r.first, std::min(c.grain, c.count));
                    at = r.second;
                }
                EXPECT_EQ(at, c.count);
                EXPECT_LE(ranges.size(), loop_part_limit);
            }
            EXPECT_EQ(ranges, first) << threads << " threads";
        }
    }
    set_thread_count(0);
}

// A sum whose rounding depends on the order of its terms (magnitudes 1e-3 to 1e16, both signs):
// the same bits at 1, 2, 3, 7 and 15 threads, equal to the ranges summed one by one in order.
TEST(ParallelForTest, ASumHasTheSameBitsAtAnyThreadCount) {
    std::vector<double> x(100003);
    std::uint64_t state = 12345;
    for (double& v : x) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const int exponent = static_cast<int>(state >> 59) - 3;  // -3 .. 28
        v = ((state >> 20) & 1 ? 1.0 : -1.0) *
            std::ldexp(1.0 + static_cast<double>(state >> 40) / 16777216.0, static_cast<int>(exponent * 1.9));
    }
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7919}, x.size()})
        for (const std::size_t grain : {std::size_t{1}, std::size_t{97}}) {
            SCOPED_TRACE(testing::Message() << count << " terms, grain " << grain);
            const auto part = [&](std::size_t b, std::size_t e) {
                double s = 0;
                for (std::size_t i = b; i < e; ++i) s += x[i];
                return s;
            };
            // By hand: the ranges of the rule in loop_parts, summed in order.
            const std::size_t parts = loop_parts(count, grain);
            double expected = 0;
            for (std::size_t p = 0; p < parts; ++p) expected += part(count * p / parts, count * (p + 1) / parts);
            if (count == x.size()) {
                ASSERT_NE(expected, part(0, count)) << "the terms' sum must depend on their order";
            }
            for (const int threads : {1, 2, 3, 7, 15}) {
                set_thread_count(threads);
                const double sum = parallel_sum(count, grain, part);
                EXPECT_EQ(std::memcmp(&sum, &expected, sizeof sum), 0) << threads << " threads: " << sum;
            }
        }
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

// Growing a buffer with its pages made first keeps what it held and adds zeros, at any thread
// count, from a buffer that fits in its capacity to one that moves and passes the size where
// the pages are made on the threads.
TEST(ResizeOnThreadsTest, KeepsTheValuesAndAddsZeros) {
    const std::size_t big = (std::size_t{48} << 20) / sizeof(double) + 123;
    for (const int threads : {1, 4}) {
        set_thread_count(threads);
        for (const auto& [first, then] : {std::pair<std::size_t, std::size_t>{10, 20}, {1000, big}, {big, big + 7}}) {
            std::vector<double> v(first);
            for (std::size_t i = 0; i < first; ++i) v[i] = static_cast<double>(i) + 0.5;
            resize_on_threads(v, then);
            ASSERT_EQ(v.size(), then);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < then; ++i) wrong += v[i] != (i < first ? static_cast<double>(i) + 0.5 : 0.0);
            EXPECT_EQ(wrong, 0u) << "threads " << threads << ", " << first << " -> " << then;
        }
        // Making the pages of memory already written leaves it as it was.
        std::vector<double> held(big, 2.5);
        fault_in_pages(held.data(), held.size() * sizeof(double));
        EXPECT_EQ(std::count(held.begin(), held.end(), 2.5), static_cast<std::ptrdiff_t>(big));
    }
    set_thread_count(0);
}

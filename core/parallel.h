#pragma once
// Work spread over the cores: a loop over independent parts, each handled by exactly
// one thread and cut the same way for any number of threads, so that results never depend on it.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace fieldmend {

// Threads the loops use: what set_thread_count gave, else the FIELDMEND_NTHREADS
// environment variable, else SLURM_CPUS_PER_TASK, else the CPUs the process may use (its affinity); found once.
int thread_count();
// n <= 0 goes back to the default.
void set_thread_count(int n);

// The ranges a loop hands out: [count * p / parts, count * (p + 1) / parts) for p in [0, parts),
// parts = count / grain within [1, loop_part_limit], 0 for an empty loop. They depend on count and
// grain alone, never on the threads: a sum made per range and combined in range order has the
// same bits at any thread count. Many more ranges than threads, each taken by the next free
// thread, so that a thread the system holds back delays only the range in its hand.
constexpr std::size_t loop_part_limit = 256;
std::size_t loop_parts(std::size_t count, std::size_t grain);

// Calls body(begin, end) once for each range of loop_parts(count, grain) (at least `grain`
// indices each, but for a loop of fewer), on up to thread_count() threads; returns when all are
// done. An exception in a body is thrown again here, after every thread has ended. A loop
// inside a body runs on that body's thread, range by range as ever.
void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

// As parallel_for, with the range's number: body(part, begin, end), part in [0, loop_parts(count, grain)).
void parallel_for_parts(std::size_t count, std::size_t grain,
                        const std::function<void(std::size_t, std::size_t, std::size_t)>& body);

// The sum of part(begin, end) over the ranges, added in range order: the same bits at any thread count.
double parallel_sum(std::size_t count, std::size_t grain, const std::function<double(std::size_t, std::size_t)>& part);

// Calls body(i) for every i in [0, count), each exactly once, on up to thread_count() threads
// that take the next index as they become free: for parts of uneven cost, or a machine shared
// with other work. The same rules for exceptions and loops inside.
void parallel_for_each(std::size_t count, const std::function<void(std::size_t)>& body);

// Has the system make the pages of [data, data + bytes) on the threads, a range each, before a
// large buffer is first written on one thread (a vector's zeroing), which would fault them in
// one at a time. Small buffers, and systems without the call, are left as they are.
void fault_in_pages(void* data, std::size_t bytes);

// v.resize(n), with the pages of the values it adds made on the threads first.
template <typename T> void resize_on_threads(std::vector<T>& v, std::size_t n) {
    if (n > v.size()) {
        v.reserve(n);
        fault_in_pages(v.data() + v.size(), (n - v.size()) * sizeof(T));
    }
    v.resize(n);
}

// One thread kept for jobs handed over one at a time, each while the caller goes on (a stream's
// volume read or written while the next is worked on): made at the first job and kept, as the
// loops keep theirs, rather than made afresh for each. A job must not throw.
class BackgroundWorker {
public:
    BackgroundWorker() = default;
    ~BackgroundWorker();  // waits for the job in hand, then ends the thread
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // Waits for the previous job, then hands this one to the thread. When no thread can be had
    // (none left to the process, or a process forked from the one that made it), runs it here.
    void start(std::function<void()> job);
    // Returns once the job started last has ended.
    void wait();

private:
    void work();
    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::thread thread_;
    pid_t owner_ = 0;
    std::function<void()> job_;
    bool pending_ = false, stop_ = false;
};

}  // namespace fieldmend

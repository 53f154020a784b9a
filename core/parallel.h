#pragma once
// Work spread over the cores: a loop over independent parts, each handled by exactly
// one thread, so that results never depend on the number of threads.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace fieldmend {

// Threads the loops use: what set_thread_count gave, else the FIELDMEND_NTHREADS
// environment variable, else SLURM_CPUS_PER_TASK, else the CPUs the process may use (its affinity); found once.
int thread_count();
// n <= 0 goes back to the default.
void set_thread_count(int n);

// Calls body(begin, end) on contiguous ranges covering [0, count), at least `grain`
// indices each, on up to thread_count() threads; returns when all are done. An
// exception in a body is thrown again here, after every thread has ended. A loop inside
// a body runs on that body's thread.
void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

// Calls body(i) for every i in [0, count), each exactly once, on up to thread_count() threads
// that take the next index as they become free: for parts of uneven cost, or a machine shared
// with other work. The same rules for exceptions and loops inside.
void parallel_for_each(std::size_t count, const std::function<void(std::size_t)>& body);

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

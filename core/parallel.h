#pragma once
// Work spread over the cores: a loop over independent parts, each handled by exactly
// one thread, so that results never depend on the number of threads.

#include <cstddef>
#include <functional>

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

}  // namespace fieldmend

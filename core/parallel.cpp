#include "core/parallel.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

namespace fieldmend {
namespace {

std::atomic<int> chosen_threads{0};

// Set on the threads of a loop: a loop inside its body runs on that thread alone, so that
// nested loops never multiply the threads.
thread_local bool inside_loop = false;

// The CPUs this process may run on (taskset, a container's cpuset), not all the machine has.
int usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

int find_default_threads() {
    if (const char* env = std::getenv("FIELDMEND_NTHREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0) return static_cast<int>(std::min(n, 1024L));
    }
    // The CPUs this process was given (a batch job's allocation, taskset), not the machine's.
    if (const char* env = std::getenv("SLURM_CPUS_PER_TASK")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0) return static_cast<int>(std::min(n, 1024L));
    }
    return usable_cpus();
}

// Found once: every loop asks, and the system's answer is a file read each time.
int default_threads() {
    static const int n = find_default_threads();
    return n;
}

}  // namespace

int thread_count() {
    const int n = chosen_threads.load();
    return n > 0 ? n : default_threads();
}

void set_thread_count(int n) { chosen_threads.store(n > 0 ? n : 0); }

namespace {

// Threads kept between loops: a correction runs a loop a volume, and threads made afresh for
// each cost their creation and their first touch of every thread_local buffer (pages mapped and
// cleared again) each time. One loop at a time uses them; a loop that finds them busy (a
// writer's thread compressing while the volume is corrected) makes threads of its own.
class Workers {
public:
    // Runs run(p) for p in [0, parts) on this thread and parts - 1 kept ones; false when busy
    // or in a process forked from the one that made them (a child has none of its threads).
    bool run(std::size_t parts, const std::function<void(std::size_t)>& run) {
        if (::getpid() != owner_) return false;
        std::unique_lock<std::mutex> one(busy_, std::try_to_lock);
        if (!one.owns_lock()) return false;
        bool sleeping = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            while (threads_.size() + 1 < parts) {
                const std::size_t index = threads_.size();
                threads_.emplace_back([this, index] { work(index); });
            }
            // The loop goes in the slot its generation's parity names: a thread still reading the
            // one before (it had no part in it) reads the other slot.
            const std::size_t generation = generation_.load(std::memory_order_relaxed) + 1;
            std::atomic_thread_fence(std::memory_order_release);
            Loop& loop = loops_[generation % 2];
            loop.job.store(&run, std::memory_order_relaxed);
            loop.parts.store(parts, std::memory_order_relaxed);
            loop.joining.store(parts - 1, std::memory_order_relaxed);
            next_ = 0;
            active_ = parts - 1;
            generation_.store(generation, std::memory_order_release);
            sleeping = sleepers_ > 0;
        }
        // Threads still spinning from the last loop see the generation without a wake.
        if (sleeping) wake_.notify_all();
        for (std::size_t p = next_++; p < parts; p = next_++) run(p);
        if (!spin_until([this] { return active_.load(std::memory_order_acquire) == 0; })) {
            std::unique_lock<std::mutex> hold(lock_);
            done_.wait(hold, [this] { return active_.load(std::memory_order_acquire) == 0; });
        }
        return true;
    }

    ~Workers() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_.store(true, std::memory_order_release);
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    // Spins a short while for ready(): loops come back to back (a solver's iterations run several
    // each), and a thread that waits for them on a condition pays a system call to sleep and
    // another to be woken each time. Bounded so that an idle pool gives its cores back at once.
    template <typename Ready> static bool spin_until(const Ready& ready) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
        for (int round = 0;; ++round) {
            for (int i = 0; i < 64; ++i) {
                if (ready()) return true;
                pause();
            }
            if (std::chrono::steady_clock::now() >= until) return false;
        }
    }
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    void work(std::size_t index) {
        std::size_t seen = 0;
        for (;;) {
            const auto fresh = [&] {
                return stop_.load(std::memory_order_acquire) || generation_.load(std::memory_order_acquire) != seen;
            };
            if (!spin_until(fresh)) {
                std::unique_lock<std::mutex> hold(lock_);
                ++sleepers_;
                wake_.wait(hold, fresh);
                --sleepers_;
            }
            if (stop_.load(std::memory_order_acquire)) return;
            // The loop is read without the lock: every thread taking it at once made each loop's
            // start wait for them in turn. What was read is the generation's if the generation is
            // still the same after it (its slot is written again only two loops on, after the
            // generation has moved past it); a thread the loop counts on holds it open.
            const std::size_t generation = generation_.load(std::memory_order_acquire);
            const Loop& loop = loops_[generation % 2];
            const std::function<void(std::size_t)>* job = loop.job.load(std::memory_order_relaxed);
            const std::size_t parts = loop.parts.load(std::memory_order_relaxed);
            const std::size_t joining = loop.joining.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (generation_.load(std::memory_order_relaxed) != generation) continue;
            seen = generation;
            if (index >= joining) continue;  // a loop of fewer parts than threads
            for (std::size_t p = next_++; p < parts; p = next_++) (*job)(p);
            if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> hold(lock_);
                done_.notify_one();
            }
        }
    }

    static constexpr int spin_us = 100;
    const pid_t owner_ = ::getpid();
    std::mutex busy_;  // held for the whole of a loop
    std::mutex lock_;  // the job's fields
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    struct Loop {
        std::atomic<const std::function<void(std::size_t)>*> job{nullptr};
        std::atomic<std::size_t> parts{0}, joining{0};  // joining: the kept threads it counts on
    };
    Loop loops_[2];
    std::size_t sleepers_ = 0;
    std::atomic<std::size_t> next_{0}, active_{0}, generation_{0};
    std::atomic<bool> stop_{false};
};

Workers& workers() {
    static Workers kept;
    return kept;
}

// Runs run(p) for p in [0, parts) on parts threads (this one included), each p once; rethrows
// the first exception once all have ended.
void on_threads(std::size_t parts, const std::function<void(std::size_t)>& run_part) {
    std::exception_ptr failure;
    std::mutex failure_lock;
    const std::function<void(std::size_t)> run = [&](std::size_t p) {
        const bool was_inside = inside_loop;
        inside_loop = true;
        try {
            run_part(p);
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
        inside_loop = was_inside;
    };
    if (!workers().run(parts, run)) {
        std::vector<std::thread> made;
        made.reserve(parts - 1);
        for (std::size_t p = 1; p < parts; ++p) made.emplace_back(run, p);
        run(0);
        for (std::thread& t : made) t.join();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::size_t loop_parts(std::size_t count, std::size_t grain) {
    if (count == 0) return 0;
    grain = std::max<std::size_t>(grain, 1);
    return std::clamp<std::size_t>(count / grain, 1, loop_part_limit);
}

void parallel_for_parts(std::size_t count, std::size_t grain,
                        const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
    const std::size_t parts = loop_parts(count, grain);
    if (parts == 0) return;
    // count * p / parts without overflow for any count: parts is at most loop_part_limit.
    const std::size_t whole = count / parts, rest = count % parts;
    const auto start = [&](std::size_t p) { return whole * p + rest * p / parts; };
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(thread_count()), parts);
    if (threads <= 1 || inside_loop) {
        for (std::size_t p = 0; p < parts; ++p) body(p, start(p), start(p + 1));
        return;
    }
    std::atomic<std::size_t> next{0};
    on_threads(threads, [&](std::size_t) {
        for (std::size_t p = next++; p < parts; p = next++) body(p, start(p), start(p + 1));
    });
}

void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body) {
    parallel_for_parts(count, grain, [&](std::size_t, std::size_t begin, std::size_t end) { body(begin, end); });
}

double parallel_sum(std::size_t count, std::size_t grain, const std::function<double(std::size_t, std::size_t)>& part) {
    std::vector<double> partial(loop_parts(count, grain), 0.0);
    parallel_for_parts(count, grain,
                       [&](std::size_t p, std::size_t begin, std::size_t end) { partial[p] = part(begin, end); });
    double sum = 0;
    for (const double p : partial) sum += p;
    return sum;
}

void parallel_for_each(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(thread_count()), count);
    if (threads <= 1 || inside_loop) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    on_threads(threads, [&](std::size_t) {
        for (std::size_t i = next++; i < count; i = next++) body(i);
    });
}

void fault_in_pages(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t least = std::size_t{4} << 20, chunk = std::size_t{1} << 20;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (bytes < least || page_size <= 0 || thread_count() <= 1) return;
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (end <= begin) return;
    const std::size_t span = end - begin, chunks = (span + chunk - 1) / chunk;
    parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
        const std::uintptr_t from = begin + first * chunk, to = std::min<std::uintptr_t>(end, begin + last * chunk);
        // A failure (an older kernel) only leaves the pages to be made as they are written.
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
#else
    (void)data;
    (void)bytes;
#endif
}

BackgroundWorker::~BackgroundWorker() {
    wait();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        if (::getpid() == owner_)
            thread_.join();
        else
            thread_.detach();  // a forked child has no such thread to join
    }
}

void BackgroundWorker::work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stop_ || pending_; });
        if (pending_) {
            std::function<void()> job = std::move(job_);
            hold.unlock();
            job();
            hold.lock();
            pending_ = false;
            done_.notify_all();
            continue;
        }
        return;  // stopped with nothing in hand
    }
}

void BackgroundWorker::start(std::function<void()> job) {
    wait();
    const bool forked = thread_.joinable() && ::getpid() != owner_;
    if (!thread_.joinable() && !forked) {
        try {
            owner_ = ::getpid();
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
        }
    }
    if (!thread_.joinable() || forked) {
        job();  // no thread to be had: the job now
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        job_ = std::move(job);
        pending_ = true;
    }
    wake_.notify_one();
}

void BackgroundWorker::wait() {
    if (thread_.joinable() && ::getpid() != owner_) return;  // a forked child: the job was the parent's
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return !pending_; });
}

}  // namespace fieldmend

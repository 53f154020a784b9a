#pragma once
// One command flow at a time on a worker thread. The worker never touches the
// toolkit: its report lines, progress steps and dialog questions are queued and
// handed over on the main thread by pump(), in the order the flow made them;
// a question blocks the worker until the main thread has its answer.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dialogs.h"
#include "core/reporter.h"

class BackgroundRun {
public:
    struct Step {
        std::string step;
        int done = 0;
        int total = 0;
    };
    // The flow, given the worker's reporter (lines, progress, cancellation) and dialogs.
    using Job = std::function<void(fieldmend::Reporter&, fieldmend::Dialogs&)>;

    BackgroundRun() = default;
    ~BackgroundRun();  // cancels a run still going and waits for it
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    // Starts `job`; its lines go to `lines` and its questions to `dialogs`, both on the main
    // thread, and `wake` (main thread: nothing) is called from the worker after each event.
    // False when a run is going.
    bool start(Job job, fieldmend::Reporter& lines, fieldmend::Dialogs& dialogs, std::function<void()> wake = {});
    bool running() const { return thread_.joinable(); }
    // The run stops at the next point the flow polls; nothing is written after it.
    void cancel() { cancel_ = true; }
    bool cancelRequested() const { return cancel_; }

    // Main thread: hands over what the worker queued; true once when the run has ended (joined).
    bool pump();
    // Every progress step handed over since start, in order.
    const std::vector<Step>& steps() const { return steps_; }

private:
    class WorkerReporter;
    class WorkerDialogs;
    void post(std::function<void()> event);
    // Runs `ask` on the main thread and waits for it.
    void ask(const std::function<void()>& question);

    std::thread thread_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> finished_{false};
    std::function<void()> wake_;
    fieldmend::Reporter* lines_ = nullptr;
    fieldmend::Dialogs* dialogs_ = nullptr;
    std::vector<Step> steps_;
};

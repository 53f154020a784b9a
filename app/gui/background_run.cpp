/*
 * Moves a job's output and questions from its worker thread to the main thread as closures in one
 * queue. WorkerReporter posts a closure and carries on, while WorkerDialogs goes through ask() and
 * blocks until pump() has run it, so the main thread must keep pumping. The mutex guards just the
 * queue; the pointers and wake_ are set before the thread starts.
 */
#include "app/gui/background_run.h"

#include <exception>
#include <future>
#include <new>
#include <optional>

using fieldmend::Dialogs;
using fieldmend::FileRequest;
using fieldmend::Reporter;
using fieldmend::ReportLevel;

class BackgroundRun::WorkerReporter : public Reporter {
public:
    explicit WorkerReporter(BackgroundRun& run) : run_(run) {}
    void report(ReportLevel level, const std::string& text) override {
        // Copies level and text because the closure runs after report() may have returned.
        run_.post([&run = run_, level, text] { run.lines_->report(level, text); });
    }
    void progress(const std::string& step, int done, int total) override {
        run_.post([&run = run_, step, done, total] {
            run.steps_.push_back({step, done, total});
            run.lines_->progress(step, done, total);
        });
    }
    bool cancelled() const override { return run_.cancel_; }
    // The window's words for a failure; they depend on the code alone.
    std::string hint(fieldmend::ErrorCode code) const override { return run_.lines_->hint(code); }

private:
    BackgroundRun& run_;
};

class BackgroundRun::WorkerDialogs : public Dialogs {
public:
    explicit WorkerDialogs(BackgroundRun& run) : run_(run) {}
    std::optional<std::string> choose_file(const FileRequest& request) override {
        std::optional<std::string> chosen;
        // Capturing locals by reference works because ask() returns after the closure has run.
        run_.ask([&] { chosen = run_.dialogs_->choose_file(request); });
        return chosen;
    }
    void show_message(const std::string& text) override {
        run_.ask([&] { run_.dialogs_->show_message(text); });
    }
    void show_alert(const std::string& text) override {
        run_.ask([&] { run_.dialogs_->show_alert(text); });
    }
    bool confirm_replace(const std::string& path) override {
        bool replace = false;
        run_.ask([&] { replace = run_.dialogs_->confirm_replace(path); });
        return replace;
    }

private:
    BackgroundRun& run_;
};

BackgroundRun::~BackgroundRun() {
    if (!running()) return;
    // A plain join could hang, since the worker may be blocked in ask(); pumping answers it.
    // Events still reach lines_ and dialogs_ here, so both must outlive a run in progress.
    cancel();
    while (!pump()) std::this_thread::yield();
}

bool BackgroundRun::start(Job job, Reporter& lines, Dialogs& dialogs, std::function<void()> wake) {
    // Stays true after the job ends, until pump() has joined the thread.
    if (running()) return false;
    lines_ = &lines;
    dialogs_ = &dialogs;
    wake_ = std::move(wake);
    cancel_ = false;
    finished_ = false;
    steps_.clear();
    thread_ = std::thread([this, job = std::move(job)] {
        WorkerReporter reporter(*this);
        WorkerDialogs dialogs(*this);
        // A last resort: the flows refuse what they can foresee in words.
        try {
            job(reporter, dialogs);
        } catch (const std::bad_alloc&) {
            reporter.error("ERROR: out of memory; the inputs need more memory than this machine allows.");
        } catch (const std::exception& e) {
            reporter.error(std::string("ERROR: the run stopped: ") + e.what());
        }
        // Set after the last event and before the empty post, which queues nothing but wakes the
        // main thread; in the other order the final pump could miss the end.
        finished_ = true;
        post({});
    });
    return true;
}

void BackgroundRun::post(std::function<void()> event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event) queue_.push_back(std::move(event));
    }
    if (wake_) wake_();
}

void BackgroundRun::ask(const std::function<void()>& question) {
    std::promise<void> done;
    auto answer = done.get_future();
    post([&] {
        question();
        done.set_value();
    });
    answer.wait();
}

bool BackgroundRun::pump() {
    if (!running()) return false;
    for (;;) {
        // Read before draining: a run that has finished has queued everything it will.
        const bool finished = finished_;
        std::deque<std::function<void()>> events;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taking the whole queue lets the closures run unlocked, so the worker can post
            // meanwhile.
            events.swap(queue_);
        }
        for (auto& event : events) event();
        if (!finished) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) break;
    }
    // The worker may still be inside its last wake_, so wake_ must not wait for the main thread.
    thread_.join();
    return true;
}

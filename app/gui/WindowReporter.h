#pragma once
// The window's reporter: every line goes to the window's message log and to the console, as
// the window always printed them (per-slice and per-file detail lines only when verbose);
// errors and warnings are also kept and shown in one alert box when the command ends, so that
// a failed run is never silent.

#include <functional>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/reporter.h"

class WindowReporter : public fieldmend::Reporter {
public:
    using Sink = std::function<void(fieldmend::ReportLevel, const std::string&)>;
    // Verbose when FIELDMEND_VERBOSE is set to anything but "" or "0".
    WindowReporter();

    void report(fieldmend::ReportLevel level, const std::string& text) override;
    // In the window's terms: its pages and controls, never a command-line option.
    std::string hint(fieldmend::ErrorCode code) const override;
    // Shows the errors and warnings since the last call in one alert, if there were any.
    void showPending(fieldmend::Dialogs& dialogs);
    // The errors and warnings showPending would show.
    const std::vector<std::string>& pendingLines() const { return pending_; }

    // Where the window shows the lines it is given (main thread); detail lines only when verbose.
    void setSink(Sink sink) { sink_ = std::move(sink); }
    void setVerbose(bool verbose) { verbose_ = verbose; }
    bool verbose() const { return verbose_; }

private:
    std::vector<std::string> pending_;
    Sink sink_;
    bool verbose_ = false;
};

#pragma once
// The window's reporter: every line goes to the console, as the window always
// printed them; errors and warnings are also kept and shown in one alert box when
// the command ends, so that a failed run is never silent.

#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/reporter.h"

class WindowReporter : public fieldmend::Reporter {
public:
    void report(fieldmend::ReportLevel level, const std::string& text) override;
    // In the window's terms: its pages and controls, never a command-line option.
    std::string hint(fieldmend::ErrorCode code) const override;
    // Shows the errors and warnings since the last call in one alert, if there were any.
    void showPending(fieldmend::Dialogs& dialogs);
    // The errors and warnings showPending would show.
    const std::vector<std::string>& pendingLines() const { return pending_; }

private:
    std::vector<std::string> pending_;
};

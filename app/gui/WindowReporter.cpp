#include "app/gui/WindowReporter.h"

#include <cstdio>

void WindowReporter::report(fieldmend::ReportLevel level, const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    if (level == fieldmend::ReportLevel::error || level == fieldmend::ReportLevel::warning) pending_.push_back(text);
}

void WindowReporter::showPending(fieldmend::Dialogs& dialogs) {
    if (pending_.empty()) return;
    std::string text;
    for (const std::string& line : pending_) text += (text.empty() ? "" : "\n") + line;
    pending_.clear();
    dialogs.show_alert(text);
}

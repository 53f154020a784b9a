#pragma once
// The one door for what a user reads: every line a flow or routine has for the
// user goes to a Reporter. The CLI prints to the console, the window also shows
// errors and warnings in a message box, tests capture the lines.

#include <string>
#include <vector>

#include "core/error.h"

namespace fieldmend {

enum class ReportLevel {
    detail,   // per-slice and per-file lines: the CLI shows them with --verbose
    info,     // what a run did
    warning,  // something the user should know, the run goes on
    error,    // why a run stopped
};

class Reporter {
public:
    virtual ~Reporter() = default;

    // One message; it may hold several lines.
    virtual void report(ReportLevel level, const std::string& text) = 0;
    // A step of a longer run ("Correcting volume 12 of 31"): done of total units.
    virtual void progress(const std::string& step, int done, int total) {
        (void)step;
        (void)done;
        (void)total;
    }
    // Polled by long runs between volumes: true once the user asked the run to stop.
    virtual bool cancelled() const { return false; }

    void detail(const std::string& text) { report(ReportLevel::detail, text); }
    void info(const std::string& text) { report(ReportLevel::info, text); }
    void warning(const std::string& text) { report(ReportLevel::warning, text); }
    void error(const std::string& text) { report(ReportLevel::error, text); }
    // The error's text, then the front end's hint for its code, if it has one.
    void error(const Error& e) {
        const std::string more = hint(e.code);
        report(ReportLevel::error, more.empty() ? e.message : e.message + " " + more);
    }

    // What the user can do about a failure of this kind, in the front end's own terms (its
    // options, its controls); none by default. Called from the thread that reports.
    virtual std::string hint(ErrorCode code) const {
        (void)code;
        return {};
    }
};

// Drops everything: for callers that only want the result.
class NullReporter : public Reporter {
public:
    void report(ReportLevel, const std::string&) override {}
};

// Keeps every message, in order, for tests and for front ends that show them later.
class CapturingReporter : public Reporter {
public:
    struct Entry {
        ReportLevel level;
        std::string text;
    };
    std::vector<Entry> entries;
    struct Step {
        std::string step;
        int done;
        int total;
    };
    std::vector<Step> steps;

    void report(ReportLevel level, const std::string& text) override { entries.push_back({level, text}); }
    void progress(const std::string& step, int done, int total) override { steps.push_back({step, done, total}); }

    // Every message of the level (all levels when none is given), each followed by a line end.
    std::string text(std::optional<ReportLevel> level = std::nullopt) const;
    bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
};

// The process-wide reporter that drops everything.
Reporter& null_reporter();

}  // namespace fieldmend

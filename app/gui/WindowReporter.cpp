/*
 * Sends each line that passes the detail filter to stdout, then to the sink if one is set; errors
 * and warnings also wait in a list that showPending empties into a single alert. Nothing here
 * locks, so report and showPending belong on one thread. hint touches no member, so a worker
 * thread can call it directly.
 */
#include "app/gui/WindowReporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

WindowReporter::WindowReporter() {
    const char* verbose = std::getenv("FIELDMEND_VERBOSE");
    // The null test must come before the dereference; "00" or "no" turns verbose on, as the
    // comparison is with the exact text "0".
    verbose_ = verbose && *verbose && std::strcmp(verbose, "0") != 0;
}

void WindowReporter::report(fieldmend::ReportLevel level, const std::string& text) {
    if (level == fieldmend::ReportLevel::detail && !verbose_) return;
    std::printf("%s\n", text.c_str());
    // Stdout is usually block-buffered into a pipe or file, so without this a line could show up
    // late.
    std::fflush(stdout);
    if (sink_) sink_(level, text);
    if (level == fieldmend::ReportLevel::error || level == fieldmend::ReportLevel::warning) pending_.push_back(text);
}

void WindowReporter::showPending(fieldmend::Dialogs& dialogs) {
    if (pending_.empty()) return;
    std::string text;
    for (const std::string& line : pending_) text += (text.empty() ? "" : "\n") + line;
    // Emptied before the alert opens, so a line reported while it is up is kept for the next call.
    pending_.clear();
    dialogs.show_alert(text);
}

std::string WindowReporter::hint(fieldmend::ErrorCode code) const {
    using fieldmend::ErrorCode;
    switch (code) {
        case ErrorCode::implausible_displacement:
            return "Choose the field map's units in Options if they are others; the time of acquisition is in "
                   "milliseconds. Turn off 'Check plausibility' in Options to correct all the same.";
        case ErrorCode::readout_time_unit: return "Turn off 'Check plausibility' in Options to use it all the same.";
        case ErrorCode::readout_time_missing: return "Choose 'the time of acquisition' as the readout time in Options.";
        case ErrorCode::calibration_axis: return "Clear 'Use:' on the Correct page to correct for the B0 map alone.";
        case ErrorCode::output_exists: return "Choose another name for the output.";
        case ErrorCode::field_map_coverage:
            return "Check that the field map belongs to this series; turn off 'Check plausibility' in Options to "
                   "correct all the same.";
        case ErrorCode::implausible_calibration:
            return "A table's planes are in tesla. Turn off 'Check plausibility' in Options to correct all the same.";
        case ErrorCode::readout_time_range:
            return "Check the image's sidecar (TotalReadoutTime is in seconds); turn off 'Check plausibility' in "
                   "Options to use it all the same.";
        case ErrorCode::field_units_unknown:
        case ErrorCode::none: break;
    }
    return {};
}

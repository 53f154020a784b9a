#pragma once
// fieldmend-report, the Python program that draws a quality page from a record: where it is,
// and one run of it. Shared by the window's "Save QC report" and fieldmend-cli report.

#include <string>

#include "core/error.h"

namespace fieldmend {

// Beside the running program, in ../share/fieldmend from its folder, else on PATH. Empty when
// none is there; `looked` then lists the folders searched.
std::string find_report_program(std::string& looked);

// Runs `program RECORD --output PAGE` and waits for it: what it said, or a failure carrying it.
// (A Result: X11's headers, which the window includes, define Status as a macro.)
Result<std::string> run_report_program(const std::string& program, const std::string& record, const std::string& page);

}  // namespace fieldmend

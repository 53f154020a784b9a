#pragma once
// The Calibrate command: a field-map series becomes a ".calb" table, or an ECIF
// map when a gradient scheme is named.

#include <string>
#include <vector>

#include "commands/command_context.h"

namespace fieldmend {

struct CalibrateRequest {
    std::string field_map_path;
    std::string scheme_path;        // empty selects the calibration-table form
    double gradient_amplitude = 4;  // G/cm, ECIF form only
};

struct CalibrateResult {
    CommandStatus status = CommandStatus::failed;
    std::vector<std::string> written;  // the files of the table or the ECIF map
};

// Save dialog titled "Save Calibration File"; warnings and "Calibration finished!" as messages.
CalibrateResult run_calibrate_command(const CalibrateRequest& request, const CommandContext& context);

}  // namespace fieldmend

#pragma once
// The Distort command: the forward model of Correct. Reads an undistorted series and the
// fields that Correct would take (a B0 map, optionally a calibration table or an ECIF map with
// its scheme) and writes the series as an echo-planar acquisition with those fields would show
// it: the displacement that Correct undoes and, with Jacobian modulation, its intensity change.

#include <string>
#include <vector>

#include "commands/command_context.h"
#include "correct/correction.h"

namespace fieldmend {

struct DistortRequest {
    std::string input_path;  // the undistorted series
    std::string b0_path;     // tesla, on the series' grid
    bool use_calibration = false;
    std::string calibration_path;     // ".calb" table, or an ECIF map header when it contains ".hdr"
    std::string scheme_path;          // gradient scheme, for an ECIF map
    double acquisition_time_ms = 44;  // time of acquisition of the phase-encode train
    double gradient_amplitude = 4;    // G/cm, scales the scheme
    Modulation modulation = Modulation::none;
};

struct DistortResult {
    CommandStatus status = CommandStatus::failed;
    std::vector<std::string> written;
};

// Save dialog: title "Distorted series", filter "Header Files (*.hdr)\t"; "Distortion finished!" at the end.
DistortResult run_distort_command(const DistortRequest& request, const CommandContext& context);

}  // namespace fieldmend

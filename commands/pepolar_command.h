#pragma once
// The pepolar command: a B0 field map in Hz estimated from images of different phase-encode
// directions or polarities (a reversed-polarity b=0 pair, AP and PA), with its QC.

#include <string>
#include <vector>

#include "commands/command_context.h"

namespace fieldmend {

struct PepolarRequest {
    std::vector<std::string> inputs;      // 3-D or 4-D images; every volume is matched
    std::vector<std::string> pe_dirs;     // none, or one per input over its sidecar's
    std::vector<double> readout_times_s;  // none, or one per input over its sidecar's
    std::string schedule_file;            // the levels; empty: the defaults
    std::string corrected;                // the inputs corrected with the field and averaged
    std::string save_shift;               // the displacement of every input volume, voxels
    std::string coefficients;             // the spline's coefficients with their own affine
    std::string qc;                       // the QC figures, JSON
    bool any_readout_time = false;        // a readout time outside 0.005-0.2 s is used all the same
    bool motion = true;                   // estimate the rigid motion of every volume against the first
};

struct PepolarRunResult {
    CommandStatus status = CommandStatus::failed;
    std::vector<std::string> written;
};

// Save dialog "Field Map in Hz": the field in Hz on the first input's grid with its sidecar.
PepolarRunResult run_pepolar_command(const PepolarRequest& request, const CommandContext& context);

}  // namespace fieldmend

#pragma once
// The pepolar command: a B0 field map in Hz estimated from images of different phase-encode
// directions or polarities (a reversed-polarity b=0 pair, AP and PA), with its QC.

#include <string>
#include <vector>

#include "commands/command_context.h"
#include "core/error.h"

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
    // Each input corrected with the field (its volumes, on the first input's grid), named after it
    // beside the field: FIELD-FOLDER/INPUT_corrected with the field's extension.
    bool corrected_beside_output = false;
    bool motion = true;  // estimate the rigid motion of every volume against the first
};

// What a run takes for input k from its header and sidecar (or the request's values), before
// any voxel is read: for a front end to show ahead of the run.
struct PepolarInputFacts {
    int volumes = 0;
    std::string phase_encoding;  // "j-"
    double readout_time_s = 0;
    std::string pe_origin;       // "given", "sidecar b0_PA.json (PhaseEncodingDirection)", "default j"
    std::string readout_origin;  // "given", "b0_PA.json (TotalReadoutTime)", "the time of acquisition"
};
Result<PepolarInputFacts> pepolar_input_facts(const PepolarRequest& request, std::size_t k);

// The names corrected_beside_output gives the inputs' corrections for a field named `output`.
std::vector<std::string> corrected_beside_names(const std::vector<std::string>& inputs, const std::string& output);

struct PepolarRunResult {
    CommandStatus status = CommandStatus::failed;
    std::vector<std::string> written;
};

// Save dialog "Field Map in Hz": the field in Hz on the first input's grid with its sidecar.
PepolarRunResult run_pepolar_command(const PepolarRequest& request, const CommandContext& context);

}  // namespace fieldmend

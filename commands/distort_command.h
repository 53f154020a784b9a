#pragma once
// The Distort command: the forward model of Correct. Reads an undistorted series and the
// fields that Correct would take (a B0 map, optionally a calibration table or an ECIF map) with
// the acquisition Correct would read (sidecar, phase encoding, readout time, gradients), and
// writes the series as an echo-planar acquisition with those fields would show it: the
// displacement that Correct undoes and, with Jacobian modulation, its intensity change.

#include <string>
#include <vector>

#include "commands/command_context.h"
#include "commands/field_request.h"

namespace fieldmend {

struct DistortRequest : FieldRequest {
    std::string input_path;  // the undistorted series
};

struct DistortResult {
    CommandStatus status = CommandStatus::failed;
    std::vector<std::string> written;
};

// Save dialog: title "Distorted series", filter "Image Files (*.{hdr,nii,nii.gz})\t"; a name without an
// extension takes the input's format; "Distortion finished!" at the end.
DistortResult run_distort_command(const DistortRequest& request, const CommandContext& context);

}  // namespace fieldmend

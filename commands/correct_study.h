#pragma once
// The Correct flow's handling of study data: sidecars, phase-encode direction and
// readout time, field units, a field map on another grid, FSL gradients, the
// plausibility guard and the output's sidecar.

#include <optional>
#include <string>
#include <vector>

#include "commands/correct_command.h"
#include "core/acquisition.h"
#include "core/image.h"
#include "formats/sidecar.h"

namespace fieldmend {

struct StudySettings {
    PhaseEncoding pe;
    std::optional<Sidecar> series_sidecar;
    std::optional<GradientTable> gradients;  // FSL/BIDS gradients, when given or found
    std::string output_extension;            // what a name without an extension gets
    std::string field_units = "T";           // the units the field map was read in
};

// Reads the sidecars and gradients, settles the phase-encode direction and the readout time,
// converts the field map to tesla and brings it onto the series' grid. Every file read is
// added to inputs. An Error, before anything is corrected, for anything that cannot be right.
Result<StudySettings> settle_study_inputs(const CorrectRequest& request, const Image& series, Image& b0,
                                          std::vector<std::string>& inputs, Reporter& reporter);

// The largest displacement over the map against a quarter of the size along the phase-encode axis.
Status check_plausible(const CorrectRequest& request, const StudySettings& settings, const Image& series,
                       const Image& b0);

// Refuses a calibration on an axis other than y (the calibrations' own axis).
Status check_calibration_axis(const CorrectRequest& request, const PhaseEncoding& pe);

// The output's sidecar, beside a NIfTI output or when the series had one: none otherwise.
std::string output_sidecar_name(const std::string& output, const StudySettings& settings);
Status write_corrected_sidecar(const std::string& output, const CorrectRequest& request, const StudySettings& settings);
// What can be checked of that sidecar before the image is written, so that a corrected image
// never stands beside no sidecar for a reason known in advance.
Status check_corrected_sidecar(const CorrectRequest& request, const StudySettings& settings);

}  // namespace fieldmend

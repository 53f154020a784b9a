#pragma once
// The Correct command: read a DTI series and a B0 map, correct it (B0 only,
// with a calibration table, or with an ECIF map and scheme) and save it as doubles.

#include <optional>
#include <string>
#include <vector>

#include "commands/command_context.h"
#include "correct/correction.h"
#include "formats/image_io.h"

namespace fieldmend {

struct CorrectRequest {
    std::string dti_path;
    std::string b0_path;
    bool use_calibration = false;     // the "Use:" check button
    std::string calibration_path;     // ".calb" table, or ECIF map header when it contains ".hdr"
    std::string scheme_path;          // gradient scheme, read for an ECIF map only
    double acquisition_time_ms = 44;  // "Time of acquisition (in milliseconds)"
    double gradient_amplitude = 4;    // G/cm, scales the scheme for an ECIF map

    // Study data (NIfTI, BIDS sidecars, FSL gradients); the defaults keep the seed's run.
    std::string pe_direction;              // i j k i- j- k- (or x y z ...); empty: the sidecar's, else j
    std::optional<double> readout_time_s;  // --readout-time, seconds; replaces acquisition_time_ms
    bool acquisition_time_given = true;    // false: the sidecar's readout time, else acquisition_time_ms
    std::string field_units;               // T, Hz or rad/s; empty: the field map's sidecar, else T
    std::string json_path;                 // the series' sidecar; empty: the one beside the series
    std::string bvec_path, bval_path;      // FSL gradients; empty: those beside a NIfTI series
    double b0_threshold = 50;              // s/mm^2: volumes at or below it get the B0 field only
    bool plausibility_guard = true;        // refuse implausible displacements and times under 1 ms
    NiftiDatatype output_datatype = NiftiDatatype::float32;
    int compression_level = 1;  // a .nii.gz output: 1 (fastest) to 9 (smallest)
    bool sync_outputs = true;   // false: outputs not waited for on disk (scratch data)

    // Physics beyond the seed's correction; every one off by default.
    Modulation modulation = Modulation::none;  // jacobian: intensities times 1 + d(shift)/d(pe)
    std::string save_shift_path;     // when set: the displacement in voxels along PE, one volume a series volume
    std::string save_field_path;     // when set: the total field in Hz, one volume a series volume
    std::string fieldmap_mask_path;  // when set: the B0 map outside this mask is filled from inside it
    double smooth_mm = 0;            // > 0: the B0 map smoothed by a 3-D Gaussian of this sigma (mm)
    bool despike = false;            // the B0 map's spikes replaced by their 3x3x3 median

    // true: read, corrected and written a volume at a time where the run allows (no dumps of
    // the whole series asked for); false: the series held whole. Both give the same files.
    bool stream = true;
};

struct CorrectResult {
    CommandStatus status = CommandStatus::failed;
    std::string dti_image_name;  // image names derived from the two header paths
    std::string b0_image_name;
    std::vector<std::string> written;  // the files of the corrected series (then of --save-shift, --save-field)
};

// The Correct command's save dialog, and the extension its output takes (the series' format).
FileRequest correct_save_request();
std::string correct_output_extension(const CorrectRequest& request);
// "<series stem>_corrected" with the series' extension, in the series' folder's terms.
std::string proposed_corrected_name(const std::string& dti_path);

// Save dialog: title "DTI File", filter "Header Files (*.hdr)\tImage Files (*.{hdr,nii,nii.gz})\t"; "Correction
// finished!" at the end.
CorrectResult run_correct_command(const CorrectRequest& request, const CommandContext& context);

}  // namespace fieldmend

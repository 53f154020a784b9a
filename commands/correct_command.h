#pragma once
// The Correct command: read a DTI series and a B0 map, correct it (B0 only, with a
// calibration table, or with an ECIF map) volume by volume and write it.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_context.h"
#include "commands/field_request.h"
#include "correct/correction.h"
#include "correct/pair_restoration.h"
#include "formats/image_io.h"

namespace fieldmend {

struct CorrectRequest : FieldRequest {
    std::string dti_path;
    NiftiDatatype output_datatype = NiftiDatatype::float32;
    int compression_level = 1;       // a .nii.gz output: 1 (fastest) to 9 (smallest)
    bool sync_outputs = true;        // false: outputs not waited for on disk (scratch data)
    bool nifti_pair_output = false;  // an output named .hdr/.img written as a NIfTI-1 pair; other names refused

    // Physics beyond the original correction; every one off by default.
    std::string save_shift_path;     // when set: the displacement in voxels along PE, one volume a series volume
    std::string save_field_path;     // when set: the total field in Hz, one volume a series volume
    std::string fieldmap_mask_path;  // when set: the B0 map outside this mask is filled from inside it
    double smooth_mm = 0;            // > 0: the B0 map smoothed by a 3-D Gaussian of this sigma (mm)
    bool despike = false;            // the B0 map's spikes replaced by their 3x3x3 median
    // Jacobian modulation multiplies by at most this (long readouts: a cap of 1.5 or so).
    double jacobian_max = std::numeric_limits<double>::infinity();

    // A reversed-polarity pair: the same series acquired with the opposite polarity (volume k of
    // each the same acquisition), its acquisition read as the series' is (its own sidecar beside
    // it, the same readout-time options), its direction from reverse_pe_direction when given.
    enum class Combine {
        lsr,               // per phase-encode column, least squares over both images' interval models
        jacobian_average,  // the mean of the two Jacobian-modulated single corrections
    };
    std::string reverse_path;          // empty: one series
    std::string reverse_pe_direction;  // i j k i- j- k-; empty: its sidecar's, else j
    Combine combine = Combine::lsr;
    double pair_lambda = default_pair_lambda;  // the least squares' Tikhonov weight

    // Quality record (commands/series_qc.h): written as JSON when qc_path is set.
    std::string qc_path;
    // With qc_path empty: the record as "<output stem>_qc.json" beside the chosen output, an older
    // one replaced with the output it described.
    bool qc_beside_output = false;
    std::string qc_reference_path;      // an undistorted image of the object (a field map's magnitude)
    std::string version, command_line;  // the front end's, for the record's provenance
};

struct CorrectResult {
    CommandStatus status = CommandStatus::failed;
    std::string dti_image_name;  // image names derived from the two header paths
    std::string b0_image_name;
    std::vector<std::string> written;  // the files of the corrected series (then of --save-shift, --save-field)
    std::string qc_record;             // the quality record written, when one was
    // What the run settled on, for the front end to say: the phase encoding and readout time every
    // volume shares (none when they differ), where the readout time came from, the field map's units.
    std::optional<PhaseEncoding> encoding;
    std::string readout_origin;
    std::string field_units;
};

// The Correct command's save dialog, and the extension its output takes (the series' format).
FileRequest correct_save_request();
std::string correct_output_extension(const CorrectRequest& request);
// "<series stem>_corrected" with the series' extension, in the series' folder's terms.
std::string proposed_corrected_name(const std::string& dti_path);

// Save dialog: title "Save Corrected DTI File", filter "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t";
// "Correction finished!" at the end.
CorrectResult run_correct_command(const CorrectRequest& request, const CommandContext& context);

}  // namespace fieldmend

#pragma once
// What Correct and Distort read besides the series' voxels: its acquisition (through the one
// reader), the field map in tesla on the series' grid, and the checks that refuse a run that
// cannot be right before any voxel is moved; then the output's sidecar.

#include <optional>
#include <string>
#include <vector>

#include "commands/field_request.h"
#include "core/acquisition.h"
#include "core/image.h"
#include "core/reporter.h"
#include "formats/acquisition_reader.h"
#include "formats/image_io.h"

namespace fieldmend {

struct StudySettings {
    AcquisitionReading acquired;    // every volume's phase encoding, readout time and gradient
    std::string output_extension;   // what a name without an extension gets
    std::string field_units = "T";  // the units the field map was read in
};

// Reads the series' acquisition, converts the field map to tesla and brings it onto the series'
// grid. Every file read is added to inputs. An Error, before anything is corrected, for anything
// that cannot be right.
Result<StudySettings> settle_study_inputs(const FieldRequest& request, const std::string& series_path,
                                          const ImageInfo& series, Image& b0, std::vector<std::string>& inputs,
                                          Reporter& reporter);

// The largest displacement over the map against a quarter of the size along the phase-encode axis.
Status check_plausible(const FieldRequest& request, const StudySettings& settings, const Grid& series, const Image& b0);

// Refuses a calibration for volumes encoded on an axis other than y (the calibrations' own axis).
Status check_calibration_axis(const FieldRequest& request, const Acquisition& acquisition);

// The output's sidecar, when the series had one: none otherwise.
std::string output_sidecar_name(const std::string& output, const StudySettings& settings);
// Without `sync_to_disk` (--no-sync) it is not waited for on disk, as the image is not.
Status write_corrected_sidecar(const std::string& output, const std::string& series_path, const FieldRequest& request,
                               const StudySettings& settings, bool sync_to_disk = true);
// What can be checked of that sidecar before the image is written, so that a corrected image
// never stands beside no sidecar for a reason known in advance.
Status check_corrected_sidecar(const std::string& series_path, const FieldRequest& request,
                               const StudySettings& settings);

}  // namespace fieldmend

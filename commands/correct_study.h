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
#include "correct/volume_fields.h"
#include "formats/acquisition_reader.h"
#include "formats/image_io.h"

namespace fieldmend {

// How much of the series' object a field map on another grid covers.
struct FieldCoverage {
    double fraction = 1;   // of the object's voxels (Otsu's threshold of a b=0 volume) inside the map
    double offset_mm = 0;  // from the object's centre to the map's centre
    std::size_t object_voxels = 0;
};

// Under this share of the series' object covered, the correction is refused while the guard is on.
constexpr double least_field_coverage = 0.95;

struct StudySettings {
    AcquisitionReading acquired;                   // every volume's phase encoding, readout time and gradient
    std::string output_extension;                  // what a name without an extension gets
    std::string field_units = "T";                 // the units the field map was read in
    std::string field_units_source = "default T";  // "given", "sidecar PATH (Units)" or the default
    std::string series_format;                     // the series' file format and name, for fields on other grids
    std::string series_path;
    std::optional<FieldCoverage> coverage;  // a field map on another grid: how much of the object it covers
    std::vector<char> object;               // the series' object grown by object_margin_voxels; empty when it has none
};

// How far past Otsu's edge of the series' object the guard still looks, in voxels.
constexpr int object_margin_voxels = 3;

// A field (any number of volumes) on another grid than the series', both placed in the world,
// resampled onto the series' grid through the two affines: the field's old grid ("nx x ny x nz")
// when it was, nothing when it is already there or either is not placed.
Result<std::optional<std::string>> bring_onto_series_grid(Image& field, const std::string& series_format,
                                                          const Grid& series, const std::string& series_path,
                                                          const std::string& field_path);

// Reads the series' acquisition, converts the field map to tesla and brings it onto the series'
// grid. Every file read is added to inputs. An Error, before anything is corrected, for anything
// that cannot be right.
Result<StudySettings> settle_study_inputs(const FieldRequest& request, const std::string& series_path,
                                          const ImageInfo& series, Image& b0, std::vector<std::string>& inputs,
                                          Reporter& reporter);

// Two voxel-to-world transforms that place a grid alike (to 1e-4 of each entry).
bool same_affine(const Matrix4& a, const Matrix4& b);

// Where the acquisition of the series at series_path comes from, as the request gives it.
AcquisitionSources acquisition_sources(const FieldRequest& request, const std::string& series_path, const Grid& series);

// A field map that leaves part of the series' object uncovered (it would take the map's edge values);
// then each volume's largest displacement inside the series' object (the whole map when it has
// none) against a quarter of its size along its phase-encode axis: the B0 map's, then the volume's
// total (B0 map plus its eddy-current field); the refusal names the part that is implausible and
// the displacement's median, 95th percentile and largest there.
Status check_plausible(const FieldRequest& request, const StudySettings& settings, const Grid& series,
                       const FieldPlan& plan);

// Refuses a calibration for volumes encoded on an axis other than y (the calibrations' own axis).
Status check_calibration_axis(const FieldRequest& request, const Acquisition& acquisition);

// The output's sidecar, when the series had one: none otherwise.
std::string output_sidecar_name(const std::string& output, const StudySettings& settings);
// The text of that sidecar (empty when there is none), settled before the image is written and
// committed with it (WriteOptions::sidecar_path).
Result<std::string> corrected_sidecar_text(const std::string& series_path, const FieldRequest& request,
                                           const StudySettings& settings);

}  // namespace fieldmend

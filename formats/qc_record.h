#pragma once
// The quality record of one corrected series and its JSON file (schema "fieldmend-qc/1"). The
// figures are computed where the correction runs (commands/series_qc.h); this is only their
// shape and their writer. Every key names its unit: _vox, _mm, _hz, _percent, _s.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace fieldmend {

struct QcVolume {
    int index = 0;
    double b_value = 0;  // s/mm^2
    bool b0 = false;     // a volume of the mean b=0 image
    std::string pe_direction;
    std::string eddy_source = "none";  // none, table (its direction), ecif (its gradient weights)
    std::optional<int> table_direction;
    std::optional<std::array<double, 3>> ecif_gradient;
    double eddy_displacement_mean_vox = 0, eddy_displacement_max_vox = 0;  // |eddy part| inside the mask
    double displacement_max_vox = 0;                                       // |total| inside the mask
    double jacobian_min = 1, folded_percent = 0;
    std::size_t non_finite_voxels = 0;  // in the corrected volume
    // Pearson correlation with the mean b=0 inside the mask: as acquired, and corrected.
    std::optional<double> correlation_before, correlation_after;
};

// The B0 map's displacement along one phase encoding inside the object, |d|, and its folds.
struct QcDisplacement {
    std::string pe_direction;
    std::optional<double> median_vox, p95_vox, p99_vox, max_vox;
    std::optional<double> median_mm, p95_mm, p99_mm, max_mm;
    std::optional<double> jacobian_min;
    double folded_percent = 0, nearly_folded_percent = 0;  // Jacobian <= 0, < 0.2
};

// A series restored with its reversed-polarity twin (correct --reverse).
struct QcPair {
    std::string reverse_path, combination;
    QcDisplacement reverse;  // the reversed series' displacement (the series' is the record's own)
    // Pearson correlation inside the object between the two polarities' mean b=0 images: as acquired,
    // and each corrected alone with Jacobian modulation (the field's agreement with both).
    std::optional<double> correlation_before, correlation_after;
};

struct QcCheck {
    std::string name;  // reference_mismatch, folding, field_coverage, plausibility, non_finite, reversed_polarity
    bool flagged = false;
    std::string message;
};

struct QcInput {
    std::string role, path;
    std::optional<std::uintmax_t> bytes;  // filled by the writer
};

struct QcRecord {
    // The series.
    std::string series_path, output_path;
    std::array<int, 4> shape{};
    std::array<double, 3> voxel_size_mm{};
    // The run's assumptions and where each came from.
    std::string pe_direction, pe_direction_source;
    double readout_time_s = 0;
    std::string readout_time_source, field_units, field_units_source;
    // The object: Otsu's threshold of the corrected mean b=0.
    std::vector<int> b0_volumes;
    double mask_threshold = 0;
    std::size_t mask_voxels = 0;
    // The B0 map's displacement for the first b=0 volume's phase encoding.
    QcDisplacement displacement;
    double field_min_hz = 0, field_max_hz = 0;  // over the whole map
    std::optional<double> field_min_hz_in_mask, field_max_hz_in_mask;
    double field_coverage_percent = 0;  // of the object where the map is not 0
    // Over the diffusion-weighted volumes.
    std::optional<double> eddy_displacement_mean_vox, eddy_displacement_max_vox;
    std::optional<double> volume_correlation_before_median, volume_correlation_after_median;
    std::size_t non_finite_voxels = 0;
    // The mean b=0 against an undistorted image of the object (a field map's magnitude).
    std::string reference_path;
    std::optional<double> reference_correlation_before, reference_correlation_after;
    std::vector<QcVolume> volumes;
    std::optional<QcPair> pair;
    std::vector<QcCheck> checks;
    // Provenance.
    std::string version, command_line;
    std::vector<QcInput> inputs;
    std::vector<std::pair<std::string, std::string>> settings;
};

// The record as JSON text (inputs' sizes read from the disk), and written to path atomically.
std::string qc_json_text(const QcRecord& record);
Status write_qc_json(const std::string& path, const QcRecord& record);

}  // namespace fieldmend

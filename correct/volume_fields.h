#pragma once
// Where each volume's total field comes from: the B0 map, plus for a diffusion-weighted
// volume the planes of one calibration-table direction or the ECIF map weighted by its
// gradient. One plan serves the whole-series corrections and the volume-by-volume stream.

#include <array>
#include <vector>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

struct FieldPlan {
    struct Volume {
        enum class Eddy { none, planes, ecif } eddy = Eddy::none;
        int direction = 0;                 // planes: the table's direction (rows direction*nz ..)
        double scale = 1;                  // planes: the direction's field times this (sign, amplitude)
        std::array<double, 3> gradient{};  // ecif: the weights of M0, M1, M2
        PhaseEncoding pe;                  // the volume's axis, sign and readout time
    };
    const Image* b0 = nullptr;  // one volume, tesla
    const CalibrationTable* table = nullptr;
    const Image* ecif = nullptr;  // four volumes M0..M3
    std::array<int, 3> shape{};   // nx, ny, nz
    std::vector<Volume> volumes;  // one a series volume
};

// The original rules: volume 0 the B0 map; volume v >= 1 also table direction v - 1 (none without a table).
Result<FieldPlan> plan_table_fields(const Grid& series, const Image& b0, const CalibrationTable* table);
// Volume v >= 1 also the ECIF map weighted by gradients[v].direction (already scaled).
Result<FieldPlan> plan_ecif_fields(const Grid& series, const Image& b0, const Image& ecif,
                                   const GradientTable& gradients);
// FSL/BIDS gradients: volumes with b above b0_threshold take the table's next direction.
Result<FieldPlan> plan_study_table_fields(const Grid& series, const Image& b0, const CalibrationTable* table,
                                          const GradientTable& gradients, double b0_threshold);
// A table whose directions are known: each diffusion-weighted volume (b above b0_threshold) takes
// the direction whose gradient matches its own up to sign, within tolerance_deg degrees.
struct TableMatch {
    int direction = -1;  // -1: a b=0 volume
    double sign = 1;     // -1 where the volume's gradient is the direction's reversed
    double angle_deg = 0;
};
// An Error names a diffusion-weighted volume without a direction, or one that matches none.
Result<std::vector<TableMatch>> match_table_directions(const GradientTable& gradients, double b0_threshold,
                                                       const std::vector<std::array<double, 3>>& directions,
                                                       double tolerance_deg);
// The matched directions' fields, each times its sign and sqrt(b / b_max), as the ECIF map's.
Result<FieldPlan> plan_matched_table_fields(const Grid& series, const Image& b0, const CalibrationTable& table,
                                            const std::vector<TableMatch>& matches, const GradientTable& gradients);
// ... or the ECIF map weighted by unit direction x amplitude x sqrt(b / b_max); a weighted volume
// without a direction is refused.
Result<FieldPlan> plan_study_ecif_fields(const Grid& series, const Image& b0, const Image& ecif,
                                         const GradientTable& gradients, double amplitude, double b0_threshold);

// Volume v's total field: the B0 map's own voxels when it has no eddy part, else `work`
// (one volume) filled and returned. Slices are spread over the threads; the values do not
// depend on their number.
const double* volume_field(const FieldPlan& plan, int v, double* work);

// Slice z of it alone: the B0 map's slice, or `work` (one slice) filled.
const double* slice_field(const FieldPlan& plan, int v, int z, double* work);

// The table's plane of a volume with planes, in one slice: what slice_field adds to the B0 map at
// voxel (x, y). Linear in x and y, so largest in size at a corner of the slice.
struct SlicePlane {
    double scale = 1, x_slope = 0, y_slope = 0, centre = 0;
    int cx = 0, cy = 0;
    double at(int x, int y) const {
        return scale * ((x_slope * static_cast<double>(x - cx) + y_slope * static_cast<double>(y - cy)) + centre);
    }
};
SlicePlane slice_plane(const FieldPlan& plan, int v, int z);

}  // namespace fieldmend

/*
 * Decides which eddy field each volume of a series adds to the B0 map, and computes the total on
 * request. The plan functions check the table, ECIF map or gradients they are given and record one
 * choice per volume in a FieldPlan. slice_field then evaluates that choice for a slice, and
 * volume_field runs it over all slices in parallel. A plan holds pointers to the B0 map, table and
 * ECIF map, so these must outlive it and stay unchanged while fields are computed. Evaluation does
 * no size checks of its own and relies on those made in planning. For a table with known
 * directions, match_table_directions runs first and its result goes to plan_matched_table_fields.
 */
#include "correct/volume_fields.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

#include "core/parallel.h"
#include "correct/correction.h"

namespace fieldmend {

namespace {

// Common start of the planners: every volume begins with no eddy part, so one that a planner skips
// gets the B0 map alone. The clamp keeps a negative volume count from turning into a huge size_t.
// The planners here leave each volume's pe at its default.
FieldPlan plan_for(const Grid& series, const Image& b0) {
    FieldPlan plan;
    plan.b0 = &b0;
    plan.shape = {series.nx(), series.ny(), series.nz()};
    plan.volumes.assign(static_cast<std::size_t>(std::max(series.volumes(), 0)), FieldPlan::Volume{});
    return plan;
}

}  // namespace

Result<FieldPlan> plan_table_fields(const Grid& series, const Image& b0, const CalibrationTable* table) {
    // The table has one row of four values per slice and direction. A series of 7 volumes and 20
    // slices needs 6 * 20 = 120 rows, or 480 values.
    const std::size_t rows_needed =
        static_cast<std::size_t>(std::max(series.volumes() - 1, 0)) * static_cast<std::size_t>(series.nz());
    if (table && table->size() < 4 * rows_needed)
        return Error(format("ERROR: dti_correction: the calibration table holds %zu values; %zu are needed.",
                            table->size(), 4 * rows_needed));
    FieldPlan plan = plan_for(series, b0);
    plan.table = table;
    if (table)
        for (std::size_t v = 1; v < plan.volumes.size(); ++v) {
            plan.volumes[v].eddy = FieldPlan::Volume::Eddy::planes;
            plan.volumes[v].direction = static_cast<int>(v) - 1;
        }
    return plan;
}

Result<FieldPlan> plan_ecif_fields(const Grid& series, const Image& b0, const Image& ecif,
                                   const GradientTable& gradients) {
    const int nw = series.volumes();
    if (gradients.size() < static_cast<std::size_t>(nw))
        return Error(format("ERROR: dti_correction_ecif: the gradient table holds %zu entries; the series has %d "
                            "volumes.",
                            gradients.size(), nw));
    // A series of one volume never reads the ECIF map, so its size matters only from the second
    // volume on. The gradient table, by contrast, needs an entry for volume 0 too, because it is
    // indexed by volume.
    if (nw > 1 && ecif.voxels.size() < 4 * series.voxels_per_volume())
        return Error(format("ERROR: dti_correction_ecif: the ECIF map holds %zu values; %zu are needed.",
                            ecif.voxels.size(), 4 * series.voxels_per_volume()));
    FieldPlan plan = plan_for(series, b0);
    plan.ecif = &ecif;
    for (std::size_t v = 1; v < plan.volumes.size(); ++v) {
        plan.volumes[v].eddy = FieldPlan::Volume::Eddy::ecif;
        plan.volumes[v].gradient = gradients[v].direction;
    }
    return plan;
}

// Directions are handed out in volume order, and a volume at or below the threshold uses none up.
// With b = 0, 1000, 0, 1000 and a threshold of 50, volumes 1 and 3 take directions 0 and 1.
Result<FieldPlan> plan_study_table_fields(const Grid& series, const Image& b0, const CalibrationTable* table,
                                          const GradientTable& gradients, double b0_threshold) {
    const int nz = series.nz();
    int weighted = 0;
    for (const auto& e : gradients) weighted += e.b_value > b0_threshold;
    // The integer division counts complete directions only: with 20 slices, 170 values make 170 /
    // 80 = 2.
    const std::size_t table_directions = table ? table->size() / (4 * static_cast<std::size_t>(nz)) : 0;
    if (table && table_directions < static_cast<std::size_t>(weighted))
        return Error(format("ERROR: the calibration table holds %zu directions of %d slices; the series has %d "
                            "diffusion-weighted volumes (b > %g)! Ending correction process...",
                            table_directions, nz, weighted, b0_threshold));
    FieldPlan plan = plan_for(series, b0);
    plan.table = table;
    int k = 0;
    // A null table ends the loop at once, which leaves the B0 map alone for every volume; so do
    // volumes past the end of the gradient table.
    for (std::size_t v = 0; table && v < plan.volumes.size() && v < gradients.size(); ++v) {
        if (gradients[v].b_value <= b0_threshold) continue;
        plan.volumes[v].eddy = FieldPlan::Volume::Eddy::planes;
        plan.volumes[v].direction = k++;
    }
    return plan;
}

// Compares by the cosine between gradient and direction. Only the gradient is divided by its
// length, so the directions must come in as unit vectors for the angles to be right. The result
// has one entry per gradient, and those at or below the threshold keep direction -1.
Result<std::vector<TableMatch>> match_table_directions(const GradientTable& gradients, double b0_threshold,
                                                       const std::vector<std::array<double, 3>>& directions,
                                                       double tolerance_deg) {
    std::vector<TableMatch> matches(gradients.size());
    const double pi = std::acos(-1.0);
    for (std::size_t v = 0; v < gradients.size(); ++v) {
        const auto& e = gradients[v];
        if (e.b_value <= b0_threshold) continue;
        const auto& g = e.direction;
        const double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        // Written as a negated comparison so that a NaN length is refused as well.
        if (!(norm > 1e-6))
            return Error(format("ERROR: volume %zu has b = %g s/mm^2 but no gradient direction; a diffusion-weighted "
                                "volume needs one to find its calibration direction!",
                                v + 1, e.b_value));
        double best = 0;
        int which = -1;
        for (std::size_t k = 0; k < directions.size(); ++k) {
            const auto& d = directions[k];
            const double c = (g[0] * d[0] + g[1] * d[1] + g[2] * d[2]) / norm;
            // Comparing sizes lets a reversed direction win, while best keeps the sign. On a tie
            // the earlier direction stays. A cosine of exactly 0 never wins, so which remains -1
            // when all directions are perpendicular or the list is empty.
            if (std::fabs(c) > std::fabs(best)) {
                best = c;
                which = static_cast<int>(k);
            }
        }
        // Rounding can push the cosine just above 1, where acos gives NaN; the tolerance test
        // below would then be false and let the NaN through. The angle lies between 0 and 90
        // degrees.
        const double angle = std::acos(std::min(std::fabs(best), 1.0)) * 180 / pi;
        if (which < 0 || angle > tolerance_deg)
            return Error(format("ERROR: volume %zu (b = %g, gradient %.4f %.4f %.4f in the scanner frame) matches no "
                                "direction of the calibration table within %g degrees (the nearest is %.1f degrees "
                                "off)!",
                                v + 1, e.b_value, g[0] / norm, g[1] / norm, g[2] / norm, tolerance_deg,
                                which < 0 ? 90.0 : angle));
        // Gradient (0, 0, -2) against direction (0, 0, 1) gives a cosine of -1, hence sign -1 and
        // angle 0.
        matches[v] = {which, best < 0 ? -1.0 : 1.0, angle};
    }
    return matches;
}

// Expects matches and gradients indexed by series volume, as match_table_directions returns them.
// Volumes beyond the end of either list keep the B0 map alone.
Result<FieldPlan> plan_matched_table_fields(const Grid& series, const Image& b0, const CalibrationTable& table,
                                            const std::vector<TableMatch>& matches, const GradientTable& gradients) {
    const std::size_t nz = static_cast<std::size_t>(std::max(series.nz(), 1));
    double b_max = 0;
    for (const auto& e : gradients) b_max = std::max(b_max, e.b_value);
    FieldPlan plan = plan_for(series, b0);
    plan.table = &table;
    for (std::size_t v = 0; v < plan.volumes.size() && v < matches.size() && v < gradients.size(); ++v) {
        const TableMatch& m = matches[v];
        if (m.direction < 0) continue;
        // Checked for each direction in use, so unused directions may be absent from the end of
        // the table. Direction 5 with 20 slices needs 4 * 20 * 6 = 480 values; the message counts
        // directions from 1.
        if (table.size() < 4 * nz * (static_cast<std::size_t>(m.direction) + 1))
            return Error(format("ERROR: the calibration table holds %zu values; direction %d needs %zu!", table.size(),
                                m.direction + 1, 4 * nz * (static_cast<std::size_t>(m.direction) + 1)));
        plan.volumes[v].eddy = FieldPlan::Volume::Eddy::planes;
        plan.volumes[v].direction = m.direction;
        // At fixed timing b grows with the square of the gradient amplitude, so the root gives the
        // relative amplitude. The table's field applies in full at b_max; b = 250 against 1000
        // with a reversed gradient gives -0.5.
        plan.volumes[v].scale = m.sign * std::sqrt(gradients[v].b_value / b_max);
    }
    return plan;
}

Result<FieldPlan> plan_study_ecif_fields(const Grid& series, const Image& b0, const Image& ecif,
                                         const GradientTable& gradients, double amplitude, double b0_threshold) {
    const std::size_t voxels = series.voxels_per_volume();
    // The size must be exactly four volumes of the series' grid, whereas plan_ecif_fields also
    // accepts a longer map.
    if (ecif.voxels.size() != 4 * voxels)
        return Error(format("ERROR: the ECIF map holds %zu values; four volumes of %zu are needed!", ecif.voxels.size(),
                            voxels));
    double b_max = 0;
    for (const auto& e : gradients) b_max = std::max(b_max, e.b_value);
    FieldPlan plan = plan_for(series, b0);
    plan.ecif = &ecif;
    for (std::size_t v = 0; v < plan.volumes.size() && v < gradients.size(); ++v) {
        const auto& e = gradients[v];
        const double norm = std::sqrt(e.direction[0] * e.direction[0] + e.direction[1] * e.direction[1] +
                                      e.direction[2] * e.direction[2]);
        // This test has to come before the one on the length, since a b=0 volume may well have a
        // zero direction and must not be refused.
        if (e.b_value <= b0_threshold) continue;
        // A weighted volume without a direction would get the B0 field alone, silently.
        if (!(norm > 0))
            return Error(format("ERROR: volume %zu has b = %g s/mm^2 but no gradient direction; the ECIF map needs "
                                "one for every diffusion-weighted volume!",
                                v + 1, e.b_value));
        // Dividing by the length makes the direction a unit vector within the same factor. With
        // direction (0, 0, 2), amplitude 40 and b = 1000 against a b_max of 4000, the scale is 40
        // * 0.5 / 2 = 10 and the stored gradient (0, 0, 20).
        const double scale = amplitude * std::sqrt(e.b_value / b_max) / norm;
        plan.volumes[v].eddy = FieldPlan::Volume::Eddy::ecif;
        plan.volumes[v].gradient = {e.direction[0] * scale, e.direction[1] * scale, e.direction[2] * scale};
    }
    return plan;
}

// Needs a plan with a table and a volume whose eddy part is planes; neither is checked here.
SlicePlane slice_plane(const FieldPlan& plan, int v, int z) {
    const FieldPlan::Volume& volume = plan.volumes[static_cast<std::size_t>(v)];
    // Rows run slice by slice within a direction. For direction 2, 20 slices and z = 5 the row is
    // 45 and its first value is at index 180.
    const double* c = plan.table->data() + 4 * (static_cast<std::size_t>(volume.direction) * plan.shape[2] + z);
    SlicePlane p;
    p.scale = volume.scale;
    p.x_slope = c[0];
    p.y_slope = c[2];
    // Values 1 and 3 of the row are averaged into one constant, which times scale is the plane's
    // value at (cx, cy).
    p.centre = (c[3] + c[1]) * 0.5;
    // Integer halves: both 64 and 65 voxels give a centre of 32.
    p.cx = plan.shape[0] / 2;
    p.cy = plan.shape[1] / 2;
    return p;
}

// Callers must read through the returned pointer, not through work: without an eddy part it points
// into the B0 map and work is left untouched.
const double* slice_field(const FieldPlan& plan, int v, int z, double* work) {
    const FieldPlan::Volume& volume = plan.volumes[static_cast<std::size_t>(v)];
    const int nx = plan.shape[0], ny = plan.shape[1], nz = plan.shape[2];
    const std::size_t slice = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    const std::size_t offset = slice * static_cast<std::size_t>(z);
    const double* b0 = plan.b0->voxels.data() + offset;
    switch (volume.eddy) {
        case FieldPlan::Volume::Eddy::none: return b0;
        case FieldPlan::Volume::Eddy::planes: {
            // The table's plane for this slice, with the B0 map added in the same pass.
            const SlicePlane plane = slice_plane(plan, v, z);
            std::size_t at = 0;
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x, ++at) work[at] = plane.at(x, y) + b0[at];
            return work;
        }
        case FieldPlan::Volume::Eddy::ecif: {
            const std::size_t voxels = slice * static_cast<std::size_t>(nz);
            const double* m0 = plan.ecif->voxels.data() + offset;
            // The four maps lie one after another, so adding a whole volume reaches the same slice
            // of the next map. For 64 x 64 x 20 voxels that step is 81920 values.
            const double *m1 = m0 + voxels, *m2 = m1 + voxels, *m3 = m2 + voxels;
            const double g1 = volume.gradient[0], g2 = volume.gradient[1], g3 = volume.gradient[2];
            // The fourth map has no gradient weight, so it is added in full whatever the volume's
            // gradient or b value.
            for (std::size_t i = 0; i < slice; ++i)
                work[i] = (((g1 * m0[i] + g2 * m1[i]) + g3 * m2[i]) + m3[i]) + b0[i];
            return work;
        }
    }
    return b0;
}

const double* volume_field(const FieldPlan& plan, int v, double* work) {
    if (plan.volumes[static_cast<std::size_t>(v)].eddy == FieldPlan::Volume::Eddy::none) return plan.b0->voxels.data();
    const std::size_t slice = static_cast<std::size_t>(plan.shape[0]) * static_cast<std::size_t>(plan.shape[1]);
    // Each z writes only its own stretch of work, so the threads need no lock. The pointer
    // slice_field returns can be dropped because the case that leaves work unfilled has already
    // returned above.
    parallel_for(static_cast<std::size_t>(plan.shape[2]), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t z = first; z < last; ++z) slice_field(plan, v, static_cast<int>(z), work + z * slice);
    });
    return work;
}

}  // namespace fieldmend

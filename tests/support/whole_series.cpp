/*
 * Corrects a series in place along its phase-encoding axis and also yields the fields and
 * displacements behind such a correction. The correction routes differ in their size check and in
 * the planner they call, then meet in one helper that stamps the phase encoding on the plan and
 * runs the volume loop. That order matters because the loop is handed no phase encoding of its
 * own. The field-returning routes stop after planning. A separate polynomial resampler works
 * column by column without any plan.
 */
#include "support/whole_series.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "core/constants.h"
#include "correct/resample.h"

namespace fieldmend {

namespace {

// Voxels per volume, or the line that says why the arrays cannot be corrected as their grid says.
Result<std::size_t> checked_volume_size(const char* routine, const Image& series, const Image& b0) {
    const int nx = series.grid.nx(), ny = series.grid.ny(), nz = series.grid.nz(), nw = series.grid.volumes();
    if (nx < 1 || ny < 1 || nz < 1 || nw < 1)
        return Error(format("ERROR: %s: dimensions %d x %d x %d x %d cannot be corrected.", routine, nx, ny, nz, nw));
    // Widening each factor first keeps the product out of int arithmetic, where a large grid could
    // overflow.
    const std::size_t voxels =
        static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * static_cast<std::size_t>(nz);
    // Larger buffers pass here, since the test is only for too few values; check_gradient_count
    // demands exact sizes.
    if (series.voxels.size() < voxels * static_cast<std::size_t>(nw) || b0.voxels.size() < voxels)
        return Error(format("ERROR: %s: the series holds %zu values and the B0 map %zu; %d x %d x %d x %d needs %zu "
                            "and %zu.",
                            routine, series.voxels.size(), b0.voxels.size(), nx, ny, nz, nw,
                            voxels * static_cast<std::size_t>(nw), voxels));
    return voxels;
}

// Stricter than checked_volume_size: both arrays must fill the grid exactly, and there must be one
// gradient per volume, volume 0 included. The dimensions are tested first, so the size comparisons
// run only on positive ones.
Status check_gradient_count(const Image& series, const Image& b0, const GradientTable& gradients) {
    const Grid& g = series.grid;
    if (g.nx() < 1 || g.ny() < 1 || g.nz() < 1 || g.volumes() < 1 || series.voxels.size() != g.voxel_count() ||
        b0.voxels.size() != g.voxels_per_volume())
        return Error(format("ERROR: the series (%zu values) and the B0 map (%zu values) do not fill %d x %d x %d x %d!",
                            series.voxels.size(), b0.voxels.size(), g.nx(), g.ny(), g.nz(), g.volumes()));
    if (gradients.size() != static_cast<std::size_t>(g.volumes()))
        return Error(
            format("ERROR: %zu gradients are given; the series has %d volumes!", gradients.size(), g.volumes()));
    return Status::success();
}

// Takes the planner's result unopened, so callers can pass it straight in; a failed plan is
// returned before the series is touched. The plan is this function's own copy, which it may change
// freely.
Status correct_with(Result<FieldPlan> plan, Image& series, const PhaseEncoding& pe, Modulation modulation,
                    Reporter& reporter) {
    if (!plan) return plan.error();
    set_phase_encoding(*plan, pe);
    return correct_planned(series, *plan, modulation, reporter);
}

}  // namespace

// Builds the Lagrange sum directly, one basis product per node in the window. The nodes must
// ascend and be distinct, since the search stops at the first node not below x and the products
// divide by node differences. No nodes give 0, and one node gives a constant.
double lagrange_interpolate(const double* xs, const double* ys, int n, double x) {
    if (n <= 0) return 0.0;
    if (n == 1) return ys[0];
    if (n == 2) return ((x - xs[1]) * ys[0] - (x - xs[0]) * ys[1]) / (xs[0] - xs[1]);
    int i = 0;
    while (i < n && !(x <= xs[i])) ++i;
    // With nodes 0, 1, 2 and so on, x = 10.3 stops at i = 11 and uses nodes 7 to 14. At x = 0 the
    // window shrinks to nodes 0 to 3, and past the last node it keeps the last four.
    const int lo = std::max(i - 4, 0);
    const int hi = std::min(i + 3, n - 1);
    double sum = 0.0;
    for (int k = lo; k <= hi; ++k) {
        double c = 1.0;
        for (int j = lo; j <= hi; ++j) {
            if (j == k) continue;
            // Multiplying and dividing in turn makes each factor exactly 1 when x equals xs[k],
            // while the other terms pick up a zero factor, so a finite sample on a node comes back
            // unchanged.
            c = c * (x - xs[j]);
            c = c / (xs[k] - xs[j]);
        }
        sum += c * ys[k];
    }
    return sum;
}

void resample_phase_encode(double* image, const double* field, double tacq_seconds, int nx, int ny, int nz) {
    PhaseEncoding pe;
    pe.axis = 1;
    pe.sign = 1;
    pe.readout_time_s = tacq_seconds;
    resample_along(image, field, {nx, ny, nz}, pe);
}

// Leaves the first and last x columns and the first and last y rows as they were, so an image with
// nx of 2 or less is not changed at all.
void resample_phase_encode_plain(double* image, const double* field, double tacq_seconds, int nx, int ny, int nz) {
    const std::size_t length = ny > 0 ? static_cast<std::size_t>(ny) : 0;
    const std::size_t row = nx > 0 ? static_cast<std::size_t>(nx) : 0;
    std::vector<double> nodes(length), values(length), positions(length);
    for (std::size_t j = 0; j < length; ++j) nodes[j] = static_cast<double>(j);
    const double shift_per_tesla = tacq_seconds * gyromagnetic_hz_per_tesla;
    if (nx <= 2) return;
    for (int k = 0; k < nz; ++k) {
        double* img = image + static_cast<std::size_t>(k) * row * length;
        const double* fld = field + static_cast<std::size_t>(k) * row * length;
        for (std::size_t x = 1; x + 1 < row; ++x) {
            // The whole column is copied before any sample is written, because each output may
            // draw on up to eight inputs that would otherwise already be overwritten.
            for (std::size_t j = 0; j < length; ++j) {
                values[j] = img[j * row + x];
                positions[j] = static_cast<double>(j) + shift_per_tesla * fld[j * row + x];
            }
            // Positions before the first row or after the last take that row.
            for (std::size_t j = 1; j + 1 < length; ++j) {
                // For example, row 3 with a shift of -5 lands at -2 and is read at 0, which gives
                // the first row's value instead of an extrapolation.
                const double p = positions[j] < 0.0 ? 0.0 : std::min(positions[j], nodes[length - 1]);
                img[j * row + x] = lagrange_interpolate(nodes.data(), values.data(), ny, p);
            }
        }
    }
}

void ecif_plane_field(double* out, const double* rows, int nx, int ny, int nz) {
    const int cx = nx / 2;
    const int cy = ny / 2;
    std::size_t at = 0;
    for (int z = 0; z < nz; ++z) {
        const double* c = rows + 4 * static_cast<std::size_t>(z);
        // The constant part of the slice's plane: a row of (0, 2, 0, 4) fills the slice with 3.
        const double centre = (c[3] + c[1]) * 0.5;
        for (int y = 0; y < ny; ++y) {
            const double along_y = c[2] * static_cast<double>(y - cy);
            // Offsets count from the integer centre, so nx = 4 runs from -2 to 1. The brackets fix
            // the order of the additions and with it the rounding.
            for (int x = 0; x < nx; ++x) out[at++] = (c[0] * static_cast<double>(x - cx) + along_y) + centre;
        }
    }
}

// Replaces whatever phase encoding the planner left on the volumes.
void set_phase_encoding(FieldPlan& plan, const PhaseEncoding& pe) {
    for (FieldPlan::Volume& v : plan.volumes) v.pe = pe;
}

// A null table leaves the given field as the sole source for the plan. There is no error return,
// so the grid and field must be ones the planner accepts.
FieldPlan plan_for_field(const Grid& series, const Image& field, const PhaseEncoding& pe) {
    FieldPlan plan = plan_table_fields(series, field, nullptr).value();
    set_phase_encoding(plan, pe);
    return plan;
}

Result<Image> planned_fields(const Grid& series, const FieldPlan& plan) {
    try {
        Image fields;
        fields.grid = series;
        const std::size_t voxels = series.voxels_per_volume();
        fields.voxels.assign(voxels * static_cast<std::size_t>(series.volumes()), 0.0);
        for (int v = 0; v < series.volumes(); ++v) {
            // volume_field may build the field in the buffer it is given or return a pointer to
            // other storage; only the second case needs the copy.
            const double* field = volume_field(plan, v, fields.volume(v));
            if (field != fields.volume(v)) std::copy(field, field + voxels, fields.volume(v));
        }
        return fields;
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
}

// Works in place, with one scratch buffer sized from the plan and reused for the volumes in turn.
Status correct_planned(Image& series, const FieldPlan& plan, Modulation modulation, Reporter& reporter) {
    const Grid& g = series.grid;
    std::vector<double> work(plan_work_size(plan));
    for (int v = 0; v < g.volumes(); ++v) {
        // Cancellation is looked at between volumes and not before the first. If it is seen at v =
        // 2, the message names volume 3, volumes 0 and 1 stay corrected and the rest keep their
        // input values.
        if (v > 0 && reporter.cancelled())
            return Error(format("Cancelled before volume %d of %d.", v + 1, g.volumes()));
        report_volume({g.nx(), g.ny(), g.nz()}, v, g.volumes(), reporter);
        correct_volume_in_parts(series.volume(v), work.data(), plan, v, modulation);
    }
    return Status::success();
}

Status dti_correction(Image& series, const Image& b0, const CalibrationTable* table, const PhaseEncoding& pe,
                      Reporter& reporter, Diagnostics& diag, Modulation modulation) {
    const auto checked = checked_volume_size("dti_correction", series, b0);
    if (!checked) return checked.error();
    const int nx = series.grid.nx(), ny = series.grid.ny(), nz = series.grid.nz(), nw = series.grid.volumes();
    auto plan = plan_table_fields(series.grid, b0, table);
    if (!plan) return plan.error();
    // This dump has to come before the correction, which overwrites the same voxels.
    diag.doubles("dti_orig.dat", series.voxels.data(), {nx, ny, nz, nw});
    diag.doubles("dB_base_in_dti_correction.dat", b0.voxels.data(), {nx, ny, nz});
    diag.log(readout_log_line(pe));
    // An error or a cancellation returns here, so dti_corrected.dat is written only for a
    // completed series.
    if (Status done = correct_with(std::move(plan), series, pe, modulation, reporter); !done) return done;
    diag.doubles("dti_corrected.dat", series.voxels.data(), {nx, ny, nz, nw});
    return Status::success();
}

Status dti_correction_ecif(Image& series, const Image& b0, const Image& ecif, const GradientTable& gradients,
                           const PhaseEncoding& pe, Reporter& reporter, Modulation modulation) {
    const auto checked = checked_volume_size("dti_correction_ecif", series, b0);
    if (!checked) return checked.error();
    return correct_with(plan_ecif_fields(series.grid, b0, ecif, gradients), series, pe, modulation, reporter);
}

// The exact size and gradient checks come before planning; the threshold goes to the planner and
// plays no part in the loop.
Status correct_volumes_with_table(Image& series, const Image& b0, const CalibrationTable* table,
                                  const GradientTable& gradients, double b0_threshold, const PhaseEncoding& pe,
                                  Reporter& reporter, Modulation modulation) {
    if (Status s = check_gradient_count(series, b0, gradients); !s) return s;
    return correct_with(plan_study_table_fields(series.grid, b0, table, gradients, b0_threshold), series, pe,
                        modulation, reporter);
}

Status correct_volumes_with_ecif(Image& series, const Image& b0, const Image& ecif, const GradientTable& gradients,
                                 double amplitude, double b0_threshold, const PhaseEncoding& pe, Reporter& reporter,
                                 Modulation modulation) {
    if (Status s = check_gradient_count(series, b0, gradients); !s) return s;
    return correct_with(plan_study_ecif_fields(series.grid, b0, ecif, gradients, amplitude, b0_threshold), series, pe,
                        modulation, reporter);
}

// Plans as dti_correction does but applies nothing: the series supplies just its grid and its
// size, and its voxels stay unread. No phase encoding is needed, as the result is the field
// itself.
Result<Image> correction_fields(const Image& series, const Image& b0, const CalibrationTable* table) {
    const auto checked = checked_volume_size("dti_correction", series, b0);
    if (!checked) return checked.error();
    auto plan = plan_table_fields(series.grid, b0, table);
    if (!plan) return plan.error();
    return planned_fields(series.grid, *plan);
}

// The ECIF counterpart, sharing its check and planner with dti_correction_ecif, so both see the
// same fields.
Result<Image> correction_fields_ecif(const Image& series, const Image& b0, const Image& ecif,
                                     const GradientTable& gradients) {
    const auto checked = checked_volume_size("dti_correction_ecif", series, b0);
    if (!checked) return checked.error();
    auto plan = plan_ecif_fields(series.grid, b0, ecif, gradients);
    if (!plan) return plan.error();
    return planned_fields(series.grid, *plan);
}

Image displacement_of(const Image& fields, const PhaseEncoding& pe) {
    Image out;
    out.grid = fields.grid;
    out.voxels.reserve(fields.voxels.size());
    // The factor carries the phase encoding, so one set of fields can be turned into displacements
    // for several encodings.
    const double per_tesla = pe.shift_per_tesla();
    for (double f : fields.voxels) out.voxels.push_back(per_tesla * f);
    return out;
}

Image field_in_hz(const Image& fields) {
    Image out;
    out.grid = fields.grid;
    out.voxels.reserve(fields.voxels.size());
    for (double f : fields.voxels) out.voxels.push_back(gyromagnetic_hz_per_tesla * f);
    return out;
}

}  // namespace fieldmend

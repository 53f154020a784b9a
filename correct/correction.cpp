#include "correct/correction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <vector>

#include "core/constants.h"
#include "core/parallel.h"
#include "correct/modulation.h"
#include "correct/resample.h"
#include "correct/volume_fields.h"

namespace fieldmend {

namespace {

constexpr double shortest_acquisition_ms = 0.001;
constexpr double fallback_acquisition_ms = 44.864;

// Voxels per volume, or the line that says why the arrays cannot be corrected as their grid says.
Result<std::size_t> checked_volume_size(const char* routine, const Image& series, const Image& b0) {
    const int nx = series.grid.nx(), ny = series.grid.ny(), nz = series.grid.nz(), nw = series.grid.volumes();
    if (nx < 1 || ny < 1 || nz < 1 || nw < 1)
        return Error(format("ERROR: %s: dimensions %d x %d x %d x %d cannot be corrected.", routine, nx, ny, nz, nw));
    const std::size_t voxels =
        static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * static_cast<std::size_t>(nz);
    if (series.voxels.size() < voxels * static_cast<std::size_t>(nw) || b0.voxels.size() < voxels)
        return Error(format("ERROR: %s: the series holds %zu values and the B0 map %zu; %d x %d x %d x %d needs %zu "
                            "and %zu.",
                            routine, series.voxels.size(), b0.voxels.size(), nx, ny, nz, nw,
                            voxels * static_cast<std::size_t>(nw), voxels));
    return voxels;
}

Error no_work_buffer() { return Error("Error: Memory allocation failed. "); }

}  // namespace

void report_volume(const std::array<int, 3>& shape, int v, int volumes, Reporter& reporter) {
    reporter.progress(format("Correcting volume %d of %d", v + 1, volumes), v + 1, volumes);
    for (int k = 0; k < shape[2]; ++k) reporter.detail(format("  kk= %d ", k));
}

void correct_volume(double* volume, const std::array<int, 3>& shape, int v, int volumes, const double* field,
                    const PhaseEncoding& pe, Modulation modulation, Reporter& reporter) {
    report_volume(shape, v, volumes, reporter);
    resample_along(volume, field, shape, pe);
    if (modulation == Modulation::jacobian) modulate_along(volume, field, shape, pe);
}

void correct_volume(Image& series, int v, const double* field, const PhaseEncoding& pe, Modulation modulation,
                    Reporter& reporter) {
    const Grid& g = series.grid;
    correct_volume(series.volume(v), {g.nx(), g.ny(), g.nz()}, v, g.volumes(), field, pe, modulation, reporter);
}

void correct_volume_in_parts(double* values, double* work, const FieldPlan& plan, int v, const PhaseEncoding& pe,
                             Modulation modulation, const VolumePart& before, const VolumePart& after) {
    const int nx = plan.shape[0], ny = plan.shape[1], nz = plan.shape[2];
    const bool by_slice = pe.axis == 0 || pe.axis == 1;
    const std::size_t parts = by_slice ? static_cast<std::size_t>(nz) : 1;
    const std::size_t part =
        static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * static_cast<std::size_t>(by_slice ? 1 : nz);
    const std::array<int, 3> shape{nx, ny, by_slice ? 1 : nz};
    parallel_for_each(parts, [&](std::size_t p) {
        const std::size_t at = p * part;
        double* value = values + at;
        if (before) before(at, part, value, nullptr);
        const double* field =
            by_slice ? slice_field(plan, v, static_cast<int>(p), work + at) : volume_field(plan, v, work);
        resample_along(value, field, shape, pe);
        if (modulation == Modulation::jacobian) modulate_along(value, field, shape, pe);
        if (after) after(at, part, value, field);
    });
}

Status correct_planned(Image& series, const FieldPlan& plan, const PhaseEncoding& pe, Modulation modulation,
                       Reporter& reporter) {
    const Grid& g = series.grid;
    try {
        std::vector<double> work(g.voxels_per_volume());
        for (int v = 0; v < g.volumes(); ++v) {
            if (v > 0 && reporter.cancelled())
                return Error(format("Cancelled before volume %d of %d.", v + 1, g.volumes()));
            report_volume({g.nx(), g.ny(), g.nz()}, v, g.volumes(), reporter);
            correct_volume_in_parts(series.volume(v), work.data(), plan, v, pe, modulation);
        }
    } catch (const std::bad_alloc&) {
        return no_work_buffer();
    }
    return Status::success();
}

std::string readout_log_line(const PhaseEncoding& pe) {
    // The line keeps its own line end: the log appends " \n" after it.
    const double tacq = pe.readout_time_s;
    return format("P.Tacq=%12.4e = %12.4f before 1/1000 \n", tacq, tacq);
}

double acquisition_seconds(double tacq_ms, Reporter& reporter) {
    double t = tacq_ms;
    if (t <= shortest_acquisition_ms) {
        reporter.warning("Warning: Acq time is toooo short.");
        t = fallback_acquisition_ms;
    }
    return t / 1000.0;
}

void ecif_plane_field(double* out, const double* rows, int nx, int ny, int nz) {
    const int cx = nx / 2;
    const int cy = ny / 2;
    std::size_t at = 0;
    for (int z = 0; z < nz; ++z) {
        const double* c = rows + 4 * static_cast<std::size_t>(z);
        const double centre = (c[3] + c[1]) * 0.5;
        for (int y = 0; y < ny; ++y) {
            const double along_y = c[2] * static_cast<double>(y - cy);
            for (int x = 0; x < nx; ++x) out[at++] = (c[0] * static_cast<double>(x - cx) + along_y) + centre;
        }
    }
}

Status dti_correction(Image& series, const Image& b0, const CalibrationTable* table, const PhaseEncoding& pe,
                      Reporter& reporter, Diagnostics& diag, Modulation modulation) {
    const auto checked = checked_volume_size("dti_correction", series, b0);
    if (!checked) return checked.error();
    const int nx = series.grid.nx(), ny = series.grid.ny(), nz = series.grid.nz(), nw = series.grid.volumes();
    auto plan = plan_table_fields(series.grid, b0, table);
    if (!plan) return plan.error();

    diag.doubles("dti_orig.dat", series.voxels.data(), {nx, ny, nz, nw});
    diag.doubles("dB_base_in_dti_correction.dat", b0.voxels.data(), {nx, ny, nz});

    diag.log(readout_log_line(pe));

    if (Status done = correct_planned(series, *plan, pe, modulation, reporter); !done) return done;
    diag.doubles("dti_corrected.dat", series.voxels.data(), {nx, ny, nz, nw});
    return Status::success();
}

Status dti_correction_ecif(Image& series, const Image& b0, const Image& ecif, const GradientTable& gradients,
                           const PhaseEncoding& pe, Reporter& reporter, Modulation modulation) {
    const auto checked = checked_volume_size("dti_correction_ecif", series, b0);
    if (!checked) return checked.error();
    auto plan = plan_ecif_fields(series.grid, b0, ecif, gradients);
    if (!plan) return plan.error();
    return correct_planned(series, *plan, pe, modulation, reporter);
}

Result<Image> correction_fields(const Image& series, const Image& b0, const CalibrationTable* table) {
    const auto checked = checked_volume_size("dti_correction", series, b0);
    if (!checked) return checked.error();
    auto plan = plan_table_fields(series.grid, b0, table);
    if (!plan) return plan.error();
    return planned_fields(series.grid, *plan);
}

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

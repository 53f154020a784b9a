#include "correct/correction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <vector>

#include "core/constants.h"
#include "correct/modulation.h"
#include "correct/resample.h"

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

// Volume v's field for a table (v >= 1): its planes plus the B0 map.
void table_field(double* work, const Image& b0, const CalibrationTable& table, int v, int nx, int ny, int nz,
                 std::size_t voxels) {
    ecif_plane_field(work, table.data() + 4 * static_cast<std::size_t>(v - 1) * nz, nx, ny, nz);
    for (std::size_t i = 0; i < voxels; ++i) work[i] += b0.voxels[i];
}

// Volume v's field for an ECIF map (v >= 1): the gradient-weighted map plus the B0 map.
void ecif_field(double* work, const Image& b0, const Image& ecif, const GradientTable& gradients, int v,
                std::size_t voxels) {
    const double* m0 = ecif.voxels.data();
    const double* m1 = m0 + voxels;
    const double* m2 = m1 + voxels;
    const double* m3 = m2 + voxels;
    const auto& g = gradients[static_cast<std::size_t>(v)].direction;
    const double g1 = g[0], g2 = g[1], g3 = g[2];
    for (std::size_t i = 0; i < voxels; ++i) work[i] = ((g1 * m0[i] + g2 * m1[i]) + g3 * m2[i]) + m3[i];
    for (std::size_t i = 0; i < voxels; ++i) work[i] += b0.voxels[i];
}

Status check_table(const Image& series, const CalibrationTable* table) {
    const std::size_t rows_needed =
        static_cast<std::size_t>(series.grid.volumes() - 1) * static_cast<std::size_t>(series.grid.nz());
    if (table && table->size() < 4 * rows_needed)
        return Error(format("ERROR: dti_correction: the calibration table holds %zu values; %zu are needed.",
                            table->size(), 4 * rows_needed));
    return Status::success();
}

Status check_ecif(const Image& series, const Image& ecif, const GradientTable& gradients, std::size_t voxels) {
    const int nw = series.grid.volumes();
    if (gradients.size() < static_cast<std::size_t>(nw))
        return Error(format("ERROR: dti_correction_ecif: the gradient table holds %zu entries; the series has %d "
                            "volumes.",
                            gradients.size(), nw));
    if (nw > 1 && ecif.voxels.size() < 4 * voxels)
        return Error(format("ERROR: dti_correction_ecif: the ECIF map holds %zu values; %zu are needed.",
                            ecif.voxels.size(), 4 * voxels));
    return Status::success();
}

// An image on the series' grid for one field per volume.
Image fields_like(const Image& series, std::size_t voxels) {
    Image fields;
    fields.grid = series.grid;
    fields.voxels.assign(voxels * static_cast<std::size_t>(series.grid.volumes()), 0.0);
    return fields;
}

}  // namespace

void correct_volume(Image& series, int v, const double* field, const PhaseEncoding& pe, Modulation modulation,
                    Reporter& reporter) {
    const Grid& g = series.grid;
    reporter.progress(format("Correcting volume %d of %d", v + 1, g.volumes()), v + 1, g.volumes());
    for (int k = 0; k < g.nz(); ++k) reporter.detail(format("  kk= %d ", k));
    resample_along(series.volume(v), field, {g.nx(), g.ny(), g.nz()}, pe);
    if (modulation == Modulation::jacobian) modulate_along(series.volume(v), field, {g.nx(), g.ny(), g.nz()}, pe);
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
    const std::size_t voxels = *checked;
    const int nx = series.grid.nx(), ny = series.grid.ny(), nz = series.grid.nz(), nw = series.grid.volumes();
    if (const Status ok = check_table(series, table); !ok) return ok;

    diag.doubles("dti_orig.dat", series.voxels.data(), {nx, ny, nz, nw});
    diag.doubles("dB_base_in_dti_correction.dat", b0.voxels.data(), {nx, ny, nz});

    const double tacq = pe.readout_time_s;
    // The log line keeps its own line end: the log appends " \n" after it.
    diag.log(format("P.Tacq=%12.4e = %12.4f before 1/1000 \n", tacq, tacq));

    try {
        correct_volume(series, 0, b0.voxels.data(), pe, modulation, reporter);
        std::vector<double> work(voxels);
        for (int v = 1; v < nw; ++v) {
            if (reporter.cancelled()) return Error(format("Cancelled before volume %d of %d.", v + 1, nw));
            if (!table) {
                correct_volume(series, v, b0.voxels.data(), pe, modulation, reporter);
                continue;
            }
            table_field(work.data(), b0, *table, v, nx, ny, nz, voxels);
            correct_volume(series, v, work.data(), pe, modulation, reporter);
        }
    } catch (const std::bad_alloc&) {
        return no_work_buffer();
    }

    diag.doubles("dti_corrected.dat", series.voxels.data(), {nx, ny, nz, nw});
    return Status::success();
}

Status dti_correction_ecif(Image& series, const Image& b0, const Image& ecif, const GradientTable& gradients,
                           const PhaseEncoding& pe, Reporter& reporter, Modulation modulation) {
    const auto checked = checked_volume_size("dti_correction_ecif", series, b0);
    if (!checked) return checked.error();
    const std::size_t voxels = *checked;
    const int nw = series.grid.volumes();
    if (const Status ok = check_ecif(series, ecif, gradients, voxels); !ok) return ok;

    try {
        correct_volume(series, 0, b0.voxels.data(), pe, modulation, reporter);
        std::vector<double> work(voxels);
        for (int v = 1; v < nw; ++v) {
            if (reporter.cancelled()) return Error(format("Cancelled before volume %d of %d.", v + 1, nw));
            ecif_field(work.data(), b0, ecif, gradients, v, voxels);
            correct_volume(series, v, work.data(), pe, modulation, reporter);
        }
    } catch (const std::bad_alloc&) {
        return no_work_buffer();
    }
    return Status::success();
}

Result<Image> correction_fields(const Image& series, const Image& b0, const CalibrationTable* table) {
    const auto checked = checked_volume_size("dti_correction", series, b0);
    if (!checked) return checked.error();
    const std::size_t voxels = *checked;
    if (const Status ok = check_table(series, table); !ok) return ok.error();
    try {
        Image fields = fields_like(series, voxels);
        const Grid& g = series.grid;
        for (int v = 0; v < g.volumes(); ++v) {
            if (v == 0 || !table)
                std::copy(b0.voxels.begin(), b0.voxels.begin() + static_cast<std::ptrdiff_t>(voxels), fields.volume(v));
            else
                table_field(fields.volume(v), b0, *table, v, g.nx(), g.ny(), g.nz(), voxels);
        }
        return fields;
    } catch (const std::bad_alloc&) {
        return no_work_buffer();
    }
}

Result<Image> correction_fields_ecif(const Image& series, const Image& b0, const Image& ecif,
                                     const GradientTable& gradients) {
    const auto checked = checked_volume_size("dti_correction_ecif", series, b0);
    if (!checked) return checked.error();
    const std::size_t voxels = *checked;
    if (const Status ok = check_ecif(series, ecif, gradients, voxels); !ok) return ok.error();
    try {
        Image fields = fields_like(series, voxels);
        for (int v = 0; v < series.grid.volumes(); ++v) {
            if (v == 0)
                std::copy(b0.voxels.begin(), b0.voxels.begin() + static_cast<std::ptrdiff_t>(voxels), fields.volume(v));
            else
                ecif_field(fields.volume(v), b0, ecif, gradients, v, voxels);
        }
        return fields;
    } catch (const std::bad_alloc&) {
        return no_work_buffer();
    }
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

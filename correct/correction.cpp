#include "correct/correction.h"

#include <cstddef>
#include <cstdio>
#include <new>

#include "correct/resample.h"
#include "formats/dump.h"

namespace {

constexpr double shortest_acquisition_ms = 0.001;
constexpr double fallback_acquisition_ms = 44.864;

// The acquisition time in seconds, with the fallback for a time that cannot be right.
double acquisition_seconds(const AcquisitionParams& params) {
    double t = params.tacq_ms;
    if (t <= shortest_acquisition_ms) {
        std::printf("Warning: Acq time is toooo short.\n");
        t = fallback_acquisition_ms;
    }
    return t / 1000.0;
}

// Voxels per volume, or 0 (with a line) when the arrays do not hold what params says.
std::size_t checked_volume_size(const char* routine, const Volume& series, const Volume& b0,
                                const AcquisitionParams& p) {
    if (p.nx < 1 || p.ny < 1 || p.nz < 1 || p.w < 1) {
        std::printf("ERROR: %s: dimensions %d x %d x %d x %d cannot be corrected.\n", routine, p.nx, p.ny, p.nz,
                    p.w);
        return 0;
    }
    const std::size_t voxels = static_cast<std::size_t>(p.nx) * static_cast<std::size_t>(p.ny) *
                               static_cast<std::size_t>(p.nz);
    if (series.size() < voxels * static_cast<std::size_t>(p.w) || b0.size() < voxels) {
        std::printf("ERROR: %s: the series holds %zu values and the B0 map %zu; %d x %d x %d x %d needs %zu and %zu.\n",
                    routine, series.size(), b0.size(), p.nx, p.ny, p.nz, p.w, voxels * static_cast<std::size_t>(p.w),
                    voxels);
        return 0;
    }
    return voxels;
}

void report_no_work_buffer() { std::printf("Error: Memory allocation failed. \n"); }

}  // namespace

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

bool dti_correction(Volume& series, const Volume& b0, const CalibrationTable* table, AcquisitionParams params) {
    const std::size_t voxels = checked_volume_size("dti_correction", series, b0, params);
    if (voxels == 0) return false;
    const int nx = params.nx, ny = params.ny, nz = params.nz, nw = params.w;
    const std::size_t rows_needed = static_cast<std::size_t>(nw - 1) * static_cast<std::size_t>(nz);
    if (table && table->size() < 4 * rows_needed) {
        std::printf("ERROR: dti_correction: the calibration table holds %zu values; %zu are needed.\n",
                    table->size(), 4 * rows_needed);
        return false;
    }

    const int series_dims[4] = {nx, ny, nz, nw};
    dump_doubles("dti_orig.dat", series.data(), 4, series_dims);
    dump_doubles("dB_base_in_dti_correction.dat", b0.data(), 3, series_dims);

    const double tacq = acquisition_seconds(params);
    char line[128];
    std::snprintf(line, sizeof line, "P.Tacq=%12.4e = %12.4f before 1/1000 \n", tacq, tacq);
    append_log(line);

    try {
        resample_phase_encode(series.data(), b0.data(), tacq, nx, ny, nz);
        Volume work(voxels);
        for (int v = 1; v < nw; ++v) {
            double* volume = series.data() + static_cast<std::size_t>(v) * voxels;
            if (!table) {
                resample_phase_encode(volume, b0.data(), tacq, nx, ny, nz);
                continue;
            }
            ecif_plane_field(work.data(), table->data() + 4 * static_cast<std::size_t>(v - 1) * nz, nx, ny, nz);
            for (std::size_t i = 0; i < voxels; ++i) work[i] += b0[i];
            resample_phase_encode(volume, work.data(), tacq, nx, ny, nz);
        }
    } catch (const std::bad_alloc&) {
        report_no_work_buffer();
        return false;
    }

    dump_doubles("dti_corrected.dat", series.data(), 4, series_dims);
    return true;
}

bool dti_correction_ecif(Volume& series, const Volume& b0, const Volume& ecif, const GradientScheme& scheme,
                         AcquisitionParams params) {
    const std::size_t voxels = checked_volume_size("dti_correction_ecif", series, b0, params);
    if (voxels == 0) return false;
    const int nx = params.nx, ny = params.ny, nz = params.nz, nw = params.w;
    if (nw - 1 > GradientScheme::capacity) {
        std::printf("ERROR: dti_correction_ecif: %d diffusion-weighted volumes; a scheme holds at most %d.\n",
                    nw - 1, GradientScheme::capacity);
        return false;
    }
    if (nw > 1 && ecif.size() < 4 * voxels) {
        std::printf("ERROR: dti_correction_ecif: the ECIF map holds %zu values; %zu are needed.\n", ecif.size(),
                    4 * voxels);
        return false;
    }

    const double tacq = acquisition_seconds(params);
    try {
        resample_phase_encode(series.data(), b0.data(), tacq, nx, ny, nz);
        Volume work(voxels);
        for (int v = 1; v < nw; ++v) {
            const double* m0 = ecif.data();
            const double* m1 = m0 + voxels;
            const double* m2 = m1 + voxels;
            const double* m3 = m2 + voxels;
            const auto& g = scheme.rows[static_cast<std::size_t>(v - 1)];
            const double g1 = g[0], g2 = g[1], g3 = g[2];
            for (std::size_t i = 0; i < voxels; ++i) work[i] = ((g1 * m0[i] + g2 * m1[i]) + g3 * m2[i]) + m3[i];
            for (std::size_t i = 0; i < voxels; ++i) work[i] += b0[i];
            resample_phase_encode(series.data() + static_cast<std::size_t>(v) * voxels, work.data(), tacq, nx, ny,
                                  nz);
        }
    } catch (const std::bad_alloc&) {
        report_no_work_buffer();
        return false;
    }
    return true;
}

#include "calib/calibration_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "calib/series.h"
#include "fieldmap/edge_detect.h"
#include "formats/dump.h"

namespace {
// Field differences at or below this are background (both maps zero).
constexpr double background_level = 1e-15;
}  // namespace

std::optional<std::vector<double>> fit_direction_slices(const double* field, int nx, int ny, int nz) {
    std::vector<double> mask;
    try {
        mask.resize(static_cast<std::size_t>(std::max(nx, 0)) * std::max(ny, 0) * std::max(nz, 0));
    } catch (const std::bad_alloc&) {
        std::printf("Error: Memory allocation failed. \n");
        return std::nullopt;
    }
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = std::fabs(field[i]) > background_level ? 1.0 : 0.0;
    return edge_detect_1d(field, nx, ny, nz, mask.data());
}

std::optional<CalibrationTable> dti_calibration(Volume& volume, const AcquisitionParams& params) {
    if (!series_fits(volume, params)) return std::nullopt;
    const int nx = params.nx, ny = params.ny, nz = params.nz, w = params.w;
    append_log("Enter dti_calibration.");
    char line[160];
    std::snprintf(line, sizeof line, "dim=[%d,%d,%d,%d], dTE=%12.4e \n", nx, ny, nz, w, params.dte);
    append_log(line);
    const int dims[4] = {nx, ny, nz, std::max(w, 0)};
    dump_doubles("dB_AllDir_rewrite.dat", volume.data(), 4, dims);

    append_log("Before alloc Grad.");
    const int rows = (w - 1) * nz;
    CalibrationTable table;
    bool allocated = false;
    if (w >= 1) {  // w = 0 asks for a negative row count
        try {
            table.assign(4 * static_cast<std::size_t>(rows), 0.0);
            allocated = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!allocated) {
        std::printf("Error: Memory allocation failed. \n");
        return std::nullopt;
    }
    append_log("Before calc Grad.");

    const std::size_t V = voxels_per_volume(params);
    double* data = volume.data();
    for (int k = 1; k < w; ++k) {
        double* field = data + static_cast<std::size_t>(k) * V;
        for (std::size_t i = 0; i < V; ++i) field[i] -= data[i];
        auto slices = fit_direction_slices(field, nx, ny, nz);
        if (!slices) return std::nullopt;
        std::copy(slices->begin(), slices->end(), table.begin() + 4 * static_cast<std::size_t>(k - 1) * nz);
    }
    const int table_dims[2] = {4, rows};
    dump_matrix_text("grad_dti_calib.txt", table.data(), 2, table_dims, dump_replace);
    return table;
}

#include "calib/calibration_table.h"

#include <limits>

#include <algorithm>
#include <cmath>
#include <new>

#include "calib/series.h"
#include "core/parallel.h"
#include "fieldmap/edge_detect.h"

namespace fieldmend {

namespace {
// Field differences at or below this are background (both maps zero).
constexpr double background_level = 1e-15;
}  // namespace

Result<std::vector<double>> fit_direction_slices(const double* field, int nx, int ny, int nz) {
    if (nx > 0 && ny > 0 && nz > 0) {
        // The slices are fitted on their own, on the threads, each with its mask made while the
        // slice is in the cache: no mask of the whole volume for every direction.
        const std::size_t plane = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
        std::vector<double> rows(4 * static_cast<std::size_t>(nz));
        std::vector<char> failed(static_cast<std::size_t>(nz), 0);
        const auto fit_slice = [&](std::size_t s) {
            thread_local std::vector<double> mask;
            mask.resize(plane);
            const double* f = field + s * plane;
            for (std::size_t i = 0; i < plane; ++i) mask[i] = std::fabs(f[i]) > background_level ? 1.0 : 0.0;
            return edge_detect_1d(f, nx, ny, 1, mask.data());
        };
        parallel_for_each(static_cast<std::size_t>(nz), [&](std::size_t s) {
            auto fitted = fit_slice(s);
            if (!fitted)
                failed[s] = 1;
            else
                std::copy(fitted->begin(), fitted->end(), rows.begin() + 4 * static_cast<std::ptrdiff_t>(s));
        });
        // The first slice that failed says why, as the slices fitted in order did.
        for (std::size_t s = 0; s < failed.size(); ++s)
            if (failed[s]) return fit_slice(s).error();
        return rows;
    }
    std::vector<double> mask;
    try {
        mask.resize(static_cast<std::size_t>(std::max(nx, 0)) * std::max(ny, 0) * std::max(nz, 0));
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = std::fabs(field[i]) > background_level ? 1.0 : 0.0;
    return edge_detect_1d(field, nx, ny, nz, mask.data());
}

Result<CalibrationTable> dti_calibration(Image& fieldmaps, Reporter& reporter, Diagnostics& diag) {
    if (Status fits = series_fits(fieldmaps); !fits) return fits.error();
    const std::size_t V = fieldmaps.grid.voxels_per_volume();
    double* data = fieldmaps.voxels.data();
    return dti_calibration(
        fieldmaps.grid, [&](int k) -> Result<double*> { return data + static_cast<std::size_t>(k) * V; }, reporter,
        diag);
}

Result<CalibrationTable> dti_calibration(const Grid& grid, const FieldMapVolumes& volume, Reporter& reporter,
                                         Diagnostics& diag) {
    (void)reporter;  // nothing to tell beyond the result
    if (grid.nx() < 0 || grid.ny() < 0 || grid.nz() < 0)
        return Error(format("Error: dim=[%d,%d,%d,%d] is no grid. ", grid.nx(), grid.ny(), grid.nz(), grid.volumes()));
    const int nx = grid.nx(), ny = grid.ny(), nz = grid.nz(), w = grid.volumes();
    diag.log("Enter dti_calibration.");
    // The echo spacing has no meaning for field maps; the log has always shown it as zero.
    diag.log(format("dim=[%d,%d,%d,%d], dTE=%12.4e \n", nx, ny, nz, w, 0.0));
    // The input as read, a volume at a time as the volumes come; a series of no volume, at once.
    const std::vector<int> sizes{nx, ny, nz, std::max(w, 0)};
    if (w < 1) diag.doubles("dB_AllDir_rewrite.dat", nullptr, sizes);
    diag.log("Before alloc Grad.");
    // In 64 bits: (w - 1) x nz overflows an int for sizes a header may claim.
    const long long wide_rows = (static_cast<long long>(w) - 1) * nz;
    if (wide_rows > std::numeric_limits<int>::max() / 4)
        return Error(
            format("Error: a table of %d directions of %d slices (%lld rows) is too large. ", w - 1, nz, wide_rows));
    const int rows = static_cast<int>(wide_rows);
    CalibrationTable table;
    bool allocated = false;
    if (w >= 1) {  // w = 0 asks for a negative row count
        try {
            table.assign(4 * static_cast<std::size_t>(rows), 0.0);
            allocated = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!allocated) return Error("Error: Memory allocation failed. ");
    diag.log("Before calc Grad.");
    const std::size_t V = grid.voxels_per_volume();
    auto b0 = volume(0);
    if (!b0) return b0.error();
    diag.doubles_volume("dB_AllDir_rewrite.dat", *b0, 0, sizes);
    for (int k = 1; k < w; ++k) {
        auto got = volume(k);
        if (!got) return got.error();
        double* field = *got;
        diag.doubles_volume("dB_AllDir_rewrite.dat", field, k, sizes);
        const double* base = *b0;
        parallel_for(V, std::size_t{1} << 16, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) field[i] -= base[i];
        });
        auto slices = fit_direction_slices(field, nx, ny, nz);
        if (!slices) return slices.error();
        std::copy(slices->begin(), slices->end(), table.begin() + 4 * static_cast<std::size_t>(k - 1) * nz);
    }
    diag.matrix_text("grad_dti_calib.txt", table.data(), {4, rows}, false);
    return table;
}

}  // namespace fieldmend

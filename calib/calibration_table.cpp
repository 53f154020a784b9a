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

// Slice s of the direction `field` fitted on its own: minus `base` first when given (the
// difference taken while the slice is in the cache), its mask made for the slice alone.
Result<std::vector<double>> fit_slice(double* field, const double* base, int nx, int ny, std::size_t s,
                                      const std::vector<char>* inside) {
    const std::size_t plane = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    thread_local std::vector<double> mask;
    try {
        mask.resize(plane);
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    double* f = field + s * plane;
    if (base) {
        const double* b = base + s * plane;
        for (std::size_t i = 0; i < plane; ++i) f[i] -= b[i];
    }
    const char* in = inside ? inside->data() + s * plane : nullptr;
    for (std::size_t i = 0; i < plane; ++i)
        mask[i] = (in ? in[i] != 0 : std::fabs(f[i]) > background_level) ? 1.0 : 0.0;
    return edge_detect_1d(f, nx, ny, 1, mask.data());
}

// The slices on the threads; the first slice that failed says why, as slices fitted in order did.
Result<std::vector<double>> fit_slices(double* field, const double* base, int nx, int ny, int nz,
                                       const std::vector<char>* inside) {
    const std::size_t voxels = static_cast<std::size_t>(std::max(nx, 0)) * std::max(ny, 0) * std::max(nz, 0);
    if (inside && inside->size() != voxels)
        return Error(
            format("Error: The object mask holds %zu voxels; the field maps' volumes %zu. ", inside->size(), voxels));
    if (nz <= 0) return std::vector<double>{};
    if (nx <= 0 || ny <= 0) {  // no slice to fit: the fit's own refusal
        std::vector<double> none;
        return edge_detect_1d(field, nx, ny, nz, none.data());
    }
    std::vector<double> rows;
    std::vector<char> failed;
    try {
        rows.assign(4 * static_cast<std::size_t>(nz), 0.0);
        failed.assign(static_cast<std::size_t>(nz), 0);
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    std::vector<Error> why(static_cast<std::size_t>(nz), Error(""));
    parallel_for_each(static_cast<std::size_t>(nz), [&](std::size_t s) {
        auto fitted = fit_slice(field, base, nx, ny, s, inside);
        if (!fitted) {
            failed[s] = 1;
            why[s] = fitted.error();
        } else {
            std::copy(fitted->begin(), fitted->end(), rows.begin() + 4 * static_cast<std::ptrdiff_t>(s));
        }
    });
    for (std::size_t s = 0; s < failed.size(); ++s)
        if (failed[s]) return why[s];
    return rows;
}

}  // namespace

Result<std::vector<double>> fit_direction_slices(const double* field, int nx, int ny, int nz,
                                                 const std::vector<char>* inside) {
    // Read only: no base, so fit_slice leaves the field as it is.
    return fit_slices(const_cast<double*>(field), nullptr, nx, ny, nz, inside);
}

Result<CalibrationTable> dti_calibration(Image& fieldmaps, Reporter& reporter, Diagnostics& diag,
                                         const std::vector<char>* inside) {
    if (Status fits = series_fits(fieldmaps); !fits) return fits.error();
    const std::size_t V = fieldmaps.grid.voxels_per_volume();
    double* data = fieldmaps.voxels.data();
    return dti_calibration(
        fieldmaps.grid, [&](int k) -> Result<double*> { return data + static_cast<std::size_t>(k) * V; }, reporter,
        diag, inside);
}

Result<CalibrationTable> dti_calibration(const Grid& grid, const FieldMapVolumes& volume, Reporter& reporter,
                                         Diagnostics& diag, const std::vector<char>* inside) {
    (void)reporter;  // nothing to tell beyond the result
    if (grid.nx() < 0 || grid.ny() < 0 || grid.nz() < 0)
        return Error(format("Error: dim=[%d,%d,%d,%d] is no grid. ", grid.nx(), grid.ny(), grid.nz(), grid.volumes()));
    const int nx = grid.nx(), ny = grid.ny(), nz = grid.nz(), w = grid.volumes();
    diag.log("Enter dti_calibration.");
    // The echo spacing has no meaning for field maps; the log has always shown it as zero.
    diag.log(format("dim=[%d,%d,%d,%d], dTE=%12.4e \n", nx, ny, nz, w, 0.0));
    // The input as read, a volume at a time as the volumes come; a series of no volume, at once.
    const std::vector<int> sizes{nx, ny, nz, std::max(w, 0)};
    const double* base = nullptr;
    if (w < 1) {
        diag.doubles("dB_AllDir_rewrite.dat", nullptr, sizes);
    } else {
        auto b0 = volume(0);
        if (!b0) return b0.error();
        base = *b0;
        diag.doubles_volume("dB_AllDir_rewrite.dat", base, 0, sizes);
    }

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

    for (int k = 1; k < w; ++k) {
        auto got = volume(k);
        if (!got) return got.error();
        double* field = *got;
        diag.doubles_volume("dB_AllDir_rewrite.dat", field, k, sizes);
        auto slices = fit_slices(field, base, nx, ny, nz, inside);
        if (!slices) return slices.error();
        std::copy(slices->begin(), slices->end(), table.begin() + 4 * static_cast<std::size_t>(k - 1) * nz);
    }
    diag.matrix_text("grad_dti_calib.txt", table.data(), {4, rows}, false);
    return table;
}

}  // namespace fieldmend

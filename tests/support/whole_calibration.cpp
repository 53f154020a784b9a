/*
 * Turns a field-map series into two calibration results: a table of slice-wise edge fits and a
 * four-volume ECIF map. Both take volume 0 as the base and use the difference of each later volume
 * from it. The table overwrites its own copy of the series with the differences, while the map
 * computes them voxel by voxel.
 */
#include "support/whole_calibration.h"

#include <algorithm>
#include <cmath>

#include "calib/lsq.h"
#include "fieldmap/edge_detect.h"

namespace fieldmend {

Result<CalibrationTable> whole_series_table(Image fieldmaps, const std::vector<char>* inside) {
    const Grid& g = fieldmaps.grid;
    const int nx = g.nx(), ny = g.ny(), nz = g.nz(), w = g.volumes();
    const std::size_t V = g.voxels_per_volume();
    double* data = fieldmaps.voxels.data();
    CalibrationTable table(4 * static_cast<std::size_t>(w - 1) * nz, 0.0);
    std::vector<double> mask(V);
    for (int k = 1; k < w; ++k) {
        double* field = data + static_cast<std::size_t>(k) * V;
        // Volume 0 is never written, so later volumes still subtract the original base.
        for (std::size_t i = 0; i < V; ++i) field[i] -= data[i];
        for (std::size_t i = 0; i < V; ++i)
            mask[i] = (inside ? (*inside)[i] != 0 : std::fabs(field[i]) > 1e-15) ? 1.0 : 0.0;
        auto rows = edge_detect_1d(field, nx, ny, nz, mask.data());
        if (!rows) return rows.error();
        // With nz = 10, volume 3 starts at 4 * 2 * 10 = 80.
        std::copy(rows->begin(), rows->end(), table.begin() + 4 * static_cast<std::size_t>(k - 1) * nz);
    }
    return table;
}

std::vector<double> whole_series_ecif(const Image& fieldmaps, const GradientTable& gradients, double G) {
    const Grid& g = fieldmaps.grid;
    const int n = g.volumes() - 1;
    const std::size_t V = g.voxels_per_volume();
    std::vector<double> map(4 * V, 0.0), A(4 * static_cast<std::size_t>(n)), P(4 * static_cast<std::size_t>(n), 0.0);
    for (int k = 0; k < n; ++k) {
        const auto& d = gradients[static_cast<std::size_t>(k) + 1].direction;
        double* row = &A[4 * static_cast<std::size_t>(k)];
        row[0] = G * d[0];
        row[1] = G * d[1];
        row[2] = G * d[2];
        row[3] = 1.0;
    }
    // Without directions or a usable pseudo-inverse the caller gets the zero-filled map, not an
    // error.
    if (n == 0 || !pseudo_inverse(A.data(), n, 4, P.data(), lsq_tolerance).ok()) return map;
    const double* data = fieldmaps.voxels.data();
    for (std::size_t i = 0; i < V; ++i)
        for (int k = 0; k < n; ++k) {
            const double diff = data[static_cast<std::size_t>(k + 1) * V + i] - data[i];
            // P holds four rows of n weights: with n = 6, c = 3 and k = 2 read P[20].
            for (std::size_t c = 0; c < 4; ++c) map[c * V + i] += P[c * static_cast<std::size_t>(n) + k] * diff;
        }
    return map;
}

}  // namespace fieldmend

#include "calib/ecif_estimate.h"

#include <algorithm>
#include <new>

#include "calib/lsq.h"
#include "calib/series.h"
#include "core/parallel.h"

namespace fieldmend {

namespace {

// Voxels handled together, so the four output rows of a block stay in cache while
// every direction streams past them once.
constexpr std::size_t block_voxels = 1024;

// Adds weight[c] * diff to out[c] for the four coefficient rows of one block.
void accumulate(const double* __restrict diff, std::size_t len, const double weight[4], double* __restrict c1,
                double* __restrict c2, double* __restrict c3, double* __restrict c0) {
    const double w1 = weight[0], w2 = weight[1], w3 = weight[2], w0 = weight[3];
    for (std::size_t i = 0; i < len; ++i) {
        const double d = diff[i];
        c1[i] += w1 * d;
        c2[i] += w2 * d;
        c3[i] += w3 * d;
        c0[i] += w0 * d;
    }
}

}  // namespace

Result<std::vector<double>> estimate_ecif_map(Image& fieldmaps, const GradientTable& gradients, double G,
                                              Reporter& reporter) {
    const std::size_t V = fieldmaps.grid.voxels_per_volume();
    double* data = fieldmaps.voxels.data();
    const auto volume = [&](int k) -> Result<double*> {
        if (k == 0)
            if (Status fits = series_fits(fieldmaps); !fits) return fits.error();
        return data + static_cast<std::size_t>(k) * V;
    };
    return estimate_ecif_map(fieldmaps.grid, volume, gradients, G, reporter);
}

Result<std::vector<double>> estimate_ecif_map(const Grid& grid, const FieldMapVolumes& volume,
                                              const GradientTable& gradients, double G, Reporter& reporter) {
    (void)reporter;  // nothing to tell beyond the result
    const int n = grid.volumes() - 1;
    if (n < 0) return Error("Error: Memory allocation failed. ");
    if (n > 0 && gradients.size() < static_cast<std::size_t>(n) + 1)
        return Error(
            format("Error: The gradient table holds %zu entries, too few for %d volumes. ", gradients.size(), n + 1));
    if (grid.nx() < 0 || grid.ny() < 0 || grid.nz() < 0)
        return Error(format("Error: dim=[%d,%d,%d,%d] is no grid. ", grid.nx(), grid.ny(), grid.nz(), grid.volumes()));
    const std::size_t V = grid.voxels_per_volume();
    std::vector<double> map, A, P;
    try {
        map.assign(4 * V, 0.0);
        A.resize(static_cast<std::size_t>(n) * 4);
        P.assign(static_cast<std::size_t>(n) * 4, 0.0);
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    for (int k = 0; k < n; ++k) {
        const auto& g = gradients[static_cast<std::size_t>(k) + 1].direction;
        double* row = &A[static_cast<std::size_t>(k) * 4];
        row[0] = G * g[0];
        row[1] = G * g[1];
        row[2] = G * g[2];
        row[3] = 1.0;
    }
    // A is the same for every voxel: one pseudo-inverse serves them all. A system that
    // cannot be solved (fewer than four directions) leaves every coefficient zero.
    const bool solved = n > 0 && pseudo_inverse(A.data(), n, 4, P.data(), lsq_tolerance).ok();
    auto b0 = volume(0);
    if (!b0) return b0.error();
    const double* base_volume = *b0;
    double* c1 = map.data();
    double* c2 = c1 + V;
    double* c3 = c2 + V;
    double* c0 = c3 + V;
    // A direction at a time, its blocks on the threads: every voxel still sums the directions in
    // order, as one pass over the whole series did, so the map is the same to the bit.
    const std::size_t blocks = (V + block_voxels - 1) / block_voxels;
    for (int k = 0; k < n; ++k) {
        auto got = volume(k + 1);
        if (!got) return got.error();
        double* direction = *got;
        const double weight[4] = {P[k], P[static_cast<std::size_t>(n) + k], P[2 * static_cast<std::size_t>(n) + k],
                                  P[3 * static_cast<std::size_t>(n) + k]};
        parallel_for(blocks, 4, [&](std::size_t first, std::size_t last) {
            for (std::size_t b = first; b < last; ++b) {
                const std::size_t start = b * block_voxels;
                const std::size_t len = std::min(block_voxels, V - start);
                const double* base = base_volume + start;
                double* diff = direction + start;
                for (std::size_t i = 0; i < len; ++i) diff[i] -= base[i];
                if (solved) accumulate(diff, len, weight, c1 + start, c2 + start, c3 + start, c0 + start);
            }
        });
    }
    return map;
}

}  // namespace fieldmend

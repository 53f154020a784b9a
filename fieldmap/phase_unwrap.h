#pragma once
// Three-dimensional phase unwrapping through the Laplacian: the wrapped differences of
// neighbouring voxels are the true differences wherever the phase changes by less than
// half a turn between neighbours, so the discrete Laplacian of the true phase is known,
// and the Poisson problem (solved with cosine transforms, reflecting edges) gives the
// phase back up to a constant: the least-squares unwrapping of the wrapped gradients.
// The wrapped phase plus the whole turns that bring it nearest that solution is the
// result. What it assumes: a phase smooth on the voxel scale inside the mask (no jumps
// of half a turn or more between neighbours). The result is fixed up to one whole turn.

#include <array>
#include <cstddef>
#include <vector>

#include "core/error.h"

namespace fieldmend {

// wrapped: nx*ny*nz radians, x fastest; mask: nx*ny*nz (>= 0.5 inside), or nullptr for all.
// Voxels outside the mask keep their wrapped phase and take no part in choosing the turns.
Result<std::vector<double>> unwrap_phase_laplacian(const double* wrapped, int nx, int ny, int nz,
                                                   const double* mask = nullptr);

// A mask of separate parts (a scalp cut off from the brain by the dark skull) leaves each
// part's whole turns free: the Laplacian ties neighbours within a part only. Each part
// (face neighbours) is unwrapped with its own constant; the largest stays as it is, and each
// other part, largest first, is moved by the whole turns that best continue the parts
// already placed: their phase carried across the gap to the part's edge voxels within near_mm
// of a placed voxel (a second-order polynomial fitted to all placed voxels, plus a plane through
// what it misses around the nearest placed voxel), against the part's own at its edge voxels within near_mm (the
// median of the differences). A part with no placed voxel within near_mm, or whose differences
// leave more than a quarter turn after the best turn (the median), is left out: its voxels
// keep their wrapped phase, as those outside the mask do. A mask of one part gives
// unwrap_phase_laplacian's result.
struct IslandUnwrap {
    std::vector<double> phase;
    std::size_t parts = 0;     // connected parts of the mask
    std::size_t placed = 0;    // parts besides the largest, set by their neighbours
    std::size_t left_out = 0;  // parts left out
    std::size_t left_out_voxels = 0;
};

// The widest dark gap across which a part is placed by its neighbour (voxel centres): the
// skull and the fluid outside the brain, a few field-map voxels of 3 mm.
constexpr double island_near_mm = 20.0;

Result<IslandUnwrap> unwrap_phase_islands(const double* wrapped, int nx, int ny, int nz, const double* mask,
                                          const std::array<double, 3>& spacing_mm, double near_mm = island_near_mm);

}  // namespace fieldmend

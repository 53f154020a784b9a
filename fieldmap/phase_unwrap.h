#pragma once
// Three-dimensional phase unwrapping through the Laplacian: the wrapped differences of
// neighbouring voxels are the true differences wherever the phase changes by less than
// half a turn between neighbours, so the discrete Laplacian of the true phase is known,
// and the Poisson problem (solved with cosine transforms, reflecting edges) gives the
// phase back up to a constant: the least-squares unwrapping of the wrapped gradients.
// The wrapped phase plus the whole turns that bring it nearest that solution is the
// result. What it assumes: a phase smooth on the voxel scale inside the mask (no jumps
// of half a turn or more between neighbours). The result is fixed up to one whole turn.

#include <vector>

#include "core/error.h"

namespace fieldmend {

// wrapped: nx*ny*nz radians, x fastest; mask: nx*ny*nz (>= 0.5 inside), or nullptr for all.
// Voxels outside the mask keep their wrapped phase and take no part in choosing the turns.
Result<std::vector<double>> unwrap_phase_laplacian(const double* wrapped, int nx, int ny, int nz,
                                                   const double* mask = nullptr);

}  // namespace fieldmend

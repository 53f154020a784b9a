#pragma once
// How far two series of the same size are apart: RMS and largest absolute
// difference, per volume and overall, optionally away from the in-plane edges.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

struct DifferenceStats {
    double rms = 0;
    double max_abs = 0;     // NaN when a difference is not a number
    std::size_t count = 0;  // voxels compared
};

struct SeriesComparison {
    std::vector<DifferenceStats> per_volume;  // one per volume of the fourth dimension
    DifferenceStats later_volumes;            // volumes 1 .. nw-1 together (the diffusion volumes)
    DifferenceStats overall;
};

// dims = nx, ny, nz, nw; a and b hold nx*ny*nz*nw values each. `interior` voxels
// are left out at each in-plane edge. An Error when the interior is empty or a size
// is not positive.
Result<SeriesComparison> compare_series(const double* a, const double* b, const std::array<int, 4>& dims,
                                        int interior = 0);

// The same for two images; an Error also when their sizes differ or an image's
// voxels do not fill its grid.
Result<SeriesComparison> compare_series(const Image& a, const Image& b, int interior = 0);

// "nx x ny x nz x nw", as the comparisons name sizes.
std::string series_size_text(const Grid& grid);

}  // namespace fieldmend

#pragma once
// NaN and infinity never reach a saved table, map or series as if they were results:
// the flows check their inputs and results here and refuse with the count and where.

#include <string>
#include <vector>

#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

// A calibration table of four numbers a row, row r for direction r / nz + 1 and slice r % nz.
// An Error naming how many entries are not finite and the first few (direction, slice).
Status check_finite_table(const std::vector<double>& table, int nz, const std::string& what);

// An Error naming how many voxels are not finite and the first (x, y, slice, volume).
Status check_finite_image(const Image& image, const std::string& what);

// The same for volume v of a series of this grid, held on its own.
Status check_finite_volume(const double* volume, const Grid& grid, int v, const std::string& what);

// How many of data[0, n) are not finite; the first one's index in *first when there is one.
std::size_t count_non_finite(const double* data, std::size_t n, std::size_t* first);
// The error check_finite_image gives for `count` such voxels, the first at voxel `first` of the grid.
Error non_finite_error(const std::string& what, std::size_t count, std::size_t first, const Grid& grid);

}  // namespace fieldmend

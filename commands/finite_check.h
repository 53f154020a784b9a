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

// Sets every non-finite voxel to 0 and returns how many there were.
std::size_t zero_non_finite(Image& image);

}  // namespace fieldmend

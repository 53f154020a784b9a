#pragma once
// Study data: a field map on another grid brought to the series' grid, and the
// displacement a field and readout time imply.

#include <vector>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

// The field map sampled at the centres of the target grid's voxels through the two
// voxel-to-world transforms: trilinear inside the map, the nearest value of the map outside.
Result<Image> resample_field_to_grid(const Image& field, const Grid& target);
// The same for every volume of the field (an ECIF map's four coefficient volumes).
Result<Image> resample_volumes_to_grid(const Image& field, const Grid& target);

// Which voxels of the target grid the field map covers: those whose centres fall inside the
// map's voxels (within half a voxel of its outermost centres). One flag a voxel, x fastest.
Result<std::vector<char>> field_coverage(const Grid& field, const Grid& target);

// The largest displacement, in voxels, that the field (tesla) implies over the map.
double largest_shift_voxels(const Image& field_tesla, const PhaseEncoding& pe);

}  // namespace fieldmend

#pragma once
// The orthogonal-base ECIF map: per voxel, the field that each diffusion direction
// adds to the B0 map, fitted as G*(g1*c1 + g2*c2 + g3*c3) + c0 over all directions.

#include <vector>

#include "calib/field_map_volumes.h"
#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"

namespace fieldmend {

// gradients: one entry per volume, entry v the unscaled direction of volume v (entry 0,
// the B0 map's, is not used). Returns 4*nx*ny*nz doubles: the volumes c1, c2, c3 and c0.
// Volumes 1..w-1 of the series become their differences from volume 0. Fewer than four
// directions give zeros. Errors: w < 1 or buffers that cannot be had ("Error: Memory
// allocation failed. "), fewer gradient entries than volumes, a series too small for its grid.
Result<std::vector<double>> estimate_ecif_map(Image& fieldmaps, const GradientTable& gradients, double G,
                                              Reporter& reporter);
// The same from the volumes of a series of this grid handed over one at a time: the map, the
// B0 map and one direction held, whatever the number of directions.
Result<std::vector<double>> estimate_ecif_map(const Grid& grid, const FieldMapVolumes& volume,
                                              const GradientTable& gradients, double G, Reporter& reporter);

}  // namespace fieldmend

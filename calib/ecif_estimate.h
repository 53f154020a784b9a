#pragma once
// The orthogonal-base ECIF map: per voxel, the field that each diffusion direction
// adds to the B0 map, fitted as G*(g1*c1 + g2*c2 + g3*c3) + c0 over all directions.

#include <optional>

#include "core/types.h"

// Returns 4*nx*ny*nz doubles: the volumes c1, c2, c3 and c0. Volumes 1..w-1 of the
// series become their differences from volume 0. Fewer than four directions give
// zeros. Nothing ("Error: Memory allocation failed. \n") when w < 1 or the buffers
// cannot be had; the scheme must hold w-1 rows.
std::optional<Volume> estimate_ecif_map(Volume& volume, const AcquisitionParams& params,
                                        const GradientScheme& scheme, double G);

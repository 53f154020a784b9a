#pragma once
// The three orthogonal planes of a volume, the world position of a voxel, a colour map for a
// signed overlay (a field map, a displacement) and the shared scales of a viewed pair: what a
// viewer computes before it draws.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

class VolumeAccess;

// axial: the (x, y) plane at a z; coronal: (x, z) at a y; sagittal: (y, z) at an x.
enum class Plane { axial, coronal, sagittal };

// The plane's width and height in voxels (its across axis, its up axis).
std::pair<int, int> plane_size(const Grid& grid, Plane plane);
// The plane through index `at` of its own axis (z, y or x) of one volume (grid's x, y, z sizes),
// across fastest, in the layout compose_panels draws (row 0 at the bottom).
std::vector<double> plane_of(const double* volume, const Grid& grid, Plane plane, int at);
// The voxel (i, j, k) at point (u, v) of the plane through `at`.
std::array<int, 3> plane_voxel(Plane plane, int u, int v, int at);
// The point (u, v) of the plane that voxel (i, j, k) lies on, and the plane's own index.
std::array<int, 3> voxel_in_plane(Plane plane, const std::array<int, 3>& voxel);

// Where the centre of voxel (i, j, k) (from 0) lies, in millimetres, through the grid's affine.
std::array<double, 3> world_mm(const Grid& grid, const std::array<int, 3>& voxel);

// A diverging colour map: -1 blue, 0 near white, +1 red (values past +-1 take the ends).
std::array<std::uint8_t, 3> diverging_colour(double t);
// An RGB picture (3 bytes a pixel, rows from the top) of `width` pixels a row: the slice's
// values (nx x ny, row 0 at the bottom) in diverging_colour(value / scale), blended at `opacity`
// over the voxel blocks of `block` pixels whose top-left is (left, top). Values that are not
// finite leave the picture as it is.
void blend_overlay(std::vector<std::uint8_t>& rgb, int width, int left, int top, int block,
                   const std::vector<double>& slice, int nx, int ny, double scale, double opacity);
// The scale an overlay is shown on: the 0.99 quantile of |values|, 1 when that is not positive.
double overlay_scale(const std::vector<double>& values);

// One intensity window for two series and one scale for their difference, over every volume:
// from at most 8 volumes evenly spread (all of them when there are 8 or fewer) and at most about
// a million evenly spaced voxels of them, so that a large series opens at once.
struct PairScales {
    double low = 0, high = 1;
    double difference = 1;  // the 0.99 quantile of |first - second|
};
Result<PairScales> sampled_pair_scales(VolumeAccess& first, VolumeAccess& second);

}  // namespace fieldmend

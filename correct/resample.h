#pragma once
// Undoing the phase-encode displacement: every line along the phase-encode axis is
// resampled at the positions its field displaced it to, with an 8-point Lagrange window.

#include <array>

#include "core/acquisition.h"

namespace fieldmend {

// Corrects one volume (shape = nx, ny, nz, x fastest) in place along voxel axis pe.axis:
// sample j of a line takes the line's value at j + pe.shift_per_tesla() * field(sample j).
// A position before the first sample of the line or after the last takes that sample's value:
// the window is never evaluated outside the line.
// The first and last sample of every line, and the first and last line across the
// in-plane axis (x for lines along y or z, y for lines along x), keep their values.
// Axes other than 0, 1 and 2 leave the volume as it is.
void resample_along(double* image, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe);

// Value at x of the polynomial through the window of at most eight of the nodes
// (k, ys[k]), k = 0 .. n-1, around x (four on each side, cut at the ends).
double lagrange_interpolate_unit_nodes(const double* ys, int n, double x);

}  // namespace fieldmend

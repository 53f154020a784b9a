#pragma once
// Intensity modulation of a corrected volume: where the field stretches the image along the
// phase-encode axis its signal is spread thin, where it compresses the image it piles up.
// The correction moves the signal back; the Jacobian of the displacement restores its density.

#include <array>
#include <limits>

#include "core/acquisition.h"

namespace fieldmend {

// The Jacobian of the displacement along voxel axis pe.axis at every voxel of one volume
// (shape = nx, ny, nz, x fastest): 1 + d(shift)/d(sample), shift = pe.shift_per_tesla() * field,
// by central differences along the axis (one-sided at the first and last sample), clipped at
// zero where the mapping folds (unless clip_at_zero is false: the QC counts the folds). Lines of
// one sample have 1. out holds the volume's voxels.
void displacement_jacobian(double* out, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe,
                           bool clip_at_zero = true);

// Multiplies every sample that resample_along sets (not the end samples of a line nor the edge
// lines it leaves alone) by the Jacobian of the displacement at that sample, at most
// jacobian_max: a cap that keeps a long readout's steep stretches from amplifying noise and
// the interpolation's error.
void modulate_along(double* image, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe,
                    double jacobian_max = std::numeric_limits<double>::infinity());

}  // namespace fieldmend

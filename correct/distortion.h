#pragma once
// The forward model of the correction: what a field does to an undistorted echo-planar image.
// The signal at sample y of a line lands at y + shift(y), shift = pe.shift_per_tesla() * field,
// so that correcting the result with the same field gives the image back.

#include <array>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"
#include "correct/correction.h"

namespace fieldmend {

// Distorts one volume (shape = nx, ny, nz, x fastest) in place along voxel axis pe.axis.
// Modulation::none moves the signal alone: sample r of a line takes the line's value at the
// source position y with y + shift(y) = r (the first such source along the line where the
// mapping folds), the shift interpolated between samples by the correction's own window and,
// before the first sample or after the last, that sample's; the end samples of every line and
// the edge lines the correction leaves alone keep their values. Modulation::jacobian is the
// mass-conserving interval model (correct/interval_model.h) over every sample: the pile-ups,
// thinning and folds of a real acquisition.
void distort_along(double* image, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe,
                   Modulation modulation);

struct FieldPlan;

// Distorts every volume v of series for its planned field and phase encoding, reporting
// "Distorting volume v of n" as progress. An error when the sizes do not match.
Status distort_series(Image& series, const FieldPlan& plan, Modulation modulation, Reporter& reporter);

}  // namespace fieldmend

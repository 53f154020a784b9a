#pragma once
// Restoring an object from two images of it acquired with opposite phase-encode polarities.
// Where the field compresses one image it stretches the other: what one folds, the other
// spreads out. Along each phase-encode column the object x is the least-squares solution of
// both images' interval models (correct/interval_model.h),
//   minimise ||A1 x - y1||^2 + ||A2 x - y2||^2 + lambda ||x||^2,
// its normal matrix banded and solved by a sparse Cholesky factorisation a column. (No Eigen
// here: the window's headers define names Eigen uses.)

#include <array>
#include <vector>

#include "core/acquisition.h"

namespace fieldmend {

// The Tikhonov weight by default: small against the 2 of a voxel seen whole in both images,
// so that it only holds down what neither image sees.
constexpr double default_pair_lambda = 1e-3;

// x (n values) from the columns y1, y2 displaced by shift1, shift2 (samples). NaN where the
// factorisation fails (a lambda of 0 and a singular system); a column of zeros gives zeros.
void restore_pair_column(const double* y1, const double* shift1, const double* y2, const double* shift2, int n,
                         double lambda, double* x);

// Restores one volume (shape = nx, ny, nz, x fastest) into out from the two images of it,
// first encoded with pe1 and second with pe2 along the same axis, both displaced by the total
// field `field` (tesla). The columns are spread over the threads; the values do not depend on
// their number.
void restore_pair_volume(double* out, const double* first, const double* second, const double* field,
                         const PhaseEncoding& pe1, const PhaseEncoding& pe2, const std::array<int, 3>& shape,
                         double lambda = default_pair_lambda);

}  // namespace fieldmend

#pragma once
// Straight-line fits and the per-slice centre-line description of a field map.

#include <vector>

#include "core/error.h"

namespace fieldmend {

struct LineFitStats {
    double sum_squared_residuals = 0;
    double rms_residual = 0;
    double regression_sum_squares = 0;
    double max_abs_residual = 0;
    double min_abs_residual = 0;
    double mean_abs_residual = 0;
};

// Smallest index whose value is not below threshold (NaN counts), or n.
int first_at_or_above(const double* values, int n, double threshold);
// Largest such index, or -1.
int last_at_or_above(const double* values, int n, double threshold);

// Least squares y = a + b*x: coefficients[0] = a, coefficients[1] = b. No guard for Sxx = 0.
void fit_line(const double* x, const double* y, int n, double coefficients[2], LineFitStats* stats);

// Per slice: slope and centre value along row ny/2, then along column nx/2, fitted
// between the first and last voxel whose mask is >= 1e-6. 4*nz values, or the error
// "Error: Edge detection on 1D failed. " when a centre line has fewer than two.
Result<std::vector<double>> edge_detect_1d(const double* map, int nx, int ny, int nz, const double* mask);

}  // namespace fieldmend

/*
 * Describes each slice of a map by two straight lines, one along its middle row and one along its
 * middle column. For each line the mask is searched from both ends for the object, and the map
 * between those ends is fitted by least squares against the distance from the centre voxel, which
 * makes the intercept the fitted value at that voxel. All slices reuse the same scratch buffers,
 * and one line that cannot be fitted fails the whole call.
 */
#include "fieldmap/edge_detect.h"

#include <cmath>
#include <new>

namespace fieldmend {

namespace {
constexpr double object_level = 1e-6;

Error edge_failure() { return Error("Error: Edge detection on 1D failed. "); }
}  // namespace

int first_at_or_above(const double* values, int n, double threshold) {
    // The negated comparison lets a NaN stop the search, which a plain >= would pass over.
    for (int i = 0; i < n; ++i)
        if (!(values[i] < threshold)) return i;
    return n;
}

int last_at_or_above(const double* values, int n, double threshold) {
    for (int i = n - 1; i >= 0; --i)
        if (!(values[i] < threshold)) return i;
    return -1;
}

void fit_line(const double* x, const double* y, int n, double coefficients[2], LineFitStats* stats) {
    double xbar = 0, ybar = 0;
    for (int i = 0; i < n; ++i) {
        xbar += x[i] / n;
        ybar += y[i] / n;
    }
    double sxy = 0, sxx = 0;
    for (int i = 0; i < n; ++i) {
        sxy += (x[i] - xbar) * (y[i] - ybar);
        sxx += (x[i] - xbar) * (x[i] - xbar);
    }
    // A single point would make this 0 / 0; fit_centre_line avoids it by asking for two voxels.
    const double b = sxy / sxx;
    const double a = ybar - xbar * b;
    coefficients[0] = a;
    coefficients[1] = b;
    if (!stats) return;
    LineFitStats s;
    s.min_abs_residual = 1e30;
    for (int i = 0; i < n; ++i) {
        const double fitted = a + b * x[i];
        const double r = y[i] - fitted;
        s.sum_squared_residuals += r * r;
        s.regression_sum_squares += (fitted - ybar) * (fitted - ybar);
        const double ar = std::fabs(r);
        if (ar > s.max_abs_residual) s.max_abs_residual = ar;
        if (ar < s.min_abs_residual) s.min_abs_residual = ar;
        s.mean_abs_residual += ar / n;
    }
    s.rms_residual = std::sqrt(s.sum_squared_residuals / n);
    *stats = s;
}

namespace {

// Scratch space for one centre line, sized once per call.
struct LineBuffers {
    std::vector<double> mask, pos, val;
};

// Fits the n values at map[i*stride] between the line's first and last object voxel,
// against i - centre. False when the line has fewer than two object voxels.
bool fit_centre_line(const double* map, const double* mask, int n, std::size_t stride, int centre, LineBuffers& line,
                     double* slope, double* intercept) {
    for (int i = 0; i < n; ++i) line.mask[i] = mask[i * stride];
    const int first = first_at_or_above(line.mask.data(), n, object_level);
    const int last = last_at_or_above(line.mask.data(), n, object_level);
    // No object voxel gives first = n and last = -1, a single one gives first = last; both are
    // refused.
    if (last <= first) return false;
    int count = 0;
    for (int i = first; i <= last; ++i, ++count) {
        line.pos[count] = i - centre;
        line.val[count] = map[i * stride];
    }
    double coeff[2];
    fit_line(line.pos.data(), line.val.data(), count, coeff, nullptr);
    *intercept = coeff[0];
    *slope = coeff[1];
    return true;
}

}  // namespace

Result<std::vector<double>> edge_detect_1d(const double* map, int nx, int ny, int nz, const double* mask) {
    if (nz <= 0) return std::vector<double>{};
    // A slice without rows or columns has no object voxel on its centre lines.
    if (nx <= 0 || ny <= 0) return edge_failure();
    std::vector<double> result;
    LineBuffers line;
    try {
        result.assign(4 * static_cast<std::size_t>(nz), 0.0);
        // The same buffers hold rows of nx and columns of ny values, so they take the longer of
        // the two.
        const std::size_t longest = static_cast<std::size_t>(nx > ny ? nx : ny);
        line.mask.resize(longest);
        line.pos.resize(longest);
        line.val.resize(longest);
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    const int cx = nx / 2, cy = ny / 2;
    const std::size_t plane = static_cast<std::size_t>(nx) * ny;
    const std::size_t row = static_cast<std::size_t>(cy) * nx;
    for (int s = 0; s < nz; ++s) {
        const double* m = mask + s * plane;
        const double* f = map + s * plane;
        double* out = &result[4 * static_cast<std::size_t>(s)];
        // For nx = 4 and ny = 6 the row starts at voxel 12 and steps by 1, while the column starts
        // at voxel 2 and steps by 4.
        if (!fit_centre_line(f + row, m + row, nx, 1, cx, line, &out[0], &out[1]) ||
            !fit_centre_line(f + cx, m + cx, ny, static_cast<std::size_t>(nx), cy, line, &out[2], &out[3]))
            return edge_failure();
    }
    return result;
}

}  // namespace fieldmend

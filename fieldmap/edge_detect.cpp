#include "fieldmap/edge_detect.h"

#include <cmath>
#include <cstdio>

namespace {
constexpr double object_level = 1e-6;
}

int first_at_or_above(const double* values, int n, double threshold) {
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

std::optional<std::vector<double>> edge_detect_1d(const double* map, int nx, int ny, int nz,
                                                  const double* mask) {
    std::vector<double> result(nz > 0 ? 4 * static_cast<std::size_t>(nz) : 0);
    const int cx = nx / 2, cy = ny / 2;
    const int longest = nx > ny ? nx : ny;
    std::vector<double> line_mask(longest > 0 ? longest : 0), pos(line_mask.size()), val(line_mask.size());
    const std::size_t plane = static_cast<std::size_t>(nx) * ny;
    for (int s = 0; s < nz; ++s) {
        const double* m = mask + s * plane;
        const double* f = map + s * plane;
        double coeff[2];

        for (int x = 0; x < nx; ++x) line_mask[x] = m[static_cast<std::size_t>(cy) * nx + x];
        int first = first_at_or_above(line_mask.data(), nx, object_level);
        int last = last_at_or_above(line_mask.data(), nx, object_level);
        if (last <= first) {
            std::printf("Error: Edge detection on 1D failed. \n");
            return std::nullopt;
        }
        int n = 0;
        for (int x = first; x <= last; ++x, ++n) {
            pos[n] = x - cx;
            val[n] = f[static_cast<std::size_t>(cy) * nx + x];
        }
        fit_line(pos.data(), val.data(), n, coeff, nullptr);
        result[4 * s] = coeff[1];
        result[4 * s + 1] = coeff[0];

        for (int y = 0; y < ny; ++y) line_mask[y] = m[static_cast<std::size_t>(y) * nx + cx];
        first = first_at_or_above(line_mask.data(), ny, object_level);
        last = last_at_or_above(line_mask.data(), ny, object_level);
        if (last <= first) {
            std::printf("Error: Edge detection on 1D failed. \n");
            return std::nullopt;
        }
        n = 0;
        for (int y = first; y <= last; ++y, ++n) {
            pos[n] = y - cy;
            val[n] = f[static_cast<std::size_t>(y) * nx + cx];
        }
        fit_line(pos.data(), val.data(), n, coeff, nullptr);
        result[4 * s + 2] = coeff[1];
        result[4 * s + 3] = coeff[0];
    }
    return result;
}

#include "correct/modulation.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace fieldmend {

namespace {

std::array<std::size_t, 3> strides_of(const std::array<int, 3>& shape) {
    const auto nx = static_cast<std::size_t>(shape[0]), ny = static_cast<std::size_t>(shape[1]);
    return {1, nx, nx * ny};
}

bool valid(const std::array<int, 3>& shape, const PhaseEncoding& pe) {
    return shape[0] > 0 && shape[1] > 0 && shape[2] > 0 && pe.axis >= 0 && pe.axis <= 2;
}

}  // namespace

void displacement_jacobian(double* out, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe,
                           bool clip_at_zero) {
    if (!valid(shape, pe)) return;
    const auto axis = static_cast<std::size_t>(pe.axis);
    const int n = shape[axis];
    const std::size_t stride = strides_of(shape)[axis];
    const double per_tesla = pe.shift_per_tesla();
    // The position along the axis stepped with the loops, never divided out of the index.
    std::size_t i = 0;
    for (int z = 0; z < shape[2]; ++z)
        for (int y = 0; y < shape[1]; ++y)
            for (int x = 0; x < shape[0]; ++x, ++i) {
                const int j = axis == 0 ? x : (axis == 1 ? y : z);
                double slope = 0.0;  // field per sample along the axis
                if (n > 1) {
                    if (j == 0)
                        slope = field[i + stride] - field[i];
                    else if (j == n - 1)
                        slope = field[i] - field[i - stride];
                    else
                        slope = 0.5 * (field[i + stride] - field[i - stride]);
                }
                out[i] = clip_at_zero ? std::max(0.0, 1.0 + per_tesla * slope) : 1.0 + per_tesla * slope;
            }
}

void modulate_along(double* image, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe,
                    double jacobian_max) {
    if (!valid(shape, pe)) return;
    const auto axis = static_cast<std::size_t>(pe.axis);
    const std::size_t across = axis == 0 ? 1 : 0;  // the axis whose first and last lines stay
    if (shape[axis] <= 2 || shape[across] <= 2) return;
    const int nx = shape[0], ny = shape[1], nz = shape[2];
    const auto stride = static_cast<std::ptrdiff_t>(strides_of(shape)[axis]);
    const double per_tesla = pe.shift_per_tesla();
    // The samples resample_along sets: x inside along every axis; inside y (along x or y) or inside
    // z (along z). Only central differences reach them, computed in the pass that scales them,
    // while the slice is in the cache: no volume of Jacobians is made.
    for (int z = 0; z < nz; ++z) {
        if (axis == 2 && (z == 0 || z == nz - 1)) continue;
        for (int y = 0; y < ny; ++y) {
            if (axis != 2 && (y == 0 || y == ny - 1)) continue;
            const std::size_t row =
                (static_cast<std::size_t>(z) * static_cast<std::size_t>(ny) + static_cast<std::size_t>(y)) *
                static_cast<std::size_t>(nx);
            double* value = image + row;
            const double* f = field + row;
            for (int x = 1; x < nx - 1; ++x) {
                const double slope = 0.5 * (f[x + stride] - f[x - stride]);
                value[x] *= std::min(std::max(0.0, 1.0 + per_tesla * slope), jacobian_max);
            }
        }
    }
}

}  // namespace fieldmend

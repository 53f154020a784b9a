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
    const std::size_t voxels =
        static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(shape[1]) * static_cast<std::size_t>(shape[2]);
    for (std::size_t i = 0; i < voxels; ++i) {
        const int j = static_cast<int>(i / stride % static_cast<std::size_t>(n));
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
    const std::size_t voxels =
        static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(shape[1]) * static_cast<std::size_t>(shape[2]);
    std::vector<double> jacobian(voxels);
    displacement_jacobian(jacobian.data(), field, shape, pe);
    std::size_t i = 0;
    for (int z = 0; z < shape[2]; ++z)
        for (int y = 0; y < shape[1]; ++y)
            for (int x = 0; x < shape[0]; ++x, ++i) {
                const int c[3] = {x, y, z};
                const int j = c[axis], a = c[across];
                if (j == 0 || j == shape[axis] - 1 || a == 0 || a == shape[across] - 1) continue;
                image[i] *= std::min(jacobian[i], jacobian_max);
            }
}

}  // namespace fieldmend

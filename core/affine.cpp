/*
 * Carries the transforms from the grid's plain arrays into Eigen and back, so that inverses,
 * products and rotations are computed there. Only the inverse tests its input first; the other
 * functions take the matrix as given.
 */
#include "core/affine.h"

#include <cmath>

namespace fieldmend {

Eigen::Matrix4d to_eigen(const Matrix4& m) {
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out(r, c) = m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
    return out;
}

Matrix4 from_eigen(const Eigen::Matrix4d& m) {
    Matrix4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = m(r, c);
    return out;
}

bool is_finite_affine(const Matrix4& m) {
    const Eigen::Matrix4d e = to_eigen(m);
    return e.allFinite() && e(3, 0) == 0 && e(3, 1) == 0 && e(3, 2) == 0 && e(3, 3) == 1;
}

// Inverts the 3x3 part and the translation separately, which keeps the last row exactly 0 0 0 1.
// With spacing 2 and translation 10 along an axis, the inverse holds 0.5 and -0.5 * 10 = -5.
std::optional<Matrix4> invert_affine(const Matrix4& m) {
    if (!is_finite_affine(m)) return std::nullopt;
    const Eigen::Matrix4d e = to_eigen(m);
    const Eigen::Matrix3d linear = e.topLeftCorner<3, 3>();
    const double det = linear.determinant();
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return std::nullopt;
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d inv = linear.inverse();
    inverse.topLeftCorner<3, 3>() = inv;
    inverse.topRightCorner<3, 1>() = -inv * e.topRightCorner<3, 1>();
    return from_eigen(inverse);
}

Matrix4 compose(const Matrix4& a, const Matrix4& b) { return from_eigen(to_eigen(a) * to_eigen(b)); }

double linear_determinant(const Matrix4& m) { return to_eigen(m).topLeftCorner<3, 3>().determinant(); }

Eigen::Matrix3d voxel_axes_to_world(const Matrix4& m) {
    const Eigen::Matrix3d linear = to_eigen(m).topLeftCorner<3, 3>();
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // Leaving out the singular values drops the stretching: a diagonal of -2, 2, 3 becomes -1, 1,
    // 1.
    return svd.matrixU() * svd.matrixV().transpose();
}

}  // namespace fieldmend

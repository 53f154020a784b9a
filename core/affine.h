#pragma once
// The algebra of voxel-to-world transforms, done by Eigen: the Grid keeps its 4x4 as
// plain numbers (what headers store), and every product, inverse or rotation goes through here.

#include <optional>

#include <Eigen/Dense>

#include "core/image.h"

namespace fieldmend {

Eigen::Matrix4d to_eigen(const Matrix4& m);
Matrix4 from_eigen(const Eigen::Matrix4d& m);

// Every entry finite and the last row 0 0 0 1.
bool is_finite_affine(const Matrix4& m);
// The inverse of an affine, or nothing when it is not finite or its 3x3 part is singular.
std::optional<Matrix4> invert_affine(const Matrix4& m);
// a * b: b applied first.
Matrix4 compose(const Matrix4& a, const Matrix4& b);
// Determinant of the 3x3 part: its sign tells a radiological (> 0) from a neurological storage.
double linear_determinant(const Matrix4& m);
// The rotation nearest the 3x3 part, voxel spacing and shear removed (polar decomposition),
// with a reflection kept when the determinant is negative: what turns voxel axes into scanner axes.
Eigen::Matrix3d voxel_axes_to_world(const Matrix4& m);

}  // namespace fieldmend

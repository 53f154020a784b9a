#include "correct/study_correction.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "correct/correction.h"
#include "correct/resample.h"
#include "correct/volume_fields.h"

namespace fieldmend {

namespace {

// The inverse of an affine 4x4 (last row 0 0 0 1), or false when it is singular.
bool invert_affine(const Matrix4& m, Matrix4& out) {
    const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0], h = m[2][1],
                 i = m[2][2];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
    const double inv[3][3] = {{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
                              {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
                              {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
    out = identity_matrix();
    for (int r = 0; r < 3; ++r) {
        double t = 0;
        for (int k = 0; k < 3; ++k) {
            out[r][k] = inv[r][k];
            t += inv[r][k] * m[k][3];
        }
        out[r][3] = -t;
    }
    return true;
}

}  // namespace

Result<Image> resample_field_to_grid(const Image& field, const Grid& target) {
    const Grid& src = field.grid;
    if (field.voxels.size() < src.voxels_per_volume() || src.nx() < 1 || src.ny() < 1 || src.nz() < 1)
        return Error("ERROR: the field map holds fewer values than its grid says!");
    Matrix4 world_to_src;
    if (!invert_affine(src.voxel_to_world, world_to_src))
        return Error("ERROR: the field map's voxel-to-world transform cannot be inverted!");
    Matrix4 m{};  // target voxel -> source voxel
    const Matrix4& t = target.voxel_to_world;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += world_to_src[r][k] * t[k][c];
            m[r][c] = s;
        }
    Image out;
    out.grid = target;
    out.grid.size[3] = 1;
    out.grid.dimensions = std::min(target.dimensions, 3);
    out.voxels.resize(target.voxels_per_volume());
    const int sx = src.nx(), sy = src.ny(), sz = src.nz();
    const auto at = [&](int x, int y, int z) { return field.voxels[(static_cast<std::size_t>(z) * sy + y) * sx + x]; };
    std::size_t n = 0;
    for (int z = 0; z < target.nz(); ++z)
        for (int y = 0; y < target.ny(); ++y)
            for (int x = 0; x < target.nx(); ++x) {
                double p[3];
                for (int r = 0; r < 3; ++r) p[r] = m[r][0] * x + m[r][1] * y + m[r][2] * z + m[r][3];
                // Outside the map the nearest of its voxels: coordinates held to its edges.
                const int size[3] = {sx, sy, sz};
                int i0[3], i1[3];
                double w[3];
                for (int r = 0; r < 3; ++r) {
                    const double q = std::clamp(p[r], 0.0, static_cast<double>(size[r] - 1));
                    i0[r] = static_cast<int>(std::floor(q));
                    i1[r] = std::min(i0[r] + 1, size[r] - 1);
                    w[r] = q - i0[r];
                }
                double v = 0;
                for (int c = 0; c < 8; ++c) {
                    const int bx = c & 1, by = (c >> 1) & 1, bz = (c >> 2) & 1;
                    const double weight = (bx ? w[0] : 1 - w[0]) * (by ? w[1] : 1 - w[1]) * (bz ? w[2] : 1 - w[2]);
                    if (weight == 0) continue;
                    v += weight * at(bx ? i1[0] : i0[0], by ? i1[1] : i0[1], bz ? i1[2] : i0[2]);
                }
                out.voxels[n++] = v;
            }
    return out;
}

double largest_shift_voxels(const Image& field_tesla, const PhaseEncoding& pe) {
    double largest = 0;
    for (double v : field_tesla.voxels)
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
    return largest * std::fabs(pe.shift_per_tesla());
}

}  // namespace fieldmend

/*
 * Carries a field map from its own voxel grid to that of a series and measures the displacement it
 * causes. A single matrix, built by target_to_source from both voxel-to-world transforms, takes
 * target voxel indices to fractional map indices. Both field_coverage and resample_field_to_grid
 * walk the target with x fastest and push every voxel through that matrix, the first to flag it
 * and the second to interpolate. Maps of several volumes go through resample_volumes_to_grid,
 * which cuts them up and calls the single-volume function for each part. Failures come back as an
 * Error in the Result, and no state is kept between calls.
 */
#include "correct/study_correction.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "core/affine.h"
#include "correct/correction.h"
#include "correct/resample.h"
#include "correct/volume_fields.h"

namespace fieldmend {

namespace {

// Scales the top three rows, translation included, and leaves the bottom row alone so that the
// matrix stays affine. With a factor of 1000, a voxel step of 0.002 becomes 2.
Matrix4 affine_in_mm(const Grid& g) {
    const double mm = millimetres_per_unit(g.units);
    Matrix4 m = g.voxel_to_world;
    if (mm != 1.0)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) m[r][c] *= mm;
    return m;
}

// Target voxel -> source voxel, through the two voxel-to-world transforms, both in millimetres:
// a map stored in metres meets a series stored in mm.
Result<Matrix4> target_to_source(const Grid& src, const Grid& target) {
    const Matrix4 target_mm = affine_in_mm(target), src_mm = affine_in_mm(src);
    // The target's inverse is computed only as a test and then dropped, because the composition
    // uses its forward transform. A singular target would send different voxels to the same point.
    if (!is_finite_affine(target_mm) || !invert_affine(target_mm))
        return Error("ERROR: the series' voxel-to-world transform is not finite or cannot be inverted!");
    const auto world_to_src = invert_affine(src_mm);
    if (!world_to_src)
        return Error("ERROR: the field map's voxel-to-world transform is not finite or cannot be inverted!");
    // The target's transform acts first, voxel to world, and the source's inverse then takes world
    // to source voxel.
    return compose(*world_to_src, target_mm);
}

}  // namespace

Result<std::vector<char>> field_coverage(const Grid& field, const Grid& target) {
    auto to_source = target_to_source(field, target);
    if (!to_source) return to_source.error();
    const Matrix4& m = *to_source;
    const int size[3] = {field.nx(), field.ny(), field.nz()};
    std::vector<char> inside(target.voxels_per_volume(), 0);
    std::size_t n = 0;
    for (int z = 0; z < target.nz(); ++z)
        for (int y = 0; y < target.ny(); ++y)
            for (int x = 0; x < target.nx(); ++x) {
                bool in = true;
                // Voxel i reaches from i - 0.5 to i + 0.5, so an axis of 64 voxels accepts -0.5 to
                // 63.5, both ends included. The loop stops at the first axis that fails.
                for (int r = 0; r < 3 && in; ++r) {
                    const double p = m[r][0] * x + m[r][1] * y + m[r][2] * z + m[r][3];
                    in = p >= -0.5 && p <= size[r] - 0.5;  // false for NaN
                }
                inside[n++] = in ? 1 : 0;
            }
    return inside;
}

Result<Image> resample_field_to_grid(const Image& field, const Grid& target) {
    const Grid& src = field.grid;
    // Sizes of at least 1 keep the upper bound size - 1 from falling below 0, which std::clamp
    // requires further down. Values past the first volume are accepted here but not read.
    if (field.voxels.size() < src.voxels_per_volume() || src.nx() < 1 || src.ny() < 1 || src.nz() < 1)
        return Error("ERROR: the field map holds fewer values than its grid says!");
    auto to_source = target_to_source(src, target);
    if (!to_source) return to_source.error();
    const Matrix4& m = *to_source;  // target voxel -> source voxel
    Image out;
    out.grid = target;
    // The result is one volume even when the target is a series; a two-dimensional target keeps
    // its 2.
    out.grid.size[3] = 1;
    out.grid.dimensions = std::min(target.dimensions, 3);
    out.voxels.resize(target.voxels_per_volume());
    const int sx = src.nx(), sy = src.ny(), sz = src.nz();
    // Casting z first makes the whole index computation run in size_t rather than int.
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
                    // Held inside before the cast; a NaN (finite affines can still overflow) takes the first voxel.
                    double q = std::clamp(p[r], 0.0, static_cast<double>(size[r] - 1));
                    if (std::isnan(q)) q = 0;
                    // For q = 2.25 the neighbours are 2 and 3 with w = 0.25. On the last voxel i0
                    // and i1 coincide and w is 0, so the upper neighbour never leaves the map.
                    i0[r] = static_cast<int>(std::floor(q));
                    i1[r] = std::min(i0[r] + 1, size[r] - 1);
                    w[r] = q - i0[r];
                }
                double v = 0;
                // The three bits of c pick the lower or upper neighbour on x, y and z: c = 5 is
                // upper x, lower y, upper z. With w = (0.25, 0.5, 0.5) its weight is 0.25 * 0.5 *
                // 0.5 = 0.0625. The eight weights add up to 1.
                for (int c = 0; c < 8; ++c) {
                    const int bx = c & 1, by = (c >> 1) & 1, bz = (c >> 2) & 1;
                    const double weight = (bx ? w[0] : 1 - w[0]) * (by ? w[1] : 1 - w[1]) * (bz ? w[2] : 1 - w[2]);
                    // Without this skip, a NaN or infinity in a neighbour of zero weight would
                    // still turn the sum into NaN.
                    if (weight == 0) continue;
                    v += weight * at(bx ? i1[0] : i0[0], by ? i1[1] : i0[1], bz ? i1[2] : i0[2]);
                }
                out.voxels[n++] = v;
            }
    return out;
}

Result<Image> resample_volumes_to_grid(const Image& field, const Grid& target) {
    const int volumes = std::max(field.grid.volumes(), 1);
    const std::size_t per = field.grid.voxels_per_volume();
    if (field.voxels.size() < per * static_cast<std::size_t>(volumes))
        return Error("ERROR: the field holds fewer values than its grid says!");
    Image out;
    for (int v = 0; v < volumes; ++v) {
        Image one;
        one.grid = field.grid;
        one.grid.size[3] = 1;
        // Each volume is copied out under a one-volume grid, since resample_field_to_grid reads
        // from the start of its input.
        one.voxels.assign(field.voxels.begin() + static_cast<std::ptrdiff_t>(per * v),
                          field.voxels.begin() + static_cast<std::ptrdiff_t>(per * (v + 1)));
        auto moved = resample_field_to_grid(one, target);
        if (!moved) return moved.error();
        if (v == 0) out.grid = moved->grid;
        // Appending in order puts volume v at v times the target's voxels per volume, the layout
        // slice_field counts on for an ECIF map.
        out.voxels.insert(out.voxels.end(), moved->voxels.begin(), moved->voxels.end());
    }
    // The grid taken from the first result describes a single volume, so the volume count and
    // dimensions are put back from the input.
    out.grid.size[3] = volumes;
    out.grid.dimensions = field.grid.dimensions;
    out.source_format = field.source_format;
    return out;
}

// Takes the peak over the values of all volumes and ignores NaN and infinities; an empty map gives
// 0. The sign of the shift is lost: a peak of 1.5e-6 T at -2e6 voxels per tesla gives 3.
double largest_shift_voxels(const Image& field_tesla, const PhaseEncoding& pe) {
    double largest = 0;
    for (double v : field_tesla.voxels)
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
    return largest * std::fabs(pe.shift_per_tesla());
}

}  // namespace fieldmend

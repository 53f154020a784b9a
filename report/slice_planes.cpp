/*
 * Turns a volume into what a viewer draws: a 2-D slice, the world position of a voxel, a coloured
 * overlay and the scales that values are shown on. plane_size and plane_voxel define how each
 * plane maps to volume axes, and plane_of walks them to copy a slice with row 0 at the bottom.
 * blend_overlay takes such a slice, flips it to picture rows and colours it by value over scale,
 * where overlay_scale can supply the scale. sampled_pair_scales reads a few volumes of two series
 * to give both one window.
 */
#include "report/slice_planes.h"

#include <algorithm>
#include <cmath>

#include "core/affine.h"
#include "formats/volume_access.h"
#include "report/png_snapshot.h"

namespace fieldmend {

std::pair<int, int> plane_size(const Grid& g, Plane plane) {
    switch (plane) {
        case Plane::axial: return {g.nx(), g.ny()};
        case Plane::coronal: return {g.nx(), g.nz()};
        case Plane::sagittal: return {g.ny(), g.nz()};
    }
    // Reached only by a value outside the three enumerators; the zero size then makes plane_of
    // return an empty slice.
    return {0, 0};
}

std::array<int, 3> plane_voxel(Plane plane, int u, int v, int at) {
    switch (plane) {
        case Plane::axial: return {u, v, at};
        case Plane::coronal: return {u, at, v};
        case Plane::sagittal: return {at, u, v};
    }
    return {0, 0, 0};
}

// Inverse of plane_voxel: sagittal voxel (3, 5, 7) gives (5, 7, 3), and plane_voxel(sagittal, 5,
// 7, 3) gives (3, 5, 7) back. Change the two together.
std::array<int, 3> voxel_in_plane(Plane plane, const std::array<int, 3>& p) {
    switch (plane) {
        case Plane::axial: return {p[0], p[1], p[2]};
        case Plane::coronal: return {p[0], p[2], p[1]};
        case Plane::sagittal: return {p[1], p[2], p[0]};
    }
    return {0, 0, 0};
}

// The index `at` is not checked, so the caller keeps it within the plane's own axis.
std::vector<double> plane_of(const double* volume, const Grid& g, Plane plane, int at) {
    const auto [w, h] = plane_size(g, plane);
    std::vector<double> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    const std::size_t nx = static_cast<std::size_t>(g.nx()), nxy = nx * static_cast<std::size_t>(g.ny());
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u) {
            const auto [i, j, k] = plane_voxel(plane, u, v, at);
            out[static_cast<std::size_t>(v) * static_cast<std::size_t>(w) + static_cast<std::size_t>(u)] =
                volume[static_cast<std::size_t>(k) * nxy + static_cast<std::size_t>(j) * nx +
                       static_cast<std::size_t>(i)];
        }
    return out;
}

std::array<double, 3> world_mm(const Grid& grid, const std::array<int, 3>& voxel) {
    // The fourth coordinate of 1 brings in the affine's translation; the result is still in the
    // grid's own unit.
    const Eigen::Vector4d world = to_eigen(grid.voxel_to_world) * Eigen::Vector4d(voxel[0], voxel[1], voxel[2], 1.0);
    const double mm = millimetres_per_unit(grid.units);
    return {world[0] * mm, world[1] * mm, world[2] * mm};
}

std::array<std::uint8_t, 3> diverging_colour(double t) {
    // Blue (33, 102, 172) through near white (247, 247, 247) to red (178, 24, 43).
    constexpr double blue[3] = {33, 102, 172}, white[3] = {247, 247, 247}, red[3] = {178, 24, 43};
    // Infinities count as not finite too, so they turn near white like NaN instead of taking an
    // end colour.
    t = std::clamp(std::isfinite(t) ? t : 0.0, -1.0, 1.0);
    const double* end = t < 0 ? blue : red;
    const double a = std::abs(t);
    std::array<std::uint8_t, 3> c{};
    // For t = -0.5 red is 247 + 0.5 * (33 - 247) = 140, and green is 174.5, rounded to 175.
    for (int n = 0; n < 3; ++n) c[n] = static_cast<std::uint8_t>(std::lround(white[n] + a * (end[n] - white[n])));
    return c;
}

void blend_overlay(std::vector<std::uint8_t>& rgb, int width, int left, int top, int block,
                   const std::vector<double>& slice, int nx, int ny, double scale, double opacity) {
    // The height follows from the buffer's size; a width of zero gives height 0, so nothing is
    // drawn and nothing is divided by zero.
    const int height = width > 0 ? static_cast<int>(rgb.size() / 3 / static_cast<std::size_t>(width)) : 0;
    opacity = std::clamp(opacity, 0.0, 1.0);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const double value =
                slice[static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(i)];
            if (!std::isfinite(value)) continue;
            const auto colour = diverging_colour(value / scale);
            // Slice rows count upwards and picture rows downwards: with ny = 4, block = 3 and top
            // = 10, row 0 starts at y = 19 and row 3 at y = 10.
            const int y0 = top + (ny - 1 - j) * block, x0 = left + i * block;
            // Clipping to the picture lets a zoomed or shifted slice hang over any edge without
            // writing outside the buffer.
            for (int y = std::max(y0, 0); y < std::min(y0 + block, height); ++y)
                for (int x = std::max(x0, 0); x < std::min(x0 + block, width); ++x) {
                    std::uint8_t* p = &rgb[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                                static_cast<std::size_t>(x))];
                    for (int n = 0; n < 3; ++n)
                        p[n] = static_cast<std::uint8_t>(std::lround((1 - opacity) * p[n] + opacity * colour[n]));
                }
        }
}

double overlay_scale(const std::vector<double>& values) {
    std::vector<double> magnitude(values.size());
    std::transform(values.begin(), values.end(), magnitude.begin(), [](double v) { return std::abs(v); });
    const double scale = finite_quantile(magnitude, 0.99).value_or(1.0);
    // An overlay of zeros has quantile 0; returning 1 keeps value / scale defined.
    return scale > 0 && std::isfinite(scale) ? scale : 1.0;
}

// The grid comes from the first series alone, and the second is read at the same volume and voxel
// indices, so both must have the same size.
Result<PairScales> sampled_pair_scales(VolumeAccess& first, VolumeAccess& second) {
    const Grid& g = first.grid();
    const int volumes = g.volumes();
    constexpr int most_volumes = 8;
    std::vector<int> chosen;
    // The first and last volumes are included: 100 volumes give 0, 14, 28, 42, 57, 71, 85 and 99.
    for (int n = 0; n < std::min(volumes, most_volumes); ++n)
        chosen.push_back(volumes <= most_volumes ? n
                                                 : static_cast<int>(std::lround(static_cast<double>(n) * (volumes - 1) /
                                                                                (most_volumes - 1))));
    const std::size_t per_volume = g.voxels_per_volume();
    // The division rounds down: 8 volumes of 262144 voxels give stride 2 and 1048576 samples.
    const std::size_t stride = std::max<std::size_t>(1, chosen.size() * per_volume / 1000000);
    std::vector<double> both, magnitude, a, b;
    both.reserve(2 * (chosen.size() * per_volume / stride + 1));
    magnitude.reserve(chosen.size() * per_volume / stride + 1);
    // The stride runs on across volumes, as over the whole series.
    for (std::size_t n = 0; n < chosen.size(); ++n) {
        if (Status read = first.read(chosen[n], a); !read) return read.error();
        if (Status read = second.read(chosen[n], b); !read) return read.error();
        // Finds the first multiple of the stride at or after this volume's start. With stride 3
        // and 10 voxels a volume, volume 0 ends on sample 9, so volume 1 starts at overall index
        // 12, its own index 2.
        const std::size_t start = n * per_volume, first_sample = (start + stride - 1) / stride * stride - start;
        for (std::size_t i = first_sample; i < per_volume; i += stride) {
            both.push_back(a[i]);
            both.push_back(b[i]);
            magnitude.push_back(std::abs(a[i] - b[i]));
        }
    }
    PairScales scales;
    std::tie(scales.low, scales.high) = robust_window(both);
    const double d = finite_quantile(magnitude, 0.99).value_or(1.0);
    // Identical series have a quantile of 0, which could not serve as a display range.
    scales.difference = d > 0 && std::isfinite(d) ? d : 1.0;
    return scales;
}

}  // namespace fieldmend

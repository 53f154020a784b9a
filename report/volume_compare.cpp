/*
 * Measures how far apart two equally sized series are. The image overload checks that sizes agree
 * and buffers are full, then hands raw pointers to the array overload, which checks the dimensions
 * and the interior. That one fills an Accumulator for each volume and merges it into the totals,
 * so each voxel is read once. Volume 0 counts in the overall figures but not in those for later
 * volumes.
 */
#include "report/volume_compare.h"

#include <algorithm>
#include <cmath>

namespace fieldmend {

namespace {
// Squares are summed in long double so that millions of voxels lose nothing.
struct Accumulator {
    long double sum_sq = 0;
    double max_abs = 0;
    bool not_a_number = false;  // a NaN difference must show, not be skipped
    std::size_t count = 0;
    void add(double d) {
        // Casting one factor first makes the product long double as well, not just the sum.
        sum_sq += static_cast<long double>(d) * d;
        if (std::isnan(d)) not_a_number = true;
        // std::max keeps its first argument when the second is NaN, so the largest difference
        // alone would hide a NaN; the flag above carries it to stats().
        max_abs = std::max(max_abs, std::abs(d));
        ++count;
    }
    // Merging gives the same count and maximum as adding the other's differences one by one.
    void add(const Accumulator& o) {
        sum_sq += o.sum_sq;
        not_a_number = not_a_number || o.not_a_number;
        max_abs = std::max(max_abs, o.max_abs);
        count += o.count;
    }
    DifferenceStats stats() const {
        DifferenceStats s;
        s.count = count;
        s.max_abs = not_a_number ? std::nan("") : max_abs;
        // Without samples the RMS is 0 instead of 0 / 0; this happens for later_volumes when the
        // series has one volume. A NaN difference reaches the RMS through the sum.
        s.rms = count ? static_cast<double>(std::sqrt(sum_sq / static_cast<long double>(count))) : 0.0;
        return s;
    }
};

}  // namespace

Result<SeriesComparison> compare_series(const double* a, const double* b, const std::array<int, 4>& dims,
                                        int interior) {
    const int nx = dims[0], ny = dims[1], nz = dims[2], nw = dims[3];
    if (nx <= 0 || ny <= 0 || nz <= 0 || nw <= 0)
        return Error(format("ERROR: Cannot compare series of %d x %d x %d x %d voxels.", nx, ny, nz, nw));
    // The edge is taken from both sides: with nx = 64 an interior of 31 leaves two columns and 32
    // is refused. Slices are not trimmed, so nz plays no part.
    if (interior < 0 || 2 * interior >= nx || 2 * interior >= ny)
        return Error(format("ERROR: An edge of %d voxels leaves no interior in a %d x %d slice.", interior, nx, ny));
    const std::size_t nv = static_cast<std::size_t>(nx) * ny * nz;
    SeriesComparison result;
    Accumulator later, all;
    for (int v = 0; v < nw; ++v) {
        Accumulator acc;
        for (int z = 0; z < nz; ++z)
            for (int y = interior; y < ny - interior; ++y)
                for (int x = interior; x < nx - interior; ++x) {
                    // x runs fastest, then y, z and volume; starting from the std::size_t volume
                    // size keeps the sum out of int range limits.
                    const std::size_t i = nv * v + (static_cast<std::size_t>(z) * ny + y) * nx + x;
                    acc.add(a[i] - b[i]);
                }
        result.per_volume.push_back(acc.stats());
        if (v > 0) later.add(acc);
        all.add(acc);
    }
    result.later_volumes = later.stats();
    result.overall = all.stats();
    return result;
}

std::string series_size_text(const Grid& grid) {
    return format("%d x %d x %d x %d", grid.size[0], grid.size[1], grid.size[2], grid.size[3]);
}

Result<SeriesComparison> compare_series(const Image& a, const Image& b, int interior) {
    if (a.grid.size != b.grid.size)
        return Error(format("ERROR: The series are %s and %s voxels; only series of the same size can be compared.",
                            series_size_text(a.grid).c_str(), series_size_text(b.grid).c_str()));
    // The array overload cannot know the buffer lengths, so a short buffer has to be caught here
    // before it is indexed.
    for (const Image* image : {&a, &b})
        if (image->voxels.size() != image->grid.voxel_count())
            return Error(format("ERROR: A series of %s voxels holds %zu values, not %zu.",
                                series_size_text(image->grid).c_str(), image->voxels.size(),
                                image->grid.voxel_count()));
    return compare_series(a.voxels.data(), b.voxels.data(), a.grid.size, interior);
}

}  // namespace fieldmend

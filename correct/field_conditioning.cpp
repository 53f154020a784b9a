/*
 * Cleans a field map in place before it is used: outliers give way to local medians, voxels
 * outside a mask are filled from those inside, and the map is smoothed with a Gaussian.
 * run_conditioning fixes the order of these steps. They share a mask of one flag per voxel, made
 * by mask_flags; for despiking and smoothing a null mask means that every voxel counts. Each step
 * computes its results from values it has not yet overwritten, so the scan order does not affect
 * them.
 */
#include "correct/field_conditioning.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

#include "core/parallel.h"

namespace fieldmend {

namespace {

struct Volume {
    int nx, ny, nz;
    std::size_t at(int x, int y, int z) const {
        return (static_cast<std::size_t>(z) * static_cast<std::size_t>(ny) + static_cast<std::size_t>(y)) *
                   static_cast<std::size_t>(nx) +
               static_cast<std::size_t>(x);
    }
    bool holds(int x, int y, int z) const { return x >= 0 && y >= 0 && z >= 0 && x < nx && y < ny && z < nz; }
    std::size_t size() const { return at(0, 0, nz); }
};

Volume volume_of(const Image& image) { return {image.grid.nx(), image.grid.ny(), image.grid.nz()}; }

// The voxel and four pairs of opposite neighbours at least.
constexpr std::size_t min_window = 9;

// Reorders v, which must not be empty. With an even count nth_element leaves the lower half in
// front of mid, so its maximum is the other middle value: {4, 1, 3, 2} gives 3 and 2, hence 2.5.
double median_of(std::vector<double>& v) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2) return *mid;
    const double upper = *mid;
    return 0.5 * (upper + *std::max_element(v.begin(), mid));
}

}  // namespace

// Any nonzero mask value counts as inside. The comparison stores exactly 1, the value fill_outside
// searches for. Only the mask's first volume is read.
Result<std::vector<char>> mask_flags(const Image& mask, const Grid& field_grid) {
    const std::size_t voxels = field_grid.voxels_per_volume();
    if (!mask.grid.same_volume_shape(field_grid) || mask.voxels.size() < voxels)
        return Error(format("ERROR: the field-map mask is %d x %d x %d; the field map is %d x %d x %d.", mask.grid.nx(),
                            mask.grid.ny(), mask.grid.nz(), field_grid.nx(), field_grid.ny(), field_grid.nz()));
    std::vector<char> inside(voxels);
    for (std::size_t i = 0; i < voxels; ++i) inside[i] = mask.voxels[i] != 0.0;
    return inside;
}

// Returns how many voxels changed. New values collect in medians while the windows read the
// untouched field, so one replaced spike cannot influence its neighbours' verdicts. A given mask
// must hold a flag for each voxel, as it is indexed unchecked.
int despike_field(Image& field, const std::vector<char>* inside) {
    const Volume g = volume_of(field);
    const std::size_t n = g.size();
    if (field.voxels.size() < n) return 0;
    auto in = [&](std::size_t i) { return !inside || (*inside)[i]; };
    std::vector<double> medians(field.voxels.begin(), field.voxels.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<double> window, deviations;
    window.reserve(27);
    for (int z = 0; z < g.nz; ++z)
        for (int y = 0; y < g.ny; ++y)
            for (int x = 0; x < g.nx; ++x) {
                const std::size_t i = g.at(x, y, z);
                if (!in(i)) continue;
                window.assign(1, field.voxels[i]);
                // Half of the 26 offsets; each with its opposite.
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            // Runs from -13 to 13, and opposite offsets have opposite signs.
                            // Keeping the positive ones takes each pair once: (dx, dy, dz) = (1,
                            // 0, 0) gives 1 and brings (-1, 0, 0) along. Zero is the voxel itself,
                            // already in the window.
                            const int order = (dz * 3 + dy) * 3 + dx;
                            if (order <= 0) continue;
                            // A pair is dropped whole when either end is off the grid or masked
                            // out. That keeps the window balanced: on a linear ramp the median
                            // stays the voxel's own value, even beside a border.
                            if (!g.holds(x + dx, y + dy, z + dz) || !g.holds(x - dx, y - dy, z - dz)) continue;
                            const std::size_t a = g.at(x + dx, y + dy, z + dz), b = g.at(x - dx, y - dy, z - dz);
                            if (!in(a) || !in(b)) continue;
                            window.push_back(field.voxels[a]);
                            window.push_back(field.voxels[b]);
                        }
                // On a face of the grid four pairs remain, just the 9 values needed; on an edge
                // there is one pair and at a corner none, so those voxels keep their value.
                if (window.size() < min_window) continue;  // too few neighbours to judge by
                const double m = median_of(window);
                deviations.clear();
                for (double w : window) deviations.push_back(std::fabs(w - m));
                // 1.4826 scales the median absolute deviation to the standard deviation of normal
                // noise. If over half the window is equal, sd is 0 and any departure is replaced:
                // a 5 among zeros becomes 0.
                const double sd = 1.4826 * median_of(deviations);
                medians[i] = std::fabs(field.voxels[i] - m) > 3.0 * sd ? m : field.voxels[i];
            }
    int changed = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (in(i) && medians[i] != field.voxels[i]) {
            field.voxels[i] = medians[i];
            ++changed;
        }
    return changed;
}

// Grows the filled region by one layer of voxels a pass, each new voxel taking the mean of its
// filled neighbours among the 26 around it. In a single row, 4 ? ? ? 8 becomes 4 4 ? 8 8 and then
// 4 4 6 8 8. With nothing inside there is nothing to grow from, and the field stays as it is.
void fill_outside(Image& field, const std::vector<char>& inside) {
    const Volume g = volume_of(field);
    const std::size_t n = g.size();
    if (field.voxels.size() < n || inside.size() < n) return;
    std::vector<char> filled(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(n));
    if (std::find(filled.begin(), filled.end(), 1) == filled.end()) return;
    std::vector<std::size_t> layer;
    std::vector<double> values;
    for (;;) {
        layer.clear();
        values.clear();
        for (int z = 0; z < g.nz; ++z)
            for (int y = 0; y < g.ny; ++y)
                for (int x = 0; x < g.nx; ++x) {
                    const std::size_t i = g.at(x, y, z);
                    if (filled[i]) continue;
                    double sum = 0;
                    int count = 0;
                    for (int dz = -1; dz <= 1; ++dz)
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                if (!g.holds(x + dx, y + dy, z + dz)) continue;
                                const std::size_t j = g.at(x + dx, y + dy, z + dz);
                                if (filled[j]) sum += field.voxels[j], ++count;
                            }
                    if (count > 0) layer.push_back(i), values.push_back(sum / count);
                }
        if (layer.empty()) return;
        // Written only after the whole scan; marking voxels during it would let values run along
        // the scan direction within one pass.
        for (std::size_t k = 0; k < layer.size(); ++k) {
            field.voxels[layer[k]] = values[k];
            filled[layer[k]] = 1;
        }
    }
}

// Smooths value times weight and the weight alone, then divides one by the other. Masked-out
// voxels have weight 0 and so add nothing, and the division also makes up for kernel parts cut off
// at the border, so a constant field stays constant. For the same reason the kernel needs no
// normalising.
void smooth_field(Image& field, double sigma_mm, const std::vector<char>* inside) {
    const Volume g = volume_of(field);
    const std::size_t n = g.size();
    if (!(sigma_mm > 0) || field.voxels.size() < n) return;
    // Weighted sums of value and weight, one axis after the other (the Gaussian separates).
    // The buffers' pages are made on the threads: zeroed on this one, they took longer than a pass.
    std::vector<double> value, weight, v2, w2;
    for (std::vector<double>* b : {&value, &weight, &v2, &w2}) resize_on_threads(*b, n);
    parallel_for(n, 8192, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const double w = !inside || (*inside)[i] ? 1.0 : 0.0;
            value[i] = w * field.voxels[i];
            weight[i] = w;
        }
    });
    const int sizes[3] = {g.nx, g.ny, g.nz};
    const std::size_t strides[3] = {1, static_cast<std::size_t>(g.nx), static_cast<std::size_t>(g.nx) * g.ny};
    for (int axis = 0; axis < 3; ++axis) {
        const double spacing = std::fabs(field.grid.spacing_mm()[static_cast<std::size_t>(axis)]);
        // Sigma in voxels: 4 mm at a spacing of 2 mm is 2, giving a radius of 6 and 13 weights, if
        // the axis has at least 6 samples.
        const double sigma = sigma_mm / (spacing > 0 ? spacing : 1.0);
        // Weights past the axis's length are never used: the radius stops there (a tiny spacing
        // gives a sigma no int holds).
        const int radius = static_cast<int>(std::min(std::ceil(3.0 * sigma), static_cast<double>(sizes[axis])));
        if (radius < 1 || sizes[axis] < 2) continue;
        std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
        for (int k = -radius; k <= radius; ++k)
            kernel[static_cast<std::size_t>(k + radius)] = std::exp(-0.5 * (k / sigma) * (k / sigma));
        const std::size_t stride = strides[axis];
        const int length = sizes[axis];
        // Each voxel's sums its own: the same bits on any threads.
        parallel_for(n, std::max<std::size_t>(1, 8192 / static_cast<std::size_t>(2 * radius + 1)),
                     [&](std::size_t lo, std::size_t hi) {
                         // The position along the axis stepped with i, divided out once a range.
                         int j = static_cast<int>(lo / stride % static_cast<std::size_t>(length));
                         // With stride 4 and length 3, a range starting at voxel 10 has j = 2 and
                         // left = 2: voxels 10 and 11 finish that position, and 12 wraps to j = 0
                         // on the next line.
                         std::size_t left = stride - lo % stride;  // voxels before j steps
                         for (std::size_t i = lo; i < hi; ++i) {
                             if (left == 0) {
                                 left = stride;
                                 if (++j == length) j = 0;
                             }
                             --left;
                             double sv = 0, sw = 0;
                             // Clipped to the line: at j = 0 the sum starts at k = 0. Without
                             // this, m would reach into a neighbouring line or outside the buffer.
                             for (int k = std::max(-radius, -j); k <= std::min(radius, length - 1 - j); ++k) {
                                 const double c = kernel[static_cast<std::size_t>(k + radius)];
                                 const std::size_t m = static_cast<std::size_t>(
                                     static_cast<std::ptrdiff_t>(i) + k * static_cast<std::ptrdiff_t>(stride));
                                 sv += c * value[m];
                                 sw += c * weight[m];
                             }
                             v2[i] = sv;
                             w2[i] = sw;
                         }
                     });
        // The next axis reads what this one wrote; a skipped axis leaves both buffers as they
        // were.
        value.swap(v2);
        weight.swap(w2);
    }
    parallel_for(n, 8192, [&](std::size_t lo, std::size_t hi) {
        // Outside voxels keep their old values here, which is why run_conditioning fills them
        // again.
        for (std::size_t i = lo; i < hi; ++i)
            if ((!inside || (*inside)[i]) && weight[i] > 0) field.voxels[i] = value[i] / weight[i];
    });
}

// Despiking comes before the first fill so that a spike at the mask's rim is not spread outward.
// The second fill rebuilds the outside from the smoothed inside; otherwise a step would remain at
// the rim. When memory runs out, steps already done stay in the field.
Status run_conditioning(Image& field, const FieldConditioning& c) {
    try {
        if (c.despike) despike_field(field, c.inside);
        if (c.inside) fill_outside(field, *c.inside);
        if (c.smooth_mm > 0) {
            smooth_field(field, c.smooth_mm, c.inside);
            if (c.inside) fill_outside(field, *c.inside);
        }
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    return Status::success();
}

}  // namespace fieldmend

#include "correct/resample.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/constants.h"

#include "core/parallel.h"

namespace fieldmend {

namespace {

constexpr int max_window = 8;

// 1 / prod_{j != k} (k - j) for a window of m consecutive integer nodes, k = 0 .. m-1:
// the denominators of the Lagrange weights depend only on the window's size.
struct InverseDenominators {
    std::array<std::array<double, max_window>, max_window + 1> by_size{};
    InverseDenominators() {
        for (int m = 1; m <= max_window; ++m)
            for (int k = 0; k < m; ++k) {
                double d = 1.0;
                for (int j = 0; j < m; ++j)
                    if (j != k) d *= static_cast<double>(k - j);
                by_size[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] = 1.0 / d;
            }
    }
};
const InverseDenominators inverse_denominators;

// Neighbouring columns of one row at a time: GCC/Clang vector extensions, lowered to
// whatever the target offers (two lanes fill an SSE2 register).
constexpr int lane_count = 4;
typedef double Lanes __attribute__((vector_size(lane_count * sizeof(double))));
typedef std::int64_t LaneBits __attribute__((vector_size(lane_count * sizeof(double))));
typedef std::int32_t LaneRows __attribute__((vector_size(lane_count * sizeof(std::int32_t))));

// One value (double) or lane_count neighbouring values (Lanes) of a row. Vectors travel
// by reference: by value they would depend on the target's vector registers.
template <typename T> __attribute__((always_inline)) inline void load(const double* at, T& v) {
    std::memcpy(&v, at, sizeof v);
}

// Sum over the window of M nodes lo .. lo+M-1 (value of node k at ys[k * stride]):
// weight k is the product of (x - node) over the other nodes, prefix times suffix
// products, times its fixed inverse denominator. With T = Lanes every lane computes
// exactly what T = double computes for it.
template <int M, typename T>
__attribute__((always_inline)) inline void window_sum(const double* ys, std::ptrdiff_t stride, int lo, const T& x,
                                                      T& sum) {
    const auto& inv = inverse_denominators.by_size[M];
    T d[M];
    for (int j = 0; j < M; ++j) d[j] = x - static_cast<double>(lo + j);
    T left[M];
    left[0] = T{} + 1.0;
    for (int j = 1; j < M; ++j) left[j] = left[j - 1] * d[j - 1];
    T right = T{} + 1.0;
    sum = T{};
    for (int k = M - 1; k >= 0; --k) {
        T y;
        load(ys + (lo + k) * stride, y);
        sum += left[k] * right * inv[static_cast<std::size_t>(k)] * y;
        right *= d[k];
    }
}

// i: the first of the nodes 0 .. n-1 at or above x, as the general search finds it (n past
// the end, NaN included). True when x is node i itself.
__attribute__((always_inline)) inline bool first_node_at_or_above(int n, double x, int& i) {
    if (x <= 0.0) {
        i = 0;
        return x == 0.0;
    }
    if (x <= static_cast<double>(n - 1)) {
        const int below = static_cast<int>(x);  // floor, x being positive
        const bool on_node = static_cast<double>(below) == x;
        i = on_node ? below : below + 1;
        return on_node;
    }
    i = n;
    return false;
}

// The window sum around node i (n >= 3): four nodes on each side, cut at the ends.
template <typename T>
__attribute__((always_inline)) inline void window_around(const double* ys, std::ptrdiff_t stride, int n, int i,
                                                         const T& x, T& sum) {
    const int lo = std::max(i - 4, 0);
    switch (std::min(i + 3, n - 1) - lo + 1) {
        case 8: return window_sum<8>(ys, stride, lo, x, sum);
        case 7: return window_sum<7>(ys, stride, lo, x, sum);
        case 6: return window_sum<6>(ys, stride, lo, x, sum);
        case 5: return window_sum<5>(ys, stride, lo, x, sum);
        case 4: return window_sum<4>(ys, stride, lo, x, sum);
        default: return window_sum<3>(ys, stride, lo, x, sum);  // n = 3
    }
}

// lagrange_interpolate over the nodes 0 .. n-1, the values strided.
__attribute__((always_inline)) inline double unit_nodes(const double* ys, std::ptrdiff_t stride, int n, double x) {
    if (n < 3) {
        if (n <= 0) return 0.0;
        if (n == 1) return ys[0];
        return ((x - 1.0) * ys[0] - x * ys[stride]) / -1.0;
    }
    int i;
    // At a node the polynomial takes the node's value exactly.
    if (first_node_at_or_above(n, x, i)) return ys[i * stride];
    double sum;
    window_around(ys, stride, n, i, x, sum);
    return sum;
}

// A sample position on a line of n nodes: before the first node or after the last it takes
// that node (the window is never evaluated outside the line); inside, and NaN, as it is.
__attribute__((always_inline)) inline double on_line(int n, double x) {
    const double last = static_cast<double>(n - 1);
    return x < 0.0 ? 0.0 : (x > last ? last : x);
}

// unit_nodes at a position taken onto the line.
__attribute__((always_inline)) inline double line_sample(const double* ys, std::ptrdiff_t stride, int n, double x) {
    return unit_nodes(ys, stride, n, on_line(n, x));
}

// line_sample for lane_count neighbouring columns (before + l, rows strided by `row`) at the
// positions p_in, anywhere (n >= 3): lanes that share their window are summed together.
__attribute__((always_inline)) inline void sample_lanes(const double* before, std::ptrdiff_t row, int n,
                                                        const Lanes& p_in, double* out) {
    Lanes p;
    for (int l = 0; l < lane_count; ++l) p[l] = on_line(n, p_in[l]);
    int i[lane_count];
    bool on_node[lane_count];
    bool same = true;
    for (int l = 0; l < lane_count; ++l) {
        on_node[l] = first_node_at_or_above(n, p[l], i[l]);
        same = same && i[l] == i[0];
    }
    if (!same) {
        for (int l = 0; l < lane_count; ++l) out[l] = unit_nodes(before + l, row, n, p[l]);
        return;
    }
    Lanes sum;
    window_around(before, row, n, i[0], p, sum);
    for (int l = 0; l < lane_count; ++l) out[l] = on_node[l] ? before[i[0] * row + l] : sum[l];
}

// Samples lane_count neighbouring columns (before + l, rows strided by `row`) at the
// positions p, all strictly inside (3, ny-4): each lane has the full window of rows
// m-3 .. m+4, m = floor(p). Writes the values to out.
__attribute__((always_inline)) inline void sample_inside(const double* before, std::ptrdiff_t row, const Lanes& p,
                                                         double* out) {
    // floor, every position being positive: truncation, converted in one step for all lanes.
    const LaneRows m = __builtin_convertvector(p, LaneRows);
    const Lanes md = __builtin_convertvector(m, Lanes);
    bool same = true;
    for (int l = 1; l < lane_count; ++l) same = same && m[l] == m[0];
    Lanes y[max_window];
    if (same) {
        // One window for all the columns, the usual case for a smooth field: plain loads.
        for (int k = 0; k < max_window; ++k) std::memcpy(&y[k], before + (m[0] - 3 + k) * row, sizeof(Lanes));
    } else {
        for (int k = 0; k < max_window; ++k) {
            y[k] = Lanes{};
            for (int l = 0; l < lane_count; ++l) y[k][l] = before[(m[l] - 3 + k) * row + l];
        }
    }
    const auto& inv = inverse_denominators.by_size[max_window];
    // d_k = p - (m - 3 + k). p - m is exact (the two lie within a factor of two), so each
    // d_k rounds exactly as p - node does.
    const Lanes t = p - md;
    const Lanes d0 = t + 3.0, d1 = t + 2.0, d2 = t + 1.0, d3 = t;
    const Lanes d4 = t - 1.0, d5 = t - 2.0, d6 = t - 3.0, d7 = t - 4.0;
    const Lanes p01 = d0 * d1, p23 = d2 * d3, p45 = d4 * d5, p67 = d6 * d7;
    const Lanes p0123 = p01 * p23, p4567 = p45 * p67;
    // Weight k is the product of every d but d_k; each pair shares the product of the other six.
    const Lanes s01 = (p23 * p4567) * (d1 * (inv[0] * y[0]) + d0 * (inv[1] * y[1]));
    const Lanes s23 = (p01 * p4567) * (d3 * (inv[2] * y[2]) + d2 * (inv[3] * y[3]));
    const Lanes s45 = (p0123 * p67) * (d5 * (inv[4] * y[4]) + d4 * (inv[5] * y[5]));
    const Lanes s67 = (p0123 * p45) * (d7 * (inv[6] * y[6]) + d6 * (inv[7] * y[7]));
    const Lanes sum = (s01 + s23) + (s45 + s67);
    // A position on a node takes the node's value exactly (y[3] holds row m).
    const LaneBits on_node = p == md;
    const LaneBits bits = (reinterpret_cast<LaneBits>(y[3]) & on_node) | (reinterpret_cast<LaneBits>(sum) & ~on_node);
    std::memcpy(out, &bits, sizeof bits);
}

// Resamples one block of neighbouring lines: `width` lanes side by side (unit stride), each a
// line of n samples. before holds the block as it was, sample k of lane l at before[k * width + l];
// field and image hold sample k of lane l at [k * stride + l]. Lanes 0 and width-1 and samples 0
// and n-1 are left alone (width > 2, n > 2).
__attribute__((always_inline)) inline void resample_block(const double* before, int width, int n, const double* field,
                                                          std::ptrdiff_t field_stride, double* image,
                                                          std::ptrdiff_t image_stride, double shift_per_tesla) {
    const std::ptrdiff_t row = width;
    const double first_inside = 3.0, last_inside = static_cast<double>(n - 4);
    for (int j = 1; j <= n - 2; ++j) {
        double* out = image + j * image_stride;
        const double* f = field + j * field_stride;
        const double node = static_cast<double>(j);
        // Lanes 0 and width-1 keep their values.
        const int last = width - 2;
        if (last < lane_count) {
            for (int x = 1; x <= last; ++x) out[x] = line_sample(before + x, row, n, node + shift_per_tesla * f[x]);
            continue;
        }
        for (int x = 1;; x += lane_count) {
            // The last group ends at the last lane, overlapping the one before: its shared
            // lanes get the same values again (they come from `before`).
            x = std::min(x, last - lane_count + 1);
            Lanes shift;
            std::memcpy(&shift, f + x, sizeof shift);
            const Lanes p = node + shift_per_tesla * shift;
            const LaneBits inside = (p > first_inside) & (p < last_inside);
            bool all_inside = true;
            for (int l = 0; l < lane_count; ++l) all_inside = all_inside && inside[l] != 0;
            if (all_inside) {
                sample_inside(before + x, row, p, out + x);
            } else {
                sample_lanes(before + x, row, n, p, out + x);
            }
            if (x == last - lane_count + 1) break;
        }
    }
}

// to[c * to_row + r] = from[r * from_row + c] for r < rows, c < columns: a block with its two
// axes swapped, four by four through vector shuffles.
__attribute__((always_inline)) inline void transpose(const double* from, std::ptrdiff_t from_row, double* to,
                                                     std::ptrdiff_t to_row, int rows, int columns) {
    int r = 0;
    for (; r + lane_count <= rows; r += lane_count) {
        int c = 0;
        for (; c + lane_count <= columns; c += lane_count) {
            Lanes a, b, d, e;
            load(from + r * from_row + c, a);
            load(from + (r + 1) * from_row + c, b);
            load(from + (r + 2) * from_row + c, d);
            load(from + (r + 3) * from_row + c, e);
            // __builtin_shufflevector (constant lanes) is understood by GCC 12 and clang alike.
            const Lanes ab0 = __builtin_shufflevector(a, b, 0, 4, 2, 6),
                        ab1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
            const Lanes de0 = __builtin_shufflevector(d, e, 0, 4, 2, 6),
                        de1 = __builtin_shufflevector(d, e, 1, 5, 3, 7);
            const Lanes out[lane_count] = {
                __builtin_shufflevector(ab0, de0, 0, 1, 4, 5), __builtin_shufflevector(ab1, de1, 0, 1, 4, 5),
                __builtin_shufflevector(ab0, de0, 2, 3, 6, 7), __builtin_shufflevector(ab1, de1, 2, 3, 6, 7)};
            for (int l = 0; l < lane_count; ++l) std::memcpy(to + (c + l) * to_row + r, &out[l], sizeof(Lanes));
        }
        for (; c < columns; ++c)
            for (int l = 0; l < lane_count; ++l) to[c * to_row + r + l] = from[(r + l) * from_row + c];
    }
    for (; r < rows; ++r)
        for (int c = 0; c < columns; ++c) to[c * to_row + r] = from[r * from_row + c];
}

}  // namespace

double lagrange_interpolate_unit_nodes(const double* ys, int n, double x) { return unit_nodes(ys, 1, n, x); }

namespace {

// A work buffer of this thread's, kept between calls: one made afresh for every slice costs the
// system more (pages mapped, cleared and unmapped) than the slice's work.
std::vector<double>& scratch(int which, std::size_t size) {
    thread_local std::vector<double> buffers[3];
    std::vector<double>& b = buffers[which];
    if (b.size() < size) b.resize(size);
    return b;
}

// The lines of slices (or, along z, of rows y) first .. last-1. Cloned for AVX2, picked at
// load time: the lanes then fill one register. That clone uses no FMA, so both round alike
// and give the same results.
__attribute__((target_clones("avx2", "default"))) void resample_range(double* image, const double* field,
                                                                      const std::array<int, 3>& shape,
                                                                      const PhaseEncoding& pe, int first, int last) {
    const int nx = shape[0], ny = shape[1], nz = shape[2];
    const double shift_per_tesla = pe.shift_per_tesla();
    const std::size_t row = static_cast<std::size_t>(nx);
    const std::size_t slice = row * static_cast<std::size_t>(ny);
    if (pe.axis == 1) {
        // Lines along y: a slice is a block of nx lanes (rows strided by nx), read from a copy
        // of the slice as it was, since every new value comes from the old ones.
        if (ny <= 2) return;
        std::vector<double>& before = scratch(0, slice);
        for (int k = first; k < last; ++k) {
            double* img = image + static_cast<std::size_t>(k) * slice;
            const double* fld = field + static_cast<std::size_t>(k) * slice;
            std::memcpy(before.data(), img, slice * sizeof(double));
            resample_block(before.data(), nx, ny, fld, nx, img, nx, shift_per_tesla);
        }
    } else if (pe.axis == 2) {
        // Lines along z: the row y of every slice makes a block of nx lanes, samples strided by a
        // slice; the block is copied compact.
        if (nz <= 2) return;
        std::vector<double>& before = scratch(0, row * static_cast<std::size_t>(nz));
        const auto stride = static_cast<std::ptrdiff_t>(slice);
        for (int y = first; y < last; ++y) {
            double* img = image + static_cast<std::size_t>(y) * row;
            const double* fld = field + static_cast<std::size_t>(y) * row;
            for (int k = 0; k < nz; ++k)
                std::memcpy(before.data() + static_cast<std::size_t>(k) * row,
                            img + static_cast<std::size_t>(k) * slice, row * sizeof(double));
            resample_block(before.data(), nx, nz, fld, stride, img, stride, shift_per_tesla);
        }
    } else if (pe.axis == 0) {
        // Lines along x: each slice (image and field) swapped into y-fastest order, where its
        // lines lie as the y path's do, resampled there, and its interior swapped back (the
        // edges keep their values).
        if (ny <= 2) return;
        std::vector<double>&before = scratch(0, slice), &moved = scratch(1, slice), &fld_t = scratch(2, slice);
        for (int k = first; k < last; ++k) {
            double* img = image + static_cast<std::size_t>(k) * slice;
            transpose(img, nx, before.data(), ny, ny, nx);
            transpose(field + static_cast<std::size_t>(k) * slice, nx, fld_t.data(), ny, ny, nx);
            resample_block(before.data(), ny, nx, fld_t.data(), ny, moved.data(), ny, shift_per_tesla);
            transpose(moved.data() + ny + 1, ny, img + nx + 1, nx, nx - 2, ny - 2);
        }
    }
}

}  // namespace

void resample_along(double* image, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe) {
    const int nx = shape[0], ny = shape[1], nz = shape[2];
    if (nx <= 2 || ny <= 0 || nz <= 0 || pe.axis < 0 || pe.axis > 2) return;
    // Slices (rows, along z) are independent: spread over the threads, each as on one.
    const int parts = pe.axis == 2 ? ny : nz;
    parallel_for(static_cast<std::size_t>(parts), 1, [&](std::size_t first, std::size_t last) {
        resample_range(image, field, shape, pe, static_cast<int>(first), static_cast<int>(last));
    });
}

}  // namespace fieldmend

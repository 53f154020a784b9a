#include "correct/resample.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

double lagrange_interpolate(const double* xs, const double* ys, int n, double x) {
    if (n <= 0) return 0.0;
    if (n == 1) return ys[0];
    if (n == 2) return ((x - xs[1]) * ys[0] - (x - xs[0]) * ys[1]) / (xs[0] - xs[1]);
    int i = 0;
    while (i < n && !(x <= xs[i])) ++i;
    const int lo = std::max(i - 4, 0);
    const int hi = std::min(i + 3, n - 1);
    double sum = 0.0;
    for (int k = lo; k <= hi; ++k) {
        double c = 1.0;
        for (int j = lo; j <= hi; ++j) {
            if (j == k) continue;
            c = c * (x - xs[j]);
            c = c / (xs[k] - xs[j]);
        }
        sum += c * ys[k];
    }
    return sum;
}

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

// Sum over the window of M nodes lo .. lo+M-1 (value of node k at ys[k * stride]):
// weight k is the product of (x - node) over the other nodes, prefix times suffix
// products, times its fixed inverse denominator.
template <int M>
__attribute__((always_inline)) inline double window_sum(const double* ys, std::ptrdiff_t stride, int lo, double x) {
    const auto& inv = inverse_denominators.by_size[M];
    double d[M];
    for (int j = 0; j < M; ++j) d[j] = x - static_cast<double>(lo + j);
    double left[M];
    left[0] = 1.0;
    for (int j = 1; j < M; ++j) left[j] = left[j - 1] * d[j - 1];
    double right = 1.0;
    double sum = 0.0;
    for (int k = M - 1; k >= 0; --k) {
        sum += left[k] * right * inv[static_cast<std::size_t>(k)] * ys[(lo + k) * stride];
        right *= d[k];
    }
    return sum;
}

// lagrange_interpolate over the nodes 0 .. n-1, the values strided.
__attribute__((always_inline)) inline double unit_nodes(const double* ys, std::ptrdiff_t stride, int n, double x) {
    if (n < 3) {
        if (n <= 0) return 0.0;
        if (n == 1) return ys[0];
        return ((x - 1.0) * ys[0] - x * ys[stride]) / -1.0;
    }
    // i: the first node at or above x, as the general search finds it (n past the end, NaN included).
    int i;
    if (x <= 0.0) {
        i = 0;
    } else if (x <= static_cast<double>(n - 1)) {
        const int below = static_cast<int>(x);  // floor, x being positive
        // At a node the polynomial takes the node's value exactly.
        if (static_cast<double>(below) == x) return ys[below * stride];
        i = below + 1;
    } else {
        i = n;
    }
    const int lo = std::max(i - 4, 0);
    switch (std::min(i + 3, n - 1) - lo + 1) {
        case 8: return window_sum<8>(ys, stride, lo, x);
        case 7: return window_sum<7>(ys, stride, lo, x);
        case 6: return window_sum<6>(ys, stride, lo, x);
        case 5: return window_sum<5>(ys, stride, lo, x);
        case 4: return window_sum<4>(ys, stride, lo, x);
        default: return window_sum<3>(ys, stride, lo, x);  // n = 3
    }
}

// Neighbouring columns of one row at a time: GCC/Clang vector extensions, lowered to
// whatever the target offers (two lanes fill an SSE2 register).
constexpr int lane_count = 4;
typedef double Lanes __attribute__((vector_size(lane_count * sizeof(double))));
typedef std::int64_t LaneBits __attribute__((vector_size(lane_count * sizeof(double))));
typedef std::int32_t LaneRows __attribute__((vector_size(lane_count * sizeof(std::int32_t))));

// Samples lane_count neighbouring columns (before + l, rows strided by `row`) at the
// positions p, all strictly inside (3, ny-4): each lane has the full window of rows
// m-3 .. m+4, m = floor(p). Writes the values to out.
__attribute__((always_inline)) inline void sample_inside(const double* before, std::ptrdiff_t row, const Lanes& p, double* out) {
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

}  // namespace

double lagrange_interpolate_unit_nodes(const double* ys, int n, double x) { return unit_nodes(ys, 1, n, x); }

// Cloned for AVX2, picked at load time: the lanes then fill one register. That clone
// uses no FMA, so both round alike and give the same results.
__attribute__((target_clones("avx2", "default")))
void resample_phase_encode(double* image, const double* field, double tacq_seconds, int nx, int ny, int nz) {
    const double shift_per_tesla = tacq_seconds * gyromagnetic_hz_per_tesla;
    const std::ptrdiff_t row = nx;
    const std::size_t slice = nx > 0 && ny > 0 ? static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) : 0;
    // The slice as it was before this call: every new value comes from the old ones.
    std::vector<double> before(nx > 2 && ny > 2 ? slice : 0);
    const double first_inside = 3.0, last_inside = static_cast<double>(ny - 4);
    for (int k = 0; k < nz; ++k) {
        std::printf("  kk= %d \n", k);
        if (nx <= 2 || ny <= 2) continue;
        double* img = image + static_cast<std::size_t>(k) * slice;
        const double* fld = field + static_cast<std::size_t>(k) * slice;
        std::memcpy(before.data(), img, slice * sizeof(double));
        for (int j = 1; j <= ny - 2; ++j) {
            double* out = img + j * row;
            const double* f = fld + j * row;
            const double node = static_cast<double>(j);
            // Columns 0 and nx-1 keep their values.
            const int last = nx - 2;
            if (last < lane_count) {
                for (int x = 1; x <= last; ++x)
                    out[x] = unit_nodes(before.data() + x, row, ny, node + shift_per_tesla * f[x]);
                continue;
            }
            for (int x = 1;; x += lane_count) {
                // The last group ends at the last column, overlapping the one before: its
                // shared columns get the same values again (they come from `before`).
                x = std::min(x, last - lane_count + 1);
                Lanes shift;
                std::memcpy(&shift, f + x, sizeof shift);
                const Lanes p = node + shift_per_tesla * shift;
                const LaneBits inside = (p > first_inside) & (p < last_inside);
                bool all_inside = true;
                for (int l = 0; l < lane_count; ++l) all_inside = all_inside && inside[l] != 0;
                if (all_inside) {
                    sample_inside(before.data() + x, row, p, out + x);
                } else {
                    for (int l = 0; l < lane_count; ++l) out[x + l] = unit_nodes(before.data() + x + l, row, ny, p[l]);
                }
                if (x == last - lane_count + 1) break;
            }
        }
    }
}

void resample_phase_encode_plain(double* image, const double* field, double tacq_seconds, int nx, int ny,
                                 int nz) {
    const std::size_t length = ny > 0 ? static_cast<std::size_t>(ny) : 0;
    const std::size_t row = nx > 0 ? static_cast<std::size_t>(nx) : 0;
    std::vector<double> nodes(length), values(length), positions(length);
    for (std::size_t j = 0; j < length; ++j) nodes[j] = static_cast<double>(j);
    const double shift_per_tesla = tacq_seconds * gyromagnetic_hz_per_tesla;
    for (int k = 0; k < nz; ++k) {
        std::printf("  kk= %d \n", k);
        if (nx <= 2) continue;
        double* img = image + static_cast<std::size_t>(k) * row * length;
        const double* fld = field + static_cast<std::size_t>(k) * row * length;
        for (std::size_t x = 1; x + 1 < row; ++x) {
            for (std::size_t j = 0; j < length; ++j) {
                values[j] = img[j * row + x];
                positions[j] = static_cast<double>(j) + shift_per_tesla * fld[j * row + x];
            }
            for (std::size_t j = 1; j + 1 < length; ++j)
                img[j * row + x] = lagrange_interpolate(nodes.data(), values.data(), ny, positions[j]);
        }
    }
}

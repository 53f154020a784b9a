#include "estimate/pepolar.h"

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>

#include "core/image.h"
#include "core/parallel.h"
#include "correct/field_conditioning.h"

namespace fieldmend {

namespace {

using Weights = std::array<double, 4>;

// Items a range holds at least, some 8k operations: the threads are kept and take ranges as they
// become free, so a range needs only to outweigh its hand-out, and many keep a slow thread's share small.
std::size_t grain(std::size_t work_per_item) {
    return std::max<std::size_t>(1, 8192 / std::max<std::size_t>(work_per_item, 1));
}

// Points a range of the per-point loops holds at least: a coarse level has some 14,000, which
// ranges of 4096 left to four threads.
constexpr std::size_t point_grain = 512;

// One axis of the spline at a set of voxel coordinates: per point the first coefficient and the
// weights of derivative order 0, 1, 2 (per voxel). A single-voxel axis has one coefficient.
struct Axis {
    int n = 1;  // points
    int m = 1;  // coefficients
    int taps = 4;
    double spacing = 1;
    std::vector<int> first;
    std::array<std::vector<Weights>, 3> w;
};

int coefficient_count(int size, double spacing) {
    return size <= 1 ? 1 : static_cast<int>(std::floor((size - 1) / spacing + 1e-9)) + 4;
}

Axis make_axis(int size, double spacing, const std::vector<double>& coords) {
    Axis a;
    a.n = static_cast<int>(coords.size());
    a.spacing = spacing;
    a.m = coefficient_count(size, spacing);
    a.taps = size <= 1 ? 1 : 4;
    a.first.resize(coords.size());
    for (auto& w : a.w) w.assign(coords.size(), Weights{});
    for (std::size_t p = 0; p < coords.size(); ++p) {
        if (size <= 1) {
            a.first[p] = 0;
            a.w[0][p] = {1, 0, 0, 0};
            continue;
        }
        const double t = coords[p] / spacing;
        const int i = std::clamp(static_cast<int>(std::floor(t)), 0, a.m - 4);
        const double f = t - i, g = 1 - f;
        a.first[p] = i;
        a.w[0][p] = {g * g * g / 6, (3 * f * f * f - 6 * f * f + 4) / 6, (-3 * f * f * f + 3 * f * f + 3 * f + 1) / 6,
                     f * f * f / 6};
        const double s1 = 1 / spacing, s2 = s1 * s1;
        a.w[1][p] = {-0.5 * g * g * s1, (1.5 * f * f - 2 * f) * s1, (-1.5 * f * f + f + 0.5) * s1, 0.5 * f * f * s1};
        a.w[2][p] = {g * s2, (3 * f - 2) * s2, (1 - 3 * f) * s2, f * s2};
    }
    return a;
}

// The weights a transform uses along one axis.
struct Table {
    const Axis* axis;
    const std::vector<Weights>* w;
};

std::vector<double> coords_of(int size, int step) {
    std::vector<double> c;
    for (int i = 0; i < size; i += step) c.push_back(i);
    return c;
}

// Coefficients (m0 x m1 x m2) to the values at the points of slice i2 (n0 x n1), one axis after
// the other; t1 (m0 x m1) and t2 (m0 x n1) are the caller's.
void evaluate_slice(const std::array<Table, 3>& t, const double* c, std::size_t i2, double* t1, double* t2,
                    double* out) {
    const Axis &a0 = *t[0].axis, &a1 = *t[1].axis, &a2 = *t[2].axis;
    const std::size_t m0 = a0.m, m1 = a1.m, n1 = a1.n, n0 = a0.n;
    const Weights& w2 = (*t[2].w)[i2];
    const std::size_t f2 = a2.first[i2];
    for (std::size_t k = 0; k < m0 * m1; ++k) {
        double s = 0;
        for (int j = 0; j < a2.taps; ++j) s += w2[j] * c[k + m0 * m1 * (f2 + j)];
        t1[k] = s;
    }
    for (std::size_t i1 = 0; i1 < n1; ++i1) {
        const Weights& w1 = (*t[1].w)[i1];
        const std::size_t f1 = a1.first[i1];
        for (std::size_t k0 = 0; k0 < m0; ++k0) {
            double s = 0;
            for (int j = 0; j < a1.taps; ++j) s += w1[j] * t1[k0 + m0 * (f1 + j)];
            t2[k0 + m0 * i1] = s;
        }
        const double* row = &t2[m0 * i1];
        double* o = out + n0 * i1;
        for (std::size_t i0 = 0; i0 < n0; ++i0) {
            const Weights& w0 = (*t[0].w)[i0];
            const int f0 = a0.first[i0];
            double s = 0;
            for (int j = 0; j < a0.taps; ++j) s += w0[j] * row[f0 + j];
            o[i0] = s;
        }
    }
}

// The first half of the transpose of evaluate: the values of one slice summed along axes 0 and 1
// into b's slice (m0 x m1, cleared here).
void adjoint_slice(const std::array<Table, 3>& t, const double* v, double* row, double* b) {
    const Axis &a0 = *t[0].axis, &a1 = *t[1].axis;
    const std::size_t m0 = a0.m, m1 = a1.m, n0 = a0.n, n1 = a1.n;
    std::fill(b, b + m0 * m1, 0.0);
    for (std::size_t i1 = 0; i1 < n1; ++i1) {
        std::fill(row, row + m0, 0.0);
        const double* in = v + n0 * i1;
        for (std::size_t i0 = 0; i0 < n0; ++i0) {
            const Weights& w0 = (*t[0].w)[i0];
            const int f0 = a0.first[i0];
            for (int j = 0; j < a0.taps; ++j) row[f0 + j] += w0[j] * in[i0];
        }
        const Weights& w1 = (*t[1].w)[i1];
        const std::size_t f1 = a1.first[i1];
        for (int j = 0; j < a1.taps; ++j) {
            double* dst = &b[m0 * (f1 + j)];
            for (std::size_t k0 = 0; k0 < m0; ++k0) dst[k0] += w1[j] * row[k0];
        }
    }
}

// The second half: b (m0 x m1 per slice, n2 slices) summed along axis 2 into the coefficients of
// row k1 (added to c).
void adjoint_row(const std::array<Table, 3>& t, const double* b, std::size_t k1, double* c) {
    const Axis &a0 = *t[0].axis, &a1 = *t[1].axis, &a2 = *t[2].axis;
    const std::size_t m0 = a0.m, m1 = a1.m, n2 = a2.n;
    for (std::size_t i2 = 0; i2 < n2; ++i2) {
        const Weights& w2 = (*t[2].w)[i2];
        const std::size_t f2 = a2.first[i2];
        const double* src = &b[m0 * k1 + m0 * m1 * i2];
        for (int j = 0; j < a2.taps; ++j) {
            double* dst = c + m0 * (k1 + m1 * (f2 + j));
            for (std::size_t k0 = 0; k0 < m0; ++k0) dst[k0] += w2[j] * src[k0];
        }
    }
}

// Coefficients to values at the points; each output slice is one thread's.
void evaluate(const std::array<Table, 3>& t, const double* c, double* out) {
    const std::size_t m0 = t[0].axis->m, m1 = t[1].axis->m, n0 = t[0].axis->n, n1 = t[1].axis->n;
    parallel_for(t[2].axis->n, grain(m0 * m1 + n1 * (m0 + n0)), [&](std::size_t lo, std::size_t hi) {
        std::vector<double> t1(m0 * m1), t2(m0 * n1);
        for (std::size_t i2 = lo; i2 < hi; ++i2) evaluate_slice(t, c, i2, t1.data(), t2.data(), out + n0 * n1 * i2);
    });
}

// The transpose of evaluate: values at the points summed into the coefficients (added to c).
// Every sum is made on one thread in a fixed order, so that the bytes never depend on the threads.
void adjoint(const std::array<Table, 3>& t, const double* v, double* c) {
    const std::size_t m0 = t[0].axis->m, m1 = t[1].axis->m, n0 = t[0].axis->n, n1 = t[1].axis->n, n2 = t[2].axis->n;
    std::vector<double> b(m0 * m1 * n2);
    parallel_for(n2, grain(n1 * (n0 + m0)), [&](std::size_t lo, std::size_t hi) {
        std::vector<double> row(m0);
        for (std::size_t i2 = lo; i2 < hi; ++i2) adjoint_slice(t, v + n0 * n1 * i2, row.data(), &b[m0 * m1 * i2]);
    });
    parallel_for(m1, grain(n2 * m0 * 4), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k1 = lo; k1 < hi; ++k1) adjoint_row(t, b.data(), k1, c);
    });
}

// sum_k adjoint(out_tables[k], f_k(evaluate(in_tables[j], c))) added to out, in one pass over the
// slices: `map(i2, in, out)` turns the values of the input channels at the slice's points into
// those of the output channels (each n0 x n1). The same sums in the same order as the separate
// calls, with one loop over the slices for all of it and nothing per point kept between them.
void evaluate_map_adjoint(
    const std::vector<std::array<Table, 3>>& in_tables, const double* c,
    const std::vector<std::array<Table, 3>>& out_tables,
    const std::function<void(std::size_t, const std::vector<double*>&, const std::vector<double*>&)>& map,
    double* out) {
    const std::array<Table, 3>& t = in_tables.front();
    const std::size_t m0 = t[0].axis->m, m1 = t[1].axis->m, n0 = t[0].axis->n, n1 = t[1].axis->n, n2 = t[2].axis->n,
                      plane = n0 * n1;
    const std::size_t ni = in_tables.size(), no = out_tables.size();
    std::vector<double> b(no * m0 * m1 * n2);
    parallel_for(n2, grain((ni + no) * n1 * (m0 + n0)), [&](std::size_t lo, std::size_t hi) {
        std::vector<double> t1(m0 * m1), t2(m0 * n1), row(m0), values((ni + no) * plane);
        std::vector<double*> in(ni), outs(no);
        for (std::size_t k = 0; k < ni; ++k) in[k] = &values[k * plane];
        for (std::size_t k = 0; k < no; ++k) outs[k] = &values[(ni + k) * plane];
        for (std::size_t i2 = lo; i2 < hi; ++i2) {
            for (std::size_t k = 0; k < ni; ++k) evaluate_slice(in_tables[k], c, i2, t1.data(), t2.data(), in[k]);
            map(i2, in, outs);
            for (std::size_t k = 0; k < no; ++k)
                adjoint_slice(out_tables[k], outs[k], row.data(), &b[m0 * m1 * (n2 * k + i2)]);
        }
    });
    parallel_for(m1, grain(no * n2 * m0 * 4), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k1 = lo; k1 < hi; ++k1)
            for (std::size_t k = 0; k < no; ++k) adjoint_row(out_tables[k], &b[m0 * m1 * n2 * k], k1, out);
    });
}

// A symmetric band matrix of half-width 3 on m coefficients: a(k, k + d) at [k * 7 + d + 3].
struct Band {
    int m = 1;
    std::vector<double> a;
    double at(int k, int l) const {
        const int d = l - k;
        return d < -3 || d > 3 || k < 0 || l < 0 || k >= m || l >= m ? 0.0 : a[static_cast<std::size_t>(k * 7 + d + 3)];
    }
};

// Sum over the points of the order-p weights squared (per mm^2p): one factor of the bending energy.
Band gram(const Axis& axis, int order, double voxel_mm) {
    Band g;
    g.m = axis.m;
    g.a.assign(static_cast<std::size_t>(axis.m) * 7, 0.0);
    const double scale = std::pow(voxel_mm, -2.0 * order);
    for (int p = 0; p < axis.n; ++p) {
        const Weights& w = axis.w[static_cast<std::size_t>(order)][static_cast<std::size_t>(p)];
        for (int j = 0; j < axis.taps; ++j)
            for (int l = 0; l < axis.taps; ++l)
                g.a[static_cast<std::size_t>((axis.first[p] + j) * 7 + l - j + 3)] += scale * w[j] * w[l];
    }
    return g;
}

// y[row k] += sum_d band(k, k + d) x[row k + d] over rows of `width` values spaced `stride` apart
// (stride = width for the two outer axes), for the rows of one slice or one line.
inline void band_rows(const Band& f, const double* x, double* y, int k, std::size_t stride, std::size_t width,
                      double weight) {
    const double* band = &f.a[static_cast<std::size_t>(k) * 7 + 3];
    for (int d = std::max(-3, -k); d <= std::min(3, f.m - 1 - k); ++d) {
        const double w = weight * band[d];
        if (w == 0) continue;
        const double* in = x + static_cast<std::ptrdiff_t>(d) * static_cast<std::ptrdiff_t>(stride);
        for (std::size_t i = 0; i < width; ++i) y[i] += w * in[i];
    }
}

// Catmull-Rom sample of a line and its derivative; positions past the ends take the end's value.
inline void sample_line(const double* line, std::size_t stride, int n, double pos, double& value, double& slope) {
    if (pos <= 0 || pos >= n - 1) {
        value = line[pos <= 0 ? 0 : static_cast<std::size_t>(n - 1) * stride];
        slope = 0;
        return;
    }
    const int i = static_cast<int>(pos);
    const double t = pos - i, t2 = t * t, t3 = t2 * t;
    const double w[4] = {0.5 * (-t3 + 2 * t2 - t), 0.5 * (3 * t3 - 5 * t2 + 2), 0.5 * (-3 * t3 + 4 * t2 + t),
                         0.5 * (t3 - t2)};
    const double d[4] = {0.5 * (-3 * t2 + 4 * t - 1), 0.5 * (9 * t2 - 10 * t), 0.5 * (-9 * t2 + 8 * t + 1),
                         0.5 * (3 * t2 - 2 * t)};
    value = slope = 0;
    for (int j = 0; j < 4; ++j) {
        const int k = std::clamp(i - 1 + j, 0, n - 1);
        const double s = line[static_cast<std::size_t>(k) * stride];
        value += w[j] * s;
        slope += d[j] * s;
    }
}

using Mat3 = std::array<std::array<double, 3>, 3>;

Mat3 product(const Mat3& a, const Mat3& b) {
    Mat3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
    return out;
}

// The rotation about axis `axis` by r, or its derivative by r.
Mat3 turn(int axis, double r, bool derivative) {
    const double c = std::cos(r), s = std::sin(r);
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    Mat3 m{};
    if (!derivative) m[axis][axis] = 1;
    m[i][i] = m[j][j] = derivative ? -s : c;
    m[i][j] = derivative ? -c : -s;
    m[j][i] = derivative ? c : s;
    return m;
}

// A rigid motion in voxels: y = A x + b, and dy/d(rotation k) = D_k (x - centre), dy/d(translation k) = e_k / S_k.
struct Pose {
    Mat3 a{};
    std::array<double, 3> b{}, centre{}, per_mm{};
    std::array<Mat3, 3> d{};
};

Pose pose_of(const RigidMotion& m, const std::array<int, 3>& shape, const std::array<double, 3>& spacing) {
    const std::array<double, 3>& r = m.rotation_rad;
    const Mat3 x = turn(0, r[0], false), y = turn(1, r[1], false), z = turn(2, r[2], false);
    const Mat3 rot = product(z, product(y, x));
    const std::array<Mat3, 3> drot = {product(z, product(y, turn(0, r[0], true))),
                                      product(z, product(turn(1, r[1], true), x)),
                                      product(turn(2, r[2], true), product(y, x))};
    Pose p;
    for (int i = 0; i < 3; ++i) {
        p.centre[i] = 0.5 * (shape[i] - 1);
        p.per_mm[i] = 1 / spacing[i];
    }
    // S^-1 M S for the rotation and each derivative.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            p.a[i][j] = rot[i][j] * spacing[j] / spacing[i];
            for (int k = 0; k < 3; ++k) p.d[k][i][j] = drot[k][i][j] * spacing[j] / spacing[i];
        }
    for (int i = 0; i < 3; ++i) {
        p.b[i] = p.centre[i] + m.translation_mm[i] / spacing[i];
        for (int j = 0; j < 3; ++j) p.b[i] -= p.a[i][j] * p.centre[j];
    }
    return p;
}

bool moves(const RigidMotion& m) {
    for (int k = 0; k < 3; ++k)
        if (m.translation_mm[k] != 0 || m.rotation_rad[k] != 0) return true;
    return false;
}

// The Catmull-Rom taps of one axis at pos and their derivative; past the ends the end's value.
struct Taps {
    int at[4];
    double w[4], d[4];
    int count;
};

inline Taps taps_at(int n, double pos) {
    Taps t{};
    if (n <= 1 || pos <= 0 || pos >= n - 1) {
        t.at[0] = n <= 1 || pos <= 0 ? 0 : n - 1;
        t.w[0] = 1;
        t.count = 1;
        return t;
    }
    const int i = static_cast<int>(pos);
    const double f = pos - i, f2 = f * f, f3 = f2 * f;
    const double w[4] = {0.5 * (-f3 + 2 * f2 - f), 0.5 * (3 * f3 - 5 * f2 + 2), 0.5 * (-3 * f3 + 4 * f2 + f),
                         0.5 * (f3 - f2)};
    const double d[4] = {0.5 * (-3 * f2 + 4 * f - 1), 0.5 * (9 * f2 - 10 * f), 0.5 * (-9 * f2 + 8 * f + 1),
                         0.5 * (3 * f2 - 2 * f)};
    for (int j = 0; j < 4; ++j) {
        t.at[j] = std::clamp(i - 1 + j, 0, n - 1);
        t.w[j] = w[j];
        t.d[j] = d[j];
    }
    t.count = 4;
    return t;
}

// The tricubic sample of a volume at y (voxels) and its gradient.
inline void sample_volume(const double* image, const std::array<int, 3>& shape, const double y[3], double& value,
                          double gradient[3]) {
    const Taps t0 = taps_at(shape[0], y[0]), t1 = taps_at(shape[1], y[1]), t2 = taps_at(shape[2], y[2]);
    const std::size_t s1 = static_cast<std::size_t>(shape[0]), s2 = s1 * static_cast<std::size_t>(shape[1]);
    value = gradient[0] = gradient[1] = gradient[2] = 0;
    for (int k = 0; k < t2.count; ++k)
        for (int j = 0; j < t1.count; ++j) {
            const double* row =
                image + static_cast<std::size_t>(t2.at[k]) * s2 + static_cast<std::size_t>(t1.at[j]) * s1;
            double v = 0, d = 0;
            for (int i = 0; i < t0.count; ++i) {
                const double x = row[t0.at[i]];
                v += t0.w[i] * x;
                d += t0.d[i] * x;
            }
            value += t2.w[k] * t1.w[j] * v;
            gradient[0] += t2.w[k] * t1.w[j] * d;
            gradient[1] += t2.w[k] * t1.d[j] * v;
            gradient[2] += t2.d[k] * t1.w[j] * v;
        }
}

}  // namespace

// Weight of the membrane term against the bending energy, per mm^2.
constexpr double membrane_weight = 0.01;

// One level: the smoothed images, the points the cost is evaluated at, the spline there.
struct PepolarCost::Impl {
    PepolarLevel level;
    std::array<int, 3> shape{};
    std::array<double, 3> spacing{};
    std::array<double, 3> knots{};  // voxels
    std::vector<std::vector<double>> images;
    std::vector<double> alpha;  // displacement of each volume per unit of the field (reference voxels)
    std::vector<int> axis;
    double reference_s = 1;           // readout time of the first volume: the field is held in its voxels
    std::vector<RigidMotion> motion;  // per volume, against the first; none: all aligned
    std::array<std::vector<int>, 3> points;
    std::array<Axis, 3> axes;
    // [axis][order 0, 1, 2, and 3: order 2 plus membrane_weight times order 1]
    std::array<std::array<Band, 4>, 3> grams;
    std::array<bool, 3> pe_axis_used{};
    std::size_t points_total = 0, coefficients = 0;

    std::array<Table, 3> tables(std::array<int, 3> order) const {
        return {Table{&axes[0], &axes[0].w[order[0]]}, Table{&axes[1], &axes[1].w[order[1]]},
                Table{&axes[2], &axes[2].w[order[2]]}};
    }
    static std::array<int, 3> along(int a) {
        std::array<int, 3> o{0, 0, 0};
        if (a >= 0) o[static_cast<std::size_t>(a)] = 1;
        return o;
    }

    // The slopes and residuals at the points.
    struct State {
        std::vector<double> g, h;  // per volume and point: dU/du and dU/d(du)
        std::vector<double> r;     // residuals to the mean, per volume and point
        double data = 0;
    };

    // Residuals (and with derivatives, their slopes) for the coefficients c; alpha_override
    // gives other polarities for the sign checks. A volume that moves is sampled in 3-D where its
    // motion puts the point, then displaced along its phase-encode axis (the field moves with the
    // head, the displacement is the scanner's); motion_slopes, when asked, gets per volume, point
    // and parameter the value's derivative against the motion (every volume sampled in 3-D).
    void linearise(const std::vector<double>& c, State& s, bool derivatives,
                   const std::vector<double>* alpha_override = nullptr,
                   std::vector<double>* motion_slopes = nullptr) const {
        const std::vector<double>& al = alpha_override ? *alpha_override : alpha;
        const std::size_t nv = images.size();
        // Each written below for every volume and point (with slopes, every volume is sampled in 3-D).
        resize_on_threads(s.r, nv * points_total);
        if (derivatives) {
            resize_on_threads(s.g, nv * points_total);
            resize_on_threads(s.h, nv * points_total);
        }
        if (motion_slopes) resize_on_threads(*motion_slopes, nv * points_total * 6);
        std::vector<Pose> poses;
        std::vector<char> in_3d(nv, 0);
        for (std::size_t v = 0; v < nv; ++v) {
            const RigidMotion m = v < motion.size() ? motion[v] : RigidMotion{};
            poses.push_back(pose_of(m, shape, spacing));
            in_3d[v] = motion_slopes || moves(m);
        }
        const std::size_t p0 = points[0].size(), p1 = points[1].size(), p2 = points[2].size();
        const std::size_t stride[3] = {1, static_cast<std::size_t>(shape[0]),
                                       static_cast<std::size_t>(shape[0]) * shape[1]};
        // The field and its derivative along each phase-encode axis in use, a slice at a time
        // on the slice's thread.
        const std::vector<std::array<Table, 3>> channels = channel_tables();
        std::array<std::size_t, 3> slot{};
        for (std::size_t a = 0, k = 1; a < 3; ++a)
            if (pe_axis_used[a]) slot[a] = k++;
        const std::size_t plane = p0 * p1, m0 = static_cast<std::size_t>(axes[0].m),
                          m1 = static_cast<std::size_t>(axes[1].m);
        std::vector<double> partial(p2, 0.0);
        parallel_for(p2, grain(p0 * p1 * images.size() * 8), [&](std::size_t lo, std::size_t hi) {
            std::vector<double> values(nv), t1(m0 * m1), t2(m0 * p1), field(channels.size() * plane);
            for (std::size_t i2 = lo; i2 < hi; ++i2) {
                for (std::size_t k = 0; k < channels.size(); ++k)
                    evaluate_slice(channels[k], c.data(), i2, t1.data(), t2.data(), &field[k * plane]);
                const double* u = field.data();
                const std::size_t base = i2 * plane;  // the slice's first point
                double sum = 0;
                for (std::size_t i1 = 0; i1 < p1; ++i1)
                    for (std::size_t i0 = 0; i0 < p0; ++i0) {
                        const std::size_t q = i0 + p0 * (i1 + p1 * i2);
                        const int at[3] = {points[0][i0], points[1][i1], points[2][i2]};
                        double mean = 0;
                        for (std::size_t v = 0; v < nv; ++v) {
                            const int a = axis[v];
                            const double shift = al[v] * u[q - base];
                            double value, slope;
                            if (in_3d[v]) {
                                const Pose& p = poses[v];
                                double y[3], gradient[3];
                                for (int i = 0; i < 3; ++i)
                                    y[i] = p.a[i][0] * at[0] + p.a[i][1] * at[1] + p.a[i][2] * at[2] + p.b[i];
                                y[a] += shift;
                                sample_volume(images[v].data(), shape, y, value, gradient);
                                slope = gradient[a];
                                if (motion_slopes) {
                                    const double jac =
                                        1 + al[v] * u[slot[static_cast<std::size_t>(a)] * plane + q - base];
                                    const double rel[3] = {at[0] - p.centre[0], at[1] - p.centre[1],
                                                           at[2] - p.centre[2]};
                                    double* out = &(*motion_slopes)[(v * points_total + q) * 6];
                                    for (int k = 0; k < 3; ++k) {
                                        out[k] = jac * gradient[k] * p.per_mm[k];
                                        double turn_k = 0;
                                        for (int i = 0; i < 3; ++i)
                                            turn_k += gradient[i] * (p.d[k][i][0] * rel[0] + p.d[k][i][1] * rel[1] +
                                                                     p.d[k][i][2] * rel[2]);
                                        out[3 + k] = jac * turn_k;
                                    }
                                }
                            } else {
                                std::size_t base = 0;
                                for (int k = 0; k < 3; ++k)
                                    if (k != a) base += static_cast<std::size_t>(at[k]) * stride[k];
                                sample_line(images[v].data() + base, stride[a], shape[static_cast<std::size_t>(a)],
                                            at[a] + shift, value, slope);
                            }
                            const double jac = 1 + al[v] * u[slot[static_cast<std::size_t>(a)] * plane + q - base];
                            values[v] = value * jac;
                            mean += values[v];
                            if (derivatives) {
                                s.g[v * points_total + q] = slope * al[v] * jac;
                                s.h[v * points_total + q] = value * al[v];
                            }
                        }
                        mean /= static_cast<double>(nv);
                        for (std::size_t v = 0; v < nv; ++v) {
                            const double r = values[v] - mean;
                            s.r[v * points_total + q] = r;
                            sum += r * r;
                        }
                    }
                partial[i2] = sum;
            }
        });
        s.data = 0;
        for (double p : partial) s.data += p;
    }

    // The regulariser: the bending energy (second derivatives) and a membrane term of
    // membrane_weight (first derivatives) that keeps the field from running off the grid where
    // the images carry no signal (a ramp bends nothing). Each term a weight times the Kronecker
    // product of one band per axis (grams' index); the pure terms along an axis share one band.
    struct Term {
        std::array<int, 3> band;
        double weight;
    };
    static constexpr std::array<Term, 6> terms{
        {{{3, 0, 0}, 1.0}, {{0, 3, 0}, 1.0}, {{0, 0, 3}, 1.0}, {{1, 1, 0}, 2.0}, {{1, 0, 1}, 2.0}, {{0, 1, 1}, 2.0}}};
    double regulariser_entry(const int* k, const int* l) const {
        double sum = 0;
        for (const Term& t : terms) {
            double term = t.weight;
            for (int j = 0; j < 3; ++j) term *= grams[j][t.band[j]].at(k[j], l[j]);
            sum += term;
        }
        return sum;
    }
    // The regulariser's matrix times x, added to y times weight: the terms factored so that the
    // bands along axis 0 and 1 are applied once each (9 passes instead of 18), slices on the threads.
    void bending(const double* x, double* y, double weight) const {
        const std::size_t m0 = static_cast<std::size_t>(axes[0].m), m1 = static_cast<std::size_t>(axes[1].m),
                          m2 = static_cast<std::size_t>(axes[2].m), plane = m0 * m1, n = plane * m2;
        // Per plane (the bands along axes 0 and 1 stay inside it): along axis 0 order 0, order 1
        // and the pure term, then along axis 1, grouped by the band that follows along axis 2.
        std::vector<double> s0(n, 0.0), s1(n, 0.0), s3(n, 0.0);
        parallel_for(m2, 1, [&](std::size_t lo, std::size_t hi) {
            std::vector<double> a0(plane), a1(plane), a3(plane);
            for (std::size_t k2 = lo; k2 < hi; ++k2) {
                std::fill(a0.begin(), a0.end(), 0.0);
                std::fill(a1.begin(), a1.end(), 0.0);
                std::fill(a3.begin(), a3.end(), 0.0);
                const double* xp = x + k2 * plane;
                for (std::size_t k1 = 0; k1 < m1; ++k1)
                    for (std::size_t k0 = 0; k0 < m0; ++k0) {
                        const std::size_t i = k1 * m0 + k0;
                        const int k = static_cast<int>(k0);
                        band_rows(grams[0][0], xp + i, a0.data() + i, k, 1, 1, 1.0);
                        band_rows(grams[0][1], xp + i, a1.data() + i, k, 1, 1, 1.0);
                        band_rows(grams[0][3], xp + i, a3.data() + i, k, 1, 1, 1.0);
                    }
                for (std::size_t k1 = 0; k1 < m1; ++k1) {
                    const std::size_t i = k1 * m0, o = k2 * plane + i;
                    const int k = static_cast<int>(k1);
                    band_rows(grams[1][0], a3.data() + i, s0.data() + o, k, m0, m0, 1.0);  // (3, 0, 0)
                    band_rows(grams[1][3], a0.data() + i, s0.data() + o, k, m0, m0, 1.0);  // (0, 3, 0)
                    band_rows(grams[1][1], a1.data() + i, s0.data() + o, k, m0, m0, 2.0);  // (1, 1, 0)
                    band_rows(grams[1][0], a1.data() + i, s1.data() + o, k, m0, m0, 2.0);  // (1, 0, 1)
                    band_rows(grams[1][1], a0.data() + i, s1.data() + o, k, m0, m0, 2.0);  // (0, 1, 1)
                    band_rows(grams[1][0], a0.data() + i, s3.data() + o, k, m0, m0, 1.0);  // (0, 0, 3)
                }
            }
        });
        parallel_for(m2, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k2 = lo; k2 < hi; ++k2) {
                const std::size_t i = k2 * plane;
                const int k = static_cast<int>(k2);
                band_rows(grams[2][0], s0.data() + i, y + i, k, plane, plane, weight);
                band_rows(grams[2][1], s1.data() + i, y + i, k, plane, plane, weight);
                band_rows(grams[2][3], s3.data() + i, y + i, k, plane, plane, weight);
            }
        });
    }
    double bending_energy(const std::vector<double>& c) const {
        std::vector<double> rc(c.size(), 0.0);
        bending(c.data(), rc.data(), 1.0);
        return std::inner_product(c.begin(), c.end(), rc.begin(), 0.0);
    }
    double total(const State& s, const std::vector<double>& c) const {
        return (s.data + level.lambda * bending_energy(c)) / static_cast<double>(points_total);
    }

    // J^T x for per-point values of dU/du (x0) and of dU/d(du_a) (xa), added to out.
    void transpose(const std::vector<double>& x0, const std::array<std::vector<double>, 3>& xa,
                   std::vector<double>& out) const {
        adjoint(tables({0, 0, 0}), x0.data(), out.data());
        for (int a = 0; a < 3; ++a)
            if (pe_axis_used[static_cast<std::size_t>(a)])
                adjoint(tables(along(a)), xa[static_cast<std::size_t>(a)].data(), out.data());
    }

    // Per point, sum over volumes of weight(v) times the slopes: into the channels of transpose.
    void channels(const State& s, const std::vector<double>& per_volume, std::vector<double>& x0,
                  std::array<std::vector<double>, 3>& xa) const {
        x0.resize(points_total);
        for (int a = 0; a < 3; ++a)
            if (pe_axis_used[static_cast<std::size_t>(a)]) xa[static_cast<std::size_t>(a)].resize(points_total);
        const std::size_t nv = images.size();
        parallel_for(points_total, point_grain, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t q = lo; q < hi; ++q) {
                clear_point(x0, xa, q);
                for (std::size_t v = 0; v < nv; ++v) {
                    const double t = per_volume[v * points_total + q];
                    x0[q] += t * s.g[v * points_total + q];
                    xa[static_cast<std::size_t>(axis[v])][q] += t * s.h[v * points_total + q];
                }
            }
        });
    }
    // Zeroes point q of the channels in use, on the thread that sums into it.
    void clear_point(std::vector<double>& x0, std::array<std::vector<double>, 3>& xa, std::size_t q) const {
        x0[q] = 0;
        for (int a = 0; a < 3; ++a)
            if (pe_axis_used[static_cast<std::size_t>(a)]) xa[static_cast<std::size_t>(a)][q] = 0;
    }

    // J^T r + lambda R c: half the gradient of the sum (the factor 2 / points left out).
    std::vector<double> half_gradient(const State& s, const std::vector<double>& c) const {
        std::vector<double> x0;
        std::array<std::vector<double>, 3> xa;
        channels(s, s.r, x0, xa);
        std::vector<double> out(coefficients, 0.0);
        transpose(x0, xa, out);
        bending(c.data(), out.data(), level.lambda);
        return out;
    }

    // The field's channels: the field, then its derivative along each phase-encode axis in use.
    std::vector<std::array<Table, 3>> channel_tables() const {
        std::vector<std::array<Table, 3>> out{tables({0, 0, 0})};
        for (int a = 0; a < 3; ++a)
            if (pe_axis_used[static_cast<std::size_t>(a)]) out.push_back(tables(along(a)));
        return out;
    }

    // (J^T P J + lambda R) p, P the removal of the mean over the volumes: per slice of points the
    // field's change and its slopes, the residual's change with its mean over the volumes removed,
    // and its slopes summed back into the channels, in one pass.
    void gauss_newton(const State& s, const double* p, double* out) const {
        const std::size_t nv = images.size();
        const std::size_t plane = points[0].size() * points[1].size();
        // The channel of each axis's derivative.
        std::array<std::size_t, 3> slot{};
        for (std::size_t a = 0, k = 1; a < 3; ++a)
            if (pe_axis_used[a]) slot[a] = k++;
        const std::vector<std::array<Table, 3>> channels = channel_tables();
        std::fill(out, out + coefficients, 0.0);
        evaluate_map_adjoint(
            channels, p, channels,
            [&](std::size_t i2, const std::vector<double*>& d, const std::vector<double*>& x) {
                std::vector<double> t(nv);
                for (double* xc : x) std::fill(xc, xc + plane, 0.0);
                for (std::size_t i = 0; i < plane; ++i) {
                    const std::size_t q = i2 * plane + i;
                    double mean = 0;
                    for (std::size_t v = 0; v < nv; ++v) {
                        const std::size_t k = v * points_total + q;
                        t[v] = s.g[k] * d[0][i] + s.h[k] * d[slot[static_cast<std::size_t>(axis[v])]][i];
                        mean += t[v];
                    }
                    mean /= static_cast<double>(nv);
                    for (std::size_t v = 0; v < nv; ++v) {
                        const std::size_t k = v * points_total + q;
                        const double r = t[v] - mean;
                        x[0][i] += r * s.g[k];
                        x[slot[static_cast<std::size_t>(axis[v])]][i] += r * s.h[k];
                    }
                }
            },
            out);
        bending(p, out, level.lambda);
    }

    // The channel-pair matrix of each point: M = Q^T P Q over the volumes, Q the slopes.
    // Channel 0 the field, 1 + a its derivative along axis a.
    void point_matrix(const State& s, std::size_t q, double m[4][4]) const {
        // Without a copy of the rows: this runs for every point of every assembly.
        const std::size_t nv = images.size();
        const auto row = [&](std::size_t v, int k) {
            return k == 0 ? s.g[v * points_total + q] : k == 1 + axis[v] ? s.h[v * points_total + q] : 0.0;
        };
        double mean[4] = {0, 0, 0, 0};
        for (std::size_t v = 0; v < nv; ++v)
            for (int k = 0; k < 4; ++k) mean[k] += row(v, k) / static_cast<double>(nv);
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
                double sum = 0;
                for (std::size_t v = 0; v < nv; ++v) sum += (row(v, a) - mean[a]) * (row(v, b) - mean[b]);
                m[a][b] = sum;
            }
    }

    mutable std::vector<double> diagonal_points;  // kept as the product's buffers are
    // The diagonal of J^T P J + lambda R.
    std::vector<double> diagonal(const State& s) const {
        std::vector<double> out(coefficients, 0.0);
        std::vector<int> used{0};
        for (int a = 0; a < 3; ++a)
            if (pe_axis_used[static_cast<std::size_t>(a)]) used.push_back(1 + a);
        std::vector<double>& mv = diagonal_points;
        mv.resize(points_total);
        for (int a : used)
            for (int b : used) {
                if (b < a) continue;
                parallel_for(points_total, point_grain, [&](std::size_t lo, std::size_t hi) {
                    double m[4][4];
                    for (std::size_t q = lo; q < hi; ++q) {
                        point_matrix(s, q, m);
                        mv[q] = (a == b ? 1 : 2) * m[a][b];
                    }
                });
                // The product of the two channels' weights along each axis.
                std::array<std::vector<Weights>, 3> w;
                for (int k = 0; k < 3; ++k) {
                    const int oa = a == 1 + k, ob = b == 1 + k;
                    const Axis& ax = axes[static_cast<std::size_t>(k)];
                    w[static_cast<std::size_t>(k)].resize(static_cast<std::size_t>(ax.n));
                    for (int p = 0; p < ax.n; ++p)
                        for (int j = 0; j < 4; ++j)
                            w[static_cast<std::size_t>(k)][static_cast<std::size_t>(p)][j] =
                                ax.w[static_cast<std::size_t>(oa)][static_cast<std::size_t>(p)][j] *
                                ax.w[static_cast<std::size_t>(ob)][static_cast<std::size_t>(p)][j];
                }
                adjoint({Table{&axes[0], &w[0]}, Table{&axes[1], &w[1]}, Table{&axes[2], &w[2]}}, mv.data(),
                        out.data());
            }
        // The bending energy's diagonal: products of the factors' diagonals.
        const int m0 = axes[0].m, m1 = axes[1].m;
        parallel_for(coefficients, grain(60), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k = lo; k < hi; ++k) {
                const int k0 = static_cast<int>(k % m0), k1 = static_cast<int>(k / m0 % m1),
                          k2 = static_cast<int>(k / m0 / m1);
                const int kk[3] = {k0, k1, k2};
                const double sum = regulariser_entry(kk, kk);
                out[k] += level.lambda * sum;
            }
        });
        return out;
    }

    // The coarse levels are solved directly (Cholesky), the others by conjugate gradients.
    bool direct() const { return level.subsample >= 4 && coefficients <= 20000; }

    // Offsets (d0, d1, d2) in -3..3 of a band entry: (d0 + 3) + 7 (d1 + 3) + 49 (d2 + 3).
    static constexpr std::size_t band_width = 343;

    // lambda R in the band layout of assemble, once per level (the direct levels only).
    std::vector<double> regulariser_band;
    void make_regulariser_band() {
        const int m0 = axes[0].m, m1 = axes[1].m, m2 = axes[2].m;
        // Every entry is written below, a line of coefficients (k1, k2) at a time on the threads.
        resize_on_threads(regulariser_band, coefficients * band_width);
        parallel_for(
            static_cast<std::size_t>(m1) * static_cast<std::size_t>(m2), 1, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t line = lo; line < hi; ++line) {
                    const int k1 = static_cast<int>(line % static_cast<std::size_t>(m1)),
                              k2 = static_cast<int>(line / static_cast<std::size_t>(m1));
                    for (int k0 = 0; k0 < m0; ++k0) {
                        const std::size_t k = static_cast<std::size_t>(k0 + m0 * (k1 + m1 * k2));
                        for (int d2 = -3; d2 <= 3; ++d2)
                            for (int d1 = -3; d1 <= 3; ++d1)
                                for (int d0 = -3; d0 <= 3; ++d0) {
                                    const int kk[3] = {k0, k1, k2}, ll[3] = {k0 + d0, k1 + d1, k2 + d2};
                                    regulariser_band[k * band_width + static_cast<std::size_t>(
                                                                          (d0 + 3) + 7 * ((d1 + 3) + 7 * (d2 + 3)))] =
                                        level.lambda * regulariser_entry(kk, ll);
                                }
                    }
                }
            });
    }

    // The whole matrix J^T P J + lambda R, for the coarse levels' direct solve. Each line of
    // coefficients (k1, k2) is one thread's: it sums the points that reach it in their order, so
    // that the bytes never depend on the threads.
    Eigen::SparseMatrix<double> assemble(const State& s) const {
        const int m0 = axes[0].m, m1 = axes[1].m, m2 = axes[2].m;
        std::vector<double> band(regulariser_band);
        const std::size_t p0 = points[0].size(), p1 = points[1].size(), p2 = points[2].size();
        std::vector<int> used{0};
        for (int a = 0; a < 3; ++a)
            if (pe_axis_used[static_cast<std::size_t>(a)]) used.push_back(1 + a);
        const int t0 = axes[0].taps, t1 = axes[1].taps, t2 = axes[2].taps;
        // Each point's channel-pair matrix once: some 16 lines reach every point.
        std::vector<double> matrices(points_total * 16);
        parallel_for(points_total, point_grain, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t q = lo; q < hi; ++q) {
                double m[4][4];
                point_matrix(s, q, m);
                std::copy(&m[0][0], &m[0][0] + 16, &matrices[q * 16]);
            }
        });
        parallel_for(
            static_cast<std::size_t>(m1) * static_cast<std::size_t>(m2), 1, [&](std::size_t lo, std::size_t hi) {
                std::vector<double> phi(4 * 64), side(4 * 4);
                for (std::size_t line = lo; line < hi; ++line) {
                    const int k1 = static_cast<int>(line % static_cast<std::size_t>(m1)),
                              k2 = static_cast<int>(line / static_cast<std::size_t>(m1));
                    for (std::size_t i2 = 0; i2 < p2; ++i2) {
                        const int own2 = k2 - axes[2].first[i2];
                        if (own2 < 0 || own2 >= t2) continue;
                        for (std::size_t i1 = 0; i1 < p1; ++i1) {
                            const int own1 = k1 - axes[1].first[i1];
                            if (own1 < 0 || own1 >= t1) continue;
                            for (std::size_t i0 = 0; i0 < p0; ++i0) {
                                const std::size_t q = i0 + p0 * (i1 + p1 * i2);
                                const double(*m)[4] = reinterpret_cast<const double(*)[4]>(&matrices[q * 16]);
                                const std::size_t ii[3] = {i0, i1, i2};
                                for (int c : used) {
                                    const std::array<int, 3> o = along(c - 1);
                                    int l = 0;
                                    for (int j2 = 0; j2 < t2; ++j2)
                                        for (int j1 = 0; j1 < t1; ++j1)
                                            for (int j0 = 0; j0 < t0; ++j0, ++l)
                                                phi[static_cast<std::size_t>(c * 64 + l)] = axes[0].w[o[0]][ii[0]][j0] *
                                                                                            axes[1].w[o[1]][ii[1]][j1] *
                                                                                            axes[2].w[o[2]][ii[2]][j2];
                                }
                                // Entry (p, r) is sum_ab phi_a(p) m_ab phi_b(r): the row's side first.
                                for (int j0 = 0; j0 < t0; ++j0) {
                                    const int p = j0 + t0 * (own1 + t1 * own2);
                                    for (int b : used) {
                                        double sum = 0;
                                        for (int a : used) sum += phi[static_cast<std::size_t>(a * 64 + p)] * m[a][b];
                                        side[static_cast<std::size_t>(j0 * 4 + b)] = sum;
                                    }
                                }
                                // Only the rows on this thread's line: tap (j0, own1, own2).
                                for (int j0 = 0; j0 < t0; ++j0) {
                                    const std::size_t kp =
                                        static_cast<std::size_t>(axes[0].first[i0] + j0) +
                                        static_cast<std::size_t>(m0) *
                                            (static_cast<std::size_t>(k1) +
                                             static_cast<std::size_t>(m1) * static_cast<std::size_t>(k2));
                                    double* row = &band[kp * band_width];
                                    const double* c = &side[static_cast<std::size_t>(j0 * 4)];
                                    int r = 0;
                                    for (int r2 = 0; r2 < t2; ++r2)
                                        for (int r1 = 0; r1 < t1; ++r1)
                                            for (int r0 = 0; r0 < t0; ++r0, ++r) {
                                                double sum = 0;
                                                for (int b : used)
                                                    sum += c[b] * phi[static_cast<std::size_t>(b * 64 + r)];
                                                row[static_cast<std::size_t>(
                                                    (r0 - j0 + 3) + 7 * ((r1 - own1 + 3) + 7 * (r2 - own2 + 3)))] +=
                                                    sum;
                                            }
                                }
                            }
                        }
                    }
                }
            });
        // Compressed columns straight from the band: the entries inside the grid, rows ascending.
        const auto span = [](int k, int m) { return std::min(3, m - 1 - k) - std::max(-3, -k) + 1; };
        std::vector<int> outer(coefficients + 1, 0);
        for (int k2 = 0; k2 < m2; ++k2)
            for (int k1 = 0; k1 < m1; ++k1)
                for (int k0 = 0; k0 < m0; ++k0) {
                    const std::size_t k = static_cast<std::size_t>(k0 + m0 * (k1 + m1 * k2));
                    outer[k + 1] = outer[k] + span(k0, m0) * span(k1, m1) * span(k2, m2);
                }
        // Written straight into the matrix's own arrays, on the threads: a copy of them was 14 ms a
        // level on one.
        const Eigen::Index n = static_cast<Eigen::Index>(coefficients);
        Eigen::SparseMatrix<double> matrix(n, n);
        matrix.resizeNonZeros(static_cast<Eigen::Index>(outer.back()));
        std::copy(outer.begin(), outer.end(), matrix.outerIndexPtr());
        int* const inner = matrix.innerIndexPtr();
        double* const values = matrix.valuePtr();
        parallel_for(
            static_cast<std::size_t>(m2) * static_cast<std::size_t>(m1), 1, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t line = lo; line < hi; ++line) {
                    const int k1 = static_cast<int>(line % static_cast<std::size_t>(m1)),
                              k2 = static_cast<int>(line / static_cast<std::size_t>(m1));
                    for (int k0 = 0; k0 < m0; ++k0) {
                        const std::size_t k = static_cast<std::size_t>(k0 + m0 * (k1 + m1 * k2));
                        std::size_t at = static_cast<std::size_t>(outer[k]);
                        for (int d2 = std::max(-3, -k2); d2 <= std::min(3, m2 - 1 - k2); ++d2)
                            for (int d1 = std::max(-3, -k1); d1 <= std::min(3, m1 - 1 - k1); ++d1)
                                for (int d0 = std::max(-3, -k0); d0 <= std::min(3, m0 - 1 - k0); ++d0, ++at) {
                                    inner[at] = k0 + d0 + m0 * (k1 + d1 + m1 * (k2 + d2));
                                    values[at] = band[k * band_width + static_cast<std::size_t>(
                                                                           (d0 + 3) + 7 * ((d1 + 3) + 7 * (d2 + 3)))];
                                }
                    }
                }
            });
        return matrix;
    }
};

Status check_pepolar_polarities(const std::vector<PhaseEncoding>& encodings) {
    std::set<std::pair<int, int>> distinct;
    for (const PhaseEncoding& pe : encodings) distinct.insert({pe.axis, pe.sign});
    if (distinct.size() < 2)
        return Error("ERROR: Every image has the same phase-encode direction and polarity: a field can only be "
                     "estimated from images of at least two (a reversed-polarity pair, AP and PA)!");
    return Status::success();
}

namespace {

constexpr double readout_floor_s = 1e-6;

Status check_input(const PepolarInput& input) {
    const std::size_t voxels = static_cast<std::size_t>(input.shape[0]) * input.shape[1] * input.shape[2];
    if (input.shape[0] < 1 || input.shape[1] < 1 || input.shape[2] < 1)
        return Error("ERROR: The images to match have no voxels!");
    if (input.volumes.size() < 2 || input.pe.size() != input.volumes.size())
        return Error("ERROR: At least two volumes, each with its phase encoding, are needed to estimate a field!");
    for (std::size_t v = 0; v < input.volumes.size(); ++v) {
        const PhaseEncoding& pe = input.pe[v];
        if (input.volumes[v].size() != voxels)
            return Error(format("ERROR: Volume %zu holds %zu values where %d x %d x %d were expected!", v + 1,
                                input.volumes[v].size(), input.shape[0], input.shape[1], input.shape[2]));
        if (pe.axis < 0 || pe.axis > 2 || (pe.sign != 1 && pe.sign != -1) || !(pe.readout_time_s > readout_floor_s))
            return Error(format("ERROR: Volume %zu has no valid phase encoding or readout time!", v + 1));
        if (input.shape[static_cast<std::size_t>(pe.axis)] < 2)
            return Error(format("ERROR: Volume %zu is phase-encoded along an axis of one voxel!", v + 1));
    }
    return check_pepolar_polarities(input.pe);
}

// The intensity scale every volume is divided by: the mean of the voxels above the overall mean.
double intensity_scale(const PepolarInput& input) {
    double sum = 0;
    std::size_t n = 0;
    for (const auto& v : input.volumes)
        for (double x : v) {
            sum += x;
            ++n;
        }
    const double mean = n ? sum / static_cast<double>(n) : 0;
    double above = 0;
    std::size_t count = 0;
    for (const auto& v : input.volumes)
        for (double x : v)
            if (x > mean) {
                above += x;
                ++count;
            }
    return count && above > 0 ? above / static_cast<double>(count) : 1.0;
}

Result<std::unique_ptr<PepolarCost::Impl>> make_level(const PepolarInput& input, const PepolarLevel& level,
                                                      double scale) {
    if (!(level.knot_spacing_mm > 0) || level.subsample < 1 || !(level.lambda >= 0) || level.iterations < 0)
        return Error("ERROR: A level of the schedule needs a knot spacing over 0, a subsampling of 1 or more, a "
                     "lambda of 0 or more and a number of steps!");
    auto impl = std::make_unique<PepolarCost::Impl>();
    impl->level = level;
    impl->shape = input.shape;
    impl->spacing = input.spacing_mm;
    impl->reference_s = input.pe[0].readout_time_s;
    for (std::size_t v = 0; v < input.volumes.size(); ++v) {
        impl->alpha.push_back(input.pe[v].sign * input.pe[v].readout_time_s / impl->reference_s);
        impl->axis.push_back(input.pe[v].axis);
        impl->pe_axis_used[static_cast<std::size_t>(input.pe[v].axis)] = true;
    }
    for (std::size_t a = 0; a < 3; ++a) {
        const double mm = input.spacing_mm[a] > 0 ? input.spacing_mm[a] : 1.0;
        impl->knots[a] = std::max(level.knot_spacing_mm / mm, 1.0);
        const int step = std::min(level.subsample, std::max(1, input.shape[a] / 4));
        const auto coords = coords_of(input.shape[a], step);
        for (double c : coords) impl->points[a].push_back(static_cast<int>(c));
        impl->axes[a] = make_axis(input.shape[a], impl->knots[a], coords);
        for (int o = 0; o < 3; ++o) impl->grams[a][static_cast<std::size_t>(o)] = gram(impl->axes[a], o, mm);
        Band& pure = impl->grams[a][3];
        pure = impl->grams[a][2];
        for (std::size_t k = 0; k < pure.a.size(); ++k) pure.a[k] += membrane_weight * impl->grams[a][1].a[k];
    }
    impl->points_total = impl->points[0].size() * impl->points[1].size() * impl->points[2].size();
    impl->coefficients = static_cast<std::size_t>(impl->axes[0].m) * impl->axes[1].m * impl->axes[2].m;
    if (impl->direct()) impl->make_regulariser_band();
    // One volume after the other, each smoothed over the threads (a pair would keep two busy).
    impl->images.resize(input.volumes.size());
    for (std::size_t v = 0; v < input.volumes.size(); ++v) {
        Image work;
        work.grid = make_grid(input.shape[0], input.shape[1], input.shape[2]);
        work.grid.spacing = input.spacing_mm;
        resize_on_threads(work.voxels, input.volumes[v].size());
        parallel_for(work.voxels.size(), 8192, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) work.voxels[i] = input.volumes[v][i] / scale;
        });
        smooth_field(work, level.smoothing_mm, nullptr);
        impl->images[v] = std::move(work.voxels);
    }
    return impl;
}

// Coefficients a range of the conjugate gradients' vector work holds at least.
constexpr std::size_t vector_grain = 2048;

// Jacobi-preconditioned conjugate gradients for (A + diag(shift)) x = b from x = 0, stopping as
// Eigen's do (the residual's norm under tolerance times b's, or after `iterations`); A known by
// apply(x, y) (y = A x, all written). Each iteration's vector work is two passes over ranges of
// the coefficients, its sums made per range and added in range order: the same bits at any
// thread count, and no pass on one thread between the products.
Eigen::VectorXd conjugate_gradients(const std::function<void(const double*, double*)>& apply,
                                    const std::vector<double>* shift, const std::vector<double>& inverse_diagonal,
                                    const double* b, std::size_t n, int iterations, double tolerance) {
    Eigen::VectorXd x = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
    std::vector<double> r(b, b + n), z(n), p(n), t(n);
    const std::size_t parts = loop_parts(n, vector_grain);
    std::vector<double> first(parts), second(parts);
    const auto total = [](const std::vector<double>& sums) {
        double sum = 0;
        for (const double v : sums) sum += v;
        return sum;
    };
    parallel_for_parts(n, vector_grain, [&](std::size_t part, std::size_t lo, std::size_t hi) {
        double rr = 0, rz = 0;
        for (std::size_t k = lo; k < hi; ++k) {
            z[k] = p[k] = inverse_diagonal[k] * r[k];
            rr += r[k] * r[k];
            rz += r[k] * z[k];
        }
        first[part] = rr;
        second[part] = rz;
    });
    const double rhs_norm2 = total(first);
    if (rhs_norm2 == 0) return x;
    const double threshold = std::max(tolerance * tolerance * rhs_norm2, std::numeric_limits<double>::min());
    if (rhs_norm2 < threshold) return x;
    double rz = total(second);
    for (int i = 0; i < iterations; ++i) {
        apply(p.data(), t.data());
        parallel_for_parts(n, vector_grain, [&](std::size_t part, std::size_t lo, std::size_t hi) {
            double pt = 0;
            for (std::size_t k = lo; k < hi; ++k) {
                if (shift) t[k] += (*shift)[k] * p[k];
                pt += p[k] * t[k];
            }
            first[part] = pt;
        });
        const double alpha = rz / total(first);
        parallel_for_parts(n, vector_grain, [&](std::size_t part, std::size_t lo, std::size_t hi) {
            double rr = 0, rz_part = 0;
            for (std::size_t k = lo; k < hi; ++k) {
                x[static_cast<Eigen::Index>(k)] += alpha * p[k];
                r[k] -= alpha * t[k];
                z[k] = inverse_diagonal[k] * r[k];
                rr += r[k] * r[k];
                rz_part += r[k] * z[k];
            }
            first[part] = rr;
            second[part] = rz_part;
        });
        if (total(first) < threshold) break;
        const double previous = rz;
        rz = total(second);
        const double beta = rz / previous;
        parallel_for(n, vector_grain, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k = lo; k < hi; ++k) p[k] = z[k] + beta * p[k];
        });
    }
    return x;
}

// Least squares of the spline to values at the level's points (weights per point) with the
// level's bending energy: the first estimate and the passage from one level to the next. A
// relative residual of 1e-4 is far below what the next steps change; the start stops at
// `iterations` where the empty lines leave it ill-conditioned.
std::vector<double> fit_values(const PepolarCost::Impl& L, const std::vector<double>& values,
                               const std::vector<double>& weights, double lambda, int iterations) {
    const std::size_t n = L.coefficients;
    std::vector<double> wv(L.points_total);
    for (std::size_t q = 0; q < L.points_total; ++q) wv[q] = weights[q] * values[q];
    std::vector<double> rhs(n, 0.0);
    adjoint(L.tables({0, 0, 0}), wv.data(), rhs.data());
    const std::vector<std::array<Table, 3>> field{L.tables({0, 0, 0})};
    const auto apply = [&](const double* x, double* y) {
        std::fill(y, y + n, 0.0);
        const std::size_t plane = L.points[0].size() * L.points[1].size();
        evaluate_map_adjoint(
            field, x, field,
            [&](std::size_t i2, const std::vector<double*>& at, const std::vector<double*>& out) {
                for (std::size_t i = 0; i < plane; ++i) out[0][i] = at[0][i] * weights[i2 * plane + i];
            },
            y);
        L.bending(x, y, lambda);
    };
    std::vector<double> ones(L.points_total), diag(n, 0.0);
    std::array<std::vector<Weights>, 3> w2;
    for (int k = 0; k < 3; ++k) {
        const Axis& ax = L.axes[static_cast<std::size_t>(k)];
        for (const auto& w : ax.w[0])
            w2[static_cast<std::size_t>(k)].push_back({w[0] * w[0], w[1] * w[1], w[2] * w[2], w[3] * w[3]});
    }
    adjoint({Table{&L.axes[0], &w2[0]}, Table{&L.axes[1], &w2[1]}, Table{&L.axes[2], &w2[2]}}, weights.data(),
            diag.data());
    std::vector<double> inverse(n);
    for (std::size_t k = 0; k < n; ++k) inverse[k] = 1.0 / std::max(diag[k], 1e-12);
    const Eigen::VectorXd x = conjugate_gradients(apply, nullptr, inverse, rhs.data(), n, iterations, 1e-4);
    return std::vector<double>(x.data(), x.data() + n);
}

// The bending weight of the fast start against the level's: the matched positions are noisy
// where a line holds little signal, and a start that bends more than the data ask costs steps.
constexpr double start_smoothness = 10;

// The fast start: along each phase-encode line, the displacement that matches the cumulative
// signal of two volumes of different polarity (the same mass has moved one way in one and the
// other way in the other). Nothing when no two volumes share an axis with different displacements.
std::vector<double> cumulative_start(const PepolarCost::Impl& L) {
    const std::size_t nv = L.images.size();
    std::size_t first = nv, second = nv;
    for (std::size_t a = 0; a < nv && first == nv; ++a)
        for (std::size_t b = a + 1; b < nv; ++b)
            if (L.axis[a] == L.axis[b] && std::abs(L.alpha[a] - L.alpha[b]) > 1e-6) {
                first = a;
                second = b;
                break;
            }
    if (first == nv) return std::vector<double>(L.coefficients, 0.0);
    const int a = L.axis[first];
    const int n = L.shape[static_cast<std::size_t>(a)];
    const std::size_t stride[3] = {1, static_cast<std::size_t>(L.shape[0]),
                                   static_cast<std::size_t>(L.shape[0]) * L.shape[1]};
    const int o1 = a == 0 ? 1 : 0, o2 = a == 2 ? 1 : 2;
    const std::size_t c1 = L.points[static_cast<std::size_t>(o1)].size(),
                      c2 = L.points[static_cast<std::size_t>(o2)].size();
    const double a1 = L.alpha[first], a2 = L.alpha[second];
    // Per line: the field at every sample of the line, and the line's weight.
    std::vector<double> field(c1 * c2 * static_cast<std::size_t>(n), 0.0),
        weight(c1 * c2 * static_cast<std::size_t>(n), 0.0);
    std::vector<double> mass(c1 * c2, 0.0);
    parallel_for(c2, grain(c1 * static_cast<std::size_t>(n) * 8), [&](std::size_t lo, std::size_t hi) {
        std::vector<double> cum1(static_cast<std::size_t>(n) + 1), cum2(static_cast<std::size_t>(n) + 1);
        std::vector<double> ys, us;
        for (std::size_t j2 = lo; j2 < hi; ++j2)
            for (std::size_t j1 = 0; j1 < c1; ++j1) {
                const std::size_t base =
                    static_cast<std::size_t>(L.points[static_cast<std::size_t>(o1)][j1]) * stride[o1] +
                    static_cast<std::size_t>(L.points[static_cast<std::size_t>(o2)][j2]) * stride[o2];
                cum1[0] = cum2[0] = 0;
                for (int y = 0; y < n; ++y) {
                    cum1[static_cast<std::size_t>(y) + 1] =
                        cum1[static_cast<std::size_t>(y)] +
                        std::max(0.0, L.images[first][base + static_cast<std::size_t>(y) * stride[a]]);
                    cum2[static_cast<std::size_t>(y) + 1] =
                        cum2[static_cast<std::size_t>(y)] +
                        std::max(0.0, L.images[second][base + static_cast<std::size_t>(y) * stride[a]]);
                }
                const double t1 = cum1.back(), t2 = cum2.back();
                mass[j1 + c1 * j2] = 0.5 * (t1 + t2);
                if (!(t1 > 0) || !(t2 > 0)) continue;
                // Position (in samples, edges at -0.5) where a cumulative reaches fraction f.
                auto inverse = [&](const std::vector<double>& cum, double total, double f) {
                    const double target = f * total;
                    const auto it = std::lower_bound(cum.begin() + 1, cum.end(), target);
                    const std::size_t k = static_cast<std::size_t>(it - cum.begin());
                    const double lo_c = cum[k - 1], hi_c = cum[std::min(k, cum.size() - 1)];
                    const double t = hi_c > lo_c ? (target - lo_c) / (hi_c - lo_c) : 0.5;
                    return static_cast<double>(k) - 1.5 + t;
                };
                ys.clear();
                us.clear();
                const int samples = 4 * n;
                for (int s = 1; s < samples; ++s) {
                    const double f = 0.02 + 0.96 * s / samples;
                    const double y1 = inverse(cum1, t1, f), y2 = inverse(cum2, t2, f);
                    const double u = (y1 - y2) / (a1 - a2);
                    ys.push_back(y1 - a1 * u);
                    us.push_back(u);
                }
                // The field at each sample inside the span of the matched positions.
                double* out = &field[(j1 + c1 * j2) * static_cast<std::size_t>(n)];
                double* w = &weight[(j1 + c1 * j2) * static_cast<std::size_t>(n)];
                std::size_t k = 0;
                for (int y = 0; y < n; ++y) {
                    while (k + 1 < ys.size() && ys[k + 1] < y) ++k;
                    if (k + 1 >= ys.size() || ys[k] > y || !(ys[k + 1] > ys[k])) continue;
                    const double t = (y - ys[k]) / (ys[k + 1] - ys[k]);
                    out[y] = us[k] + t * (us[k + 1] - us[k]);
                    w[y] = 1;
                }
            }
    });
    const double heaviest = *std::max_element(mass.begin(), mass.end());
    std::vector<double> values(L.points_total, 0.0), weights(L.points_total, 0.0);
    const std::size_t p0 = L.points[0].size(), p1 = L.points[1].size();
    for (std::size_t q = 0; q < L.points_total; ++q) {
        const std::size_t i[3] = {q % p0, q / p0 % p1, q / p0 / p1};
        const std::size_t line = i[o1] + c1 * i[o2];
        const std::size_t y = static_cast<std::size_t>(L.points[static_cast<std::size_t>(a)][i[a]]);
        if (!(mass[line] > 0.05 * heaviest)) continue;
        values[q] = field[line * static_cast<std::size_t>(n) + y];
        weights[q] = weight[line * static_cast<std::size_t>(n) + y] * mass[line] / heaviest;
    }
    return fit_values(L, values, weights, L.level.lambda * start_smoothness + 1e-6, 60);
}

// The coefficients of the previous level's field at this level's points, refitted to this level's knots.
std::vector<double> pass_down(const PepolarCost::Impl& from, const std::vector<double>& c,
                              const PepolarCost::Impl& to) {
    std::array<Axis, 3> axes;
    for (std::size_t a = 0; a < 3; ++a) {
        std::vector<double> coords(to.points[a].begin(), to.points[a].end());
        axes[a] = make_axis(to.shape[a], from.knots[a], coords);
    }
    std::vector<double> values(to.points_total);
    evaluate({Table{&axes[0], &axes[0].w[0]}, Table{&axes[1], &axes[1].w[0]}, Table{&axes[2], &axes[2].w[0]}}, c.data(),
             values.data());
    return fit_values(to, values, std::vector<double>(to.points_total, 1.0), 1e-4, 100);
}

// Up to this many coefficients a direct level's matrix is factored as a dense one (128 MB): its
// fill-in reaches some half of the dense triangle, and dense blocks run at the speed of the
// matrix product and over the threads where the sparse factorisation runs on one.
constexpr std::size_t dense_cholesky_limit = 4096;

// A = L L^T in place (L in the lower triangle; the upper is left as it was) by blocks of 64: the
// diagonal block factored, the panel below it solved and the trailing blocks updated, each block
// on one thread with its sums in the order of the block columns, so that the bytes never depend
// on the threads. A's entries lie within `bandwidth` of the diagonal, and so do L's: the blocks
// past it stay zero and are skipped. False when A is not positive definite.
bool dense_cholesky(Eigen::MatrixXd& a, Eigen::Index bandwidth) {
    constexpr Eigen::Index block = 64;
    const Eigen::Index n = a.rows(), blocks = (n + block - 1) / block;
    const Eigen::Index reach = bandwidth / block + 1;  // blocks below the diagonal that hold entries
    const auto start = [&](Eigen::Index b) { return std::min(b * block, n); };
    const auto size = [&](Eigen::Index b) { return start(b + 1) - start(b); };
    std::vector<std::pair<Eigen::Index, Eigen::Index>> pairs;
    for (Eigen::Index k = 0; k < blocks; ++k) {
        const Eigen::Index k0 = start(k), kb = size(k);
        Eigen::Ref<Eigen::MatrixXd> corner = a.block(k0, k0, kb, kb);
        const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> diagonal(corner);  // in place
        if (diagonal.info() != Eigen::Success) return false;
        const auto lkk = a.block(k0, k0, kb, kb).triangularView<Eigen::Lower>();
        const Eigen::Index last = std::min(blocks - 1, k + reach);
        const std::size_t below = static_cast<std::size_t>(last - k);
        parallel_for(below, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                const Eigen::Index b = k + 1 + static_cast<Eigen::Index>(i);
                lkk.transpose().solveInPlace<Eigen::OnTheRight>(a.block(start(b), k0, size(b), kb));
            }
        });
        pairs.clear();
        for (Eigen::Index j = k + 1; j <= last; ++j)
            for (Eigen::Index i = j; i <= last; ++i) pairs.emplace_back(i, j);
        parallel_for(pairs.size(), 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t p = lo; p < hi; ++p) {
                const auto [i, j] = pairs[p];
                a.block(start(i), start(j), size(i), size(j)).noalias() -=
                    a.block(start(i), k0, size(i), kb) * a.block(start(j), k0, size(j), kb).transpose();
            }
        });
    }
    return true;
}

struct StepOutcome {
    std::vector<double> c;
    double cost;
    bool moved;
};

// The relative cost decrease under which a level stops.
constexpr double level_tolerance = 1e-2;

// Levenberg-Marquardt on one level from c.
Result<PepolarLevelReport> fit_level(const PepolarCost::Impl& L, std::vector<double>& c, Reporter& reporter) {
    PepolarLevelReport report;
    report.level = L.level;
    report.coefficients = L.coefficients;
    report.direct = L.direct();
    PepolarCost::Impl::State s;
    L.linearise(c, s, true);
    double cost = L.total(s, c);
    report.cost_start = cost;
    double mu = 1e-3;
    const Eigen::Index n = static_cast<Eigen::Index>(L.coefficients);
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt;
    bool ordered = false;
    // A small direct level factors its matrix as a dense one, over the threads.
    std::optional<Eigen::MatrixXd> dense;
    if (report.direct && L.coefficients <= dense_cholesky_limit) dense.emplace(n, n);
    // The coefficients are numbered axis 0 fastest and each couples to those within 3 along every axis.
    const Eigen::Index bandwidth = 3 * (1 + L.axes[0].m + static_cast<Eigen::Index>(L.axes[0].m) * L.axes[1].m);
    PepolarCost::Impl::State ts;  // a trial's; its buffers kept from one trial to the next
    for (int it = 0; it < L.level.iterations; ++it) {
        if (reporter.cancelled()) return Error("ERROR: The field estimate was cancelled.");
        const std::vector<double> g = L.half_gradient(s, c);
        const Eigen::Map<const Eigen::VectorXd> gv(g.data(), n);
        const std::vector<double> diag = L.diagonal(s);
        std::optional<Eigen::SparseMatrix<double>> matrix;
        if (report.direct) matrix = L.assemble(s);
        bool accepted = false;
        for (int tries = 0; tries < 6 && !accepted; ++tries) {
            Eigen::VectorXd step;
            if (matrix) {
                if (dense) {
                    Eigen::MatrixXd& a = *dense;
                    // Column by column over the threads: 30 MB copied on one took a fifth of the factorisation.
                    parallel_for(static_cast<std::size_t>(n), 1, [&](std::size_t lo, std::size_t hi) {
                        for (Eigen::Index k = static_cast<Eigen::Index>(lo); k < static_cast<Eigen::Index>(hi); ++k) {
                            a.col(k).setZero();
                            for (Eigen::SparseMatrix<double>::InnerIterator it(*matrix, k); it; ++it)
                                a(it.row(), k) = it.value();
                            a(k, k) += mu * std::max(diag[static_cast<std::size_t>(k)], 1e-12);
                        }
                    });
                    if (!dense_cholesky(a, bandwidth)) {
                        mu *= 10;
                        continue;
                    }
                    step = a.triangularView<Eigen::Lower>().solve(-gv);
                    a.triangularView<Eigen::Lower>().transpose().solveInPlace(step);
                } else {
                    Eigen::SparseMatrix<double> a = *matrix;
                    for (Eigen::Index k = 0; k < n; ++k)
                        a.coeffRef(k, k) += mu * std::max(diag[static_cast<std::size_t>(k)], 1e-12);
                    // The pattern is the level's: its ordering is found once.
                    if (!ordered) {
                        ldlt.analyzePattern(a);
                        ordered = true;
                    }
                    ldlt.factorize(a);
                    if (ldlt.info() != Eigen::Success) {
                        mu *= 10;
                        continue;
                    }
                    step = ldlt.solve(-gv);
                }
            } else {
                std::vector<double> shift(L.coefficients), inverse(L.coefficients);
                for (std::size_t k = 0; k < L.coefficients; ++k) {
                    shift[k] = mu * std::max(diag[k], 1e-12);
                    inverse[k] = 1.0 / ((1 + mu) * std::max(diag[k], 1e-12));
                }
                const Eigen::VectorXd rhs = -gv;
                // Each step is relinearised: an inexact solve costs nothing in accuracy (0.002 voxel at 15, 20 or 40).
                step = conjugate_gradients([&](const double* x, double* y) { L.gauss_newton(s, x, y); }, &shift,
                                           inverse, rhs.data(), L.coefficients, 20, 1e-3);
            }
            std::vector<double> trial(c);
            for (Eigen::Index k = 0; k < n; ++k) trial[static_cast<std::size_t>(k)] += step[k];
            L.linearise(trial, ts, true);
            const double tcost = L.total(ts, trial);
            if (std::isfinite(tcost) && tcost < cost) {
                const double gain = cost - tcost;
                c = std::move(trial);
                std::swap(s, ts);
                cost = tcost;
                mu = std::max(mu / 3, 1e-7);
                accepted = true;
                ++report.steps;
                // A step that gains little says the level has converged: the next level refines.
                if (gain < level_tolerance * cost) it = L.level.iterations;
            } else {
                mu *= 4;
            }
        }
        if (!accepted) break;
    }
    report.cost_end = cost;
    return report;
}

// Per volume and parameter, J^T r of the motion (the half gradient) from the slopes of linearise,
// and with `normal` the motion's Gauss-Newton matrix J^T P J (nv * 6 square): each slice of
// points summed on one thread, the slices in order.
void motion_normal_equations(const PepolarCost::Impl& L, const PepolarCost::Impl::State& s,
                             const std::vector<double>& slopes, Eigen::VectorXd& gradient, Eigen::MatrixXd* normal) {
    const std::size_t nv = L.images.size(), np = 6 * nv, points = L.points_total;
    const std::size_t p2 = L.points[2].size(), plane = L.points[0].size() * L.points[1].size();
    std::vector<Eigen::VectorXd> g(p2, Eigen::VectorXd::Zero(static_cast<Eigen::Index>(np)));
    std::vector<Eigen::MatrixXd> h(normal ? p2 : 0);
    parallel_for(p2, 1, [&](std::size_t lo, std::size_t hi) {
        Eigen::VectorXd m(static_cast<Eigen::Index>(np)), centred(static_cast<Eigen::Index>(np));
        for (std::size_t i2 = lo; i2 < hi; ++i2) {
            if (normal) h[i2] = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(np), static_cast<Eigen::Index>(np));
            for (std::size_t q = i2 * plane; q < (i2 + 1) * plane; ++q) {
                for (std::size_t v = 0; v < nv; ++v)
                    for (int k = 0; k < 6; ++k) {
                        const Eigen::Index i = static_cast<Eigen::Index>(v * 6 + static_cast<std::size_t>(k));
                        m[i] = slopes[(v * points + q) * 6 + static_cast<std::size_t>(k)];
                        g[i2][i] += s.r[v * points + q] * m[i];
                    }
                if (!normal) continue;
                // (delta_vw - 1/nv) m_v m_w: the outer product less that of the volumes' sums.
                Eigen::Matrix<double, 6, 1> total = Eigen::Matrix<double, 6, 1>::Zero();
                for (std::size_t v = 0; v < nv; ++v) total += m.segment<6>(static_cast<Eigen::Index>(6 * v));
                for (std::size_t v = 0; v < nv; ++v) {
                    const auto mv = m.segment<6>(static_cast<Eigen::Index>(6 * v));
                    const Eigen::Index o = static_cast<Eigen::Index>(6 * v);
                    h[i2].block<6, 6>(o, o) += mv * mv.transpose();
                    for (std::size_t w = 0; w < nv; ++w)
                        h[i2].block<6, 6>(o, static_cast<Eigen::Index>(6 * w)) -=
                            mv * m.segment<6>(static_cast<Eigen::Index>(6 * w)).transpose() / static_cast<double>(nv);
                }
            }
        }
    });
    gradient = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(np));
    for (const auto& x : g) gradient += x;
    if (normal) {
        *normal = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(np), static_cast<Eigen::Index>(np));
        for (const auto& x : h) *normal += x;
    }
}

// The motion parameters the images cannot tell from the field. A field shifts each volume along
// its phase-encode axis by its own multiple of the field (axis, polarity and readout time: its
// encoding), so a constant field, or one linear across that axis, moves all the volumes of one
// encoding against those of another by a translation along the axis or the part along it of a
// rotation about either other axis. The reference pins its own encoding; in every other encoding
// the first volume's three such parameters are held at zero (they are the field's), and the
// encoding's other volumes are measured against it. So a lone pair's second volume keeps only its
// translations across the axis and its rotation about it, and AP, PA, AP-moved holds the PA's.
std::vector<std::array<bool, 6>> held_motion(const PepolarCost::Impl& L) {
    const std::size_t nv = L.images.size();
    std::vector<std::array<bool, 6>> held(nv, std::array<bool, 6>{});
    if (nv) held[0].fill(true);
    for (std::size_t v = 1; v < nv; ++v) {
        bool first = true;
        for (std::size_t w = 0; w < v && first; ++w)
            first = !(L.axis[w] == L.axis[v] && std::abs(L.alpha[w] - L.alpha[v]) <= 1e-9 * std::abs(L.alpha[v]));
        if (!first) continue;
        const int a = L.axis[v];
        held[v][static_cast<std::size_t>(a)] = true;
        for (int k = 0; k < 3; ++k)
            if (k != a) held[v][static_cast<std::size_t>(3 + k)] = true;
    }
    return held;
}

// Whether every volume still lies over the reference: no corner of the grid moved by more than a
// quarter of the grid (two voxels at least) along any axis. Past that a volume's samples take the
// edge's values over much of the grid, and images that do not match (a polarity written wrong) can
// lower the cost by sliding out of it.
bool within_reach(const std::vector<RigidMotion>& motion, const std::array<int, 3>& shape,
                  const std::array<double, 3>& spacing) {
    for (const RigidMotion& m : motion) {
        const Pose p = pose_of(m, shape, spacing);
        for (int corner = 0; corner < 8; ++corner) {
            double x[3];
            for (int i = 0; i < 3; ++i) x[i] = corner >> i & 1 ? shape[i] - 1 : 0;
            for (int i = 0; i < 3; ++i) {
                const double y = p.a[i][0] * x[0] + p.a[i][1] * x[1] + p.a[i][2] * x[2] + p.b[i];
                if (std::abs(y - x[i]) > std::max(2.0, 0.25 * (shape[i] - 1))) return false;
            }
        }
    }
    return true;
}

// Levenberg-Marquardt on the motion parameters `held` leaves free, the field held. Returns the
// accepted steps.
int fit_motion(PepolarCost::Impl& L, const std::vector<double>& c, const std::vector<std::array<bool, 6>>& held,
               int iterations) {
    const std::size_t nv = L.images.size();
    L.motion.resize(nv);
    std::vector<Eigen::Index> index;
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t k = 0; k < 6; ++k)
            if (!held[v][k]) index.push_back(static_cast<Eigen::Index>(6 * v + k));
    if (index.empty()) return 0;
    PepolarCost::Impl::State s;
    std::vector<double> slopes;
    L.linearise(c, s, false, nullptr, &slopes);
    double cost = s.data;
    double mu = 1e-3;
    int steps = 0;
    const Eigen::Index free = static_cast<Eigen::Index>(index.size());
    for (int it = 0; it < iterations; ++it) {
        Eigen::VectorXd gradient;
        Eigen::MatrixXd normal;
        motion_normal_equations(L, s, slopes, gradient, &normal);
        const Eigen::MatrixXd a = normal(index, index);
        const Eigen::VectorXd b = -gradient(index);
        bool accepted = false;
        for (int tries = 0; tries < 6 && !accepted; ++tries) {
            Eigen::MatrixXd damped = a;
            for (Eigen::Index k = 0; k < free; ++k) damped(k, k) += mu * std::max(a(k, k), 1e-12);
            const Eigen::VectorXd step = damped.ldlt().solve(b);
            std::vector<RigidMotion> trial = L.motion;
            for (Eigen::Index k = 0; k < free; ++k) {
                const std::size_t v = static_cast<std::size_t>(index[static_cast<std::size_t>(k)] / 6),
                                  p = static_cast<std::size_t>(index[static_cast<std::size_t>(k)] % 6);
                (p < 3 ? trial[v].translation_mm[p] : trial[v].rotation_rad[p - 3]) += step[k];
            }
            if (!within_reach(trial, L.shape, L.spacing)) {
                mu *= 4;
                continue;
            }
            std::swap(L.motion, trial);
            PepolarCost::Impl::State ts;
            std::vector<double> tslopes;
            L.linearise(c, ts, false, nullptr, &tslopes);
            if (std::isfinite(ts.data) && ts.data < cost) {
                const double gain = cost - ts.data;
                s = std::move(ts);
                slopes = std::move(tslopes);
                cost = s.data;
                mu = std::max(mu / 3, 1e-7);
                accepted = true;
                ++steps;
                if (gain < 1e-4 * cost) it = iterations;
            } else {
                std::swap(L.motion, trial);
                mu *= 4;
            }
        }
        if (!accepted) break;
    }
    return steps;
}

// The levels the motion is estimated at: those that subsample, else the first.
std::vector<char> motion_levels(const std::vector<PepolarLevel>& schedule) {
    std::vector<char> out(schedule.size(), 0);
    bool any = false;
    for (std::size_t l = 0; l < schedule.size(); ++l) any |= (out[l] = schedule[l].subsample >= 2) != 0;
    if (!any && !out.empty()) out[0] = 1;
    return out;
}

}  // namespace

std::vector<PepolarLevel> default_pepolar_schedule() {
    return {{20, 4, 4, 0.5, 8}, {12, 2, 2, 0.5, 8}, {8, 1, 1, 0.5, 6}, {5, 0, 1, 0.5, 4}};
}

std::string pepolar_schedule_text(const std::vector<PepolarLevel>& schedule) {
    std::string text = "# knot_mm smoothing_mm subsample lambda iterations\n";
    for (const auto& l : schedule)
        text += format("%g %g %d %g %d\n", l.knot_spacing_mm, l.smoothing_mm, l.subsample, l.lambda, l.iterations);
    return text;
}

Result<std::vector<PepolarLevel>> parse_pepolar_schedule(const std::string& text) {
    std::vector<PepolarLevel> out;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream fields(line);
        PepolarLevel l;
        std::string rest;
        if (!(fields >> l.knot_spacing_mm >> l.smoothing_mm >> l.subsample >> l.lambda >> l.iterations) ||
            (fields >> rest) || !(l.knot_spacing_mm > 0) || l.smoothing_mm < 0 || l.subsample < 1 || !(l.lambda >= 0) ||
            l.iterations < 0 || l.iterations > 100)
            return Error(format("ERROR: Line %d of the schedule is not \"knot_mm smoothing_mm subsample lambda "
                                "iterations\" (knots over 0 mm, smoothing 0 or more, subsampling 1 or more, lambda "
                                "0 or more, 0 to 100 steps): %s",
                                number, line.c_str()));
        out.push_back(l);
    }
    if (out.empty()) return Error("ERROR: The schedule holds no level!");
    return out;
}

PepolarCost::PepolarCost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PepolarCost::PepolarCost(PepolarCost&&) noexcept = default;
PepolarCost& PepolarCost::operator=(PepolarCost&&) noexcept = default;
PepolarCost::~PepolarCost() = default;

Result<PepolarCost> PepolarCost::make(const PepolarInput& input, const PepolarLevel& level) {
    if (Status s = check_input(input); !s) return s.error();
    auto impl = make_level(input, level, intensity_scale(input));
    if (!impl) return impl.error();
    return PepolarCost(std::move(*impl));
}

std::size_t PepolarCost::coefficient_count() const { return impl_->coefficients; }

double PepolarCost::value(const std::vector<double>& hz) const {
    std::vector<double> c(hz);
    for (double& x : c) x *= impl_->reference_s;
    Impl::State s;
    impl_->linearise(c, s, false);
    return impl_->total(s, c);
}

std::vector<double> PepolarCost::gradient(const std::vector<double>& hz) const {
    std::vector<double> c(hz);
    for (double& x : c) x *= impl_->reference_s;
    Impl::State s;
    impl_->linearise(c, s, true);
    std::vector<double> g = impl_->half_gradient(s, c);
    for (double& x : g) x *= 2 / static_cast<double>(impl_->points_total) * impl_->reference_s;
    return g;
}

void PepolarCost::set_motion(const std::vector<RigidMotion>& motion) { impl_->motion = motion; }

std::vector<double> PepolarCost::motion_gradient(const std::vector<double>& hz) const {
    std::vector<double> c(hz);
    for (double& x : c) x *= impl_->reference_s;
    Impl::State s;
    std::vector<double> slopes;
    impl_->linearise(c, s, false, nullptr, &slopes);
    Eigen::VectorXd g;
    motion_normal_equations(*impl_, s, slopes, g, nullptr);
    std::vector<double> out(g.data(), g.data() + g.size());
    for (double& x : out) x *= 2 / static_cast<double>(impl_->points_total);
    return out;
}

std::vector<double> move_volume(const std::vector<double>& volume, const std::array<int, 3>& shape,
                                const std::array<double, 3>& spacing_mm, const RigidMotion& motion,
                                bool towards_reference) {
    Pose p = pose_of(motion, shape, spacing_mm);
    if (!towards_reference) {
        // The inverse: x = A^T (y - b), A orthogonal in mm.
        Mat3 inverse{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                inverse[i][j] = p.a[j][i] * spacing_mm[j] * spacing_mm[j] / (spacing_mm[i] * spacing_mm[i]);
        std::array<double, 3> b{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) b[i] -= inverse[i][j] * p.b[j];
        p.a = inverse;
        p.b = b;
    }
    std::vector<double> out(volume.size());
    const std::size_t n0 = static_cast<std::size_t>(shape[0]), n1 = static_cast<std::size_t>(shape[1]);
    parallel_for(static_cast<std::size_t>(shape[2]), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t z = lo; z < hi; ++z)
            for (std::size_t y = 0; y < n1; ++y)
                for (std::size_t x = 0; x < n0; ++x) {
                    const double at[3] = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
                    double to[3], gradient[3];
                    for (int i = 0; i < 3; ++i)
                        to[i] = p.a[i][0] * at[0] + p.a[i][1] * at[1] + p.a[i][2] * at[2] + p.b[i];
                    sample_volume(volume.data(), shape, to, out[x + n0 * (y + n1 * z)], gradient);
                }
    });
    return out;
}

std::vector<double> evaluate_pepolar_spline(const std::vector<double>& coefficients_hz,
                                            const std::array<int, 3>& coefficient_shape,
                                            const std::array<double, 3>& knot_spacing_voxels,
                                            const std::array<int, 3>& shape) {
    std::array<Axis, 3> axes;
    for (std::size_t a = 0; a < 3; ++a) {
        axes[a] = make_axis(shape[a], knot_spacing_voxels[a], coords_of(shape[a], 1));
        axes[a].m = coefficient_shape[a];
    }
    std::vector<double> out(static_cast<std::size_t>(shape[0]) * shape[1] * shape[2]);
    evaluate({Table{&axes[0], &axes[0].w[0]}, Table{&axes[1], &axes[1].w[0]}, Table{&axes[2], &axes[2].w[0]}},
             coefficients_hz.data(), out.data());
    return out;
}

Result<PepolarFit> estimate_pepolar_field(const PepolarInput& input, const std::vector<PepolarLevel>& schedule,
                                          Reporter& reporter, const PepolarOptions& options) {
    if (Status s = check_input(input); !s) return s.error();
    if (schedule.empty()) return Error("ERROR: The schedule holds no level!");
    const double scale = intensity_scale(input);
    PepolarFit fit;
    std::unique_ptr<PepolarCost::Impl> previous;
    std::vector<double> c;
    std::vector<RigidMotion> motion(input.volumes.size());
    const std::vector<char> with_motion = motion_levels(schedule);
    std::vector<std::array<bool, 6>> held;
    for (std::size_t l = 0; l < schedule.size(); ++l) {
        reporter.progress("Estimating the field", static_cast<int>(l), static_cast<int>(schedule.size()));
        if (reporter.cancelled()) return Error("ERROR: The field estimate was cancelled.");
        auto level = make_level(input, schedule[l], scale);
        if (!level) return level.error();
        (*level)->motion = motion;
        if (held.empty()) held = held_motion(**level);
        c = previous ? pass_down(*previous, c, **level) : cumulative_start(**level);
        auto report = fit_level(**level, c, reporter);
        if (!report) return report.error();
        if (options.motion && with_motion[l]) {
            // The motion and the field in turn: each moves the other's optimum little at these sizes.
            report->motion = true;
            for (int round = 0; round < 2; ++round) {
                if (reporter.cancelled()) return Error("ERROR: The field estimate was cancelled.");
                if (fit_motion(**level, c, held, 8) == 0) break;
                auto again = fit_level(**level, c, reporter);
                if (!again) return again.error();
                report->steps += again->steps;
                report->cost_end = again->cost_end;
            }
            motion = (*level)->motion;
        }
        reporter.detail(format("Level %zu: knots %g mm, smoothing %g mm, every %d voxel(s), %zu coefficients (%s): "
                               "cost %.6g -> %.6g in %d step(s)%s",
                               l + 1, schedule[l].knot_spacing_mm, schedule[l].smoothing_mm, schedule[l].subsample,
                               report->coefficients, report->direct ? "Cholesky" : "conjugate gradients",
                               report->cost_start, report->cost_end, report->steps,
                               report->motion ? ", with the motion" : ""));
        fit.levels.push_back(*report);
        previous = std::move(*level);
    }
    reporter.progress("Estimating the field", static_cast<int>(schedule.size()), static_cast<int>(schedule.size()));
    const PepolarCost::Impl& L = *previous;
    // The sign checks, on the last level's data term.
    PepolarCost::Impl::State s;
    L.linearise(c, s, false);
    fit.data_cost = s.data / static_cast<double>(L.points_total);
    std::vector<double> flipped(c);
    for (double& x : flipped) x = -x;
    L.linearise(flipped, s, false);
    fit.opposite_sign_cost = s.data / static_cast<double>(L.points_total);
    for (std::size_t v = 0; v < L.alpha.size(); ++v) {
        std::vector<double> alpha = L.alpha;
        alpha[v] = -alpha[v];
        L.linearise(c, s, false, &alpha);
        fit.reversed_volume_cost.push_back(s.data / static_cast<double>(L.points_total));
    }
    fit.motion = motion;
    fit.motion_held =
        options.motion ? held : std::vector<std::array<bool, 6>>(motion.size(), {true, true, true, true, true, true});
    fit.coefficients_hz = c;
    for (double& x : fit.coefficients_hz) x /= L.reference_s;
    for (std::size_t a = 0; a < 3; ++a) {
        fit.coefficient_shape[a] = L.axes[a].m;
        fit.knot_spacing_voxels[a] = L.knots[a];
    }
    fit.field_hz =
        evaluate_pepolar_spline(fit.coefficients_hz, fit.coefficient_shape, fit.knot_spacing_voxels, input.shape);
    return fit;
}

}  // namespace fieldmend

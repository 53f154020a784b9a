#include "fieldmap/phase_unwrap.h"

#include <fftw3.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "fieldmap/fftw_planner.h"

namespace fieldmend {
namespace {

constexpr double two_pi = 6.283185307179586476925286766559;

struct PlanDeleter {
    void operator()(fftw_plan_s* p) const {
        std::lock_guard<std::mutex> planning(fftw_planner_lock());
        fftw_destroy_plan(p);
    }
};
struct BufferDeleter {
    void operator()(double* p) const { fftw_free(p); }
};

// The discrete Laplacian with reflecting edges and its inverse, through the cosine
// transform that diagonalises it. Planned once per volume size.
class Poisson {
public:
    Poisson(int nx, int ny, int nz) : nx_(nx), ny_(ny), nz_(nz), n_(static_cast<std::size_t>(nx) * ny * nz) {
        buffer_.reset(static_cast<double*>(fftw_malloc(n_ * sizeof(double))));
        if (!buffer_) return;
        // FFTW wants the slowest axis first.
        std::lock_guard<std::mutex> planning(fftw_planner_lock());
        forward_.reset(fftw_plan_r2r_3d(nz, ny, nx, buffer_.get(), buffer_.get(), FFTW_REDFT10, FFTW_REDFT10,
                                        FFTW_REDFT10, FFTW_ESTIMATE));
        inverse_.reset(fftw_plan_r2r_3d(nz, ny, nx, buffer_.get(), buffer_.get(), FFTW_REDFT01, FFTW_REDFT01,
                                        FFTW_REDFT01, FFTW_ESTIMATE));
        eigen_.resize(n_);
        const auto axis = [](int n, int k) { return n > 1 ? 2.0 * std::cos(M_PI * k / n) - 2.0 : 0.0; };
        std::size_t i = 0;
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) eigen_[i++] = axis(nx, x) + axis(ny, y) + axis(nz, z);
    }
    bool ok() const { return buffer_ && forward_ && inverse_; }

    // out = L(in), or the inverse of L (mean set to zero) when `inverse`.
    void apply(const std::vector<double>& in, std::vector<double>& out, bool inverse) {
        double* b = buffer_.get();
        for (std::size_t i = 0; i < n_; ++i) b[i] = in[i];
        fftw_execute(forward_.get());
        // REDFT10 then REDFT01 scales by 2n along each axis.
        const double scale = 1.0 / (8.0 * nx_ * ny_ * nz_);
        for (std::size_t i = 0; i < n_; ++i) {
            const double e = eigen_[i];
            if (inverse)
                b[i] = e != 0.0 ? b[i] / e * scale : 0.0;
            else
                b[i] *= e * scale;
        }
        fftw_execute(inverse_.get());
        out.assign(b, b + n_);
    }

private:
    int nx_, ny_, nz_;
    std::size_t n_;
    std::unique_ptr<double, BufferDeleter> buffer_;
    std::unique_ptr<fftw_plan_s, PlanDeleter> forward_, inverse_;
    std::vector<double> eigen_;
};

// The least-squares phase from the wrapped differences inside the mask, up to a constant
// in each connected part of the mask.
Result<std::vector<double>> laplacian_estimate(const double* wrapped, int nx, int ny, int nz, const double* mask) {
    if (nx < 1 || ny < 1 || nz < 1)
        return Error(format("ERROR: Phase of %d x %d x %d voxels cannot be unwrapped.", nx, ny, nz));
    const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(wrapped[i]))
            return Error(format("ERROR: The phase holds a value that is not a number at voxel %zu.", i));
    Poisson poisson(nx, ny, nz);
    if (!poisson.ok()) return Error("Allocation Failure!");

    // The divergence of the wrapped differences between neighbours, both inside the mask:
    // for a phase that changes by less than half a turn between neighbours these are the
    // true differences, and the Poisson solution is the true phase up to a constant.
    const auto inside = [&](std::size_t i) { return !mask || mask[i] >= 0.5; };
    const auto wrap = [](double d) { return d - two_pi * std::round(d / two_pi); };
    std::vector<double> rhs(n, 0.0), estimate;
    const std::size_t stride[3] = {1, static_cast<std::size_t>(nx), static_cast<std::size_t>(nx) * ny};
    const int size[3] = {nx, ny, nz};
    std::size_t i = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x, ++i) {
                if (!inside(i)) continue;
                const int at[3] = {x, y, z};
                for (int a = 0; a < 3; ++a) {
                    if (at[a] + 1 < size[a] && inside(i + stride[a])) {
                        const double d = wrap(wrapped[i + stride[a]] - wrapped[i]);
                        rhs[i] += d;
                        rhs[i + stride[a]] -= d;
                    }
                }
            }
    if (!mask) {
        poisson.apply(rhs, estimate, true);
    } else {
        // Only differences inside the mask count: the masked Laplacian, solved by conjugate
        // gradients with the whole-box solution as the preconditioner.
        const auto apply_masked = [&](const std::vector<double>& p, std::vector<double>& out) {
            out.assign(n, 0.0);
            std::size_t v = 0;
            for (int z = 0; z < nz; ++z)
                for (int y = 0; y < ny; ++y)
                    for (int x = 0; x < nx; ++x, ++v) {
                        if (!inside(v)) {
                            out[v] = p[v];
                            continue;
                        }
                        const int at[3] = {x, y, z};
                        for (int a = 0; a < 3; ++a)
                            if (at[a] + 1 < size[a] && inside(v + stride[a])) {
                                const double d = p[v] - p[v + stride[a]];
                                out[v] += d;
                                out[v + stride[a]] -= d;
                            }
                    }
        };
        std::vector<double> b(n), r, z, q, p(n);
        for (std::size_t k = 0; k < n; ++k) b[k] = inside(k) ? -rhs[k] : 0.0;
        estimate.assign(n, 0.0);
        r = b;
        // Outside the mask nothing is solved for: the preconditioned residual stays zero there.
        const auto precondition = [&](const std::vector<double>& in, std::vector<double>& out) {
            poisson.apply(in, out, true);
            for (std::size_t k = 0; k < n; ++k) out[k] = inside(k) ? -out[k] : 0.0;
        };
        const auto dot = [&](const std::vector<double>& a, const std::vector<double>& c) {
            double t = 0;
            for (std::size_t k = 0; k < n; ++k) t += a[k] * c[k];
            return t;
        };
        // The rounding to whole turns needs far less than this.
        const double stop = 1e-16 * std::max(dot(b, b), 1e-300);
        precondition(r, z);
        p = z;
        double rz = dot(r, z);
        int iteration = 0;
        for (; iteration < 500 && dot(r, r) > stop; ++iteration) {
            apply_masked(p, q);
            const double pq = dot(p, q);
            if (!(pq > 0)) break;
            const double alpha = rz / pq;
            for (std::size_t k = 0; k < n; ++k) {
                estimate[k] += alpha * p[k];
                r[k] -= alpha * q[k];
            }
            precondition(r, z);
            const double rz_next = dot(r, z);
            const double beta = rz_next / rz;
            rz = rz_next;
            for (std::size_t k = 0; k < n; ++k) p[k] = z[k] + beta * p[k];
        }
    }
    return estimate;
}

}  // namespace

Result<std::vector<double>> unwrap_phase_laplacian(const double* wrapped, int nx, int ny, int nz, const double* mask) {
    auto solved = laplacian_estimate(wrapped, nx, ny, nz, mask);
    if (!solved) return solved.error();
    const std::vector<double>& estimate = *solved;
    const std::size_t n = estimate.size();
    const auto inside = [&](std::size_t i) { return !mask || mask[i] >= 0.5; };

    // The estimate is known up to a constant: take the one that puts the inside voxels
    // nearest whole turns from their wrapped phase.
    std::complex<double> sum = 0;
    for (std::size_t k = 0; k < n; ++k)
        if (inside(k)) sum += std::polar(1.0, estimate[k] - wrapped[k]);
    const double offset = std::abs(sum) > 0 ? std::arg(sum) : 0.0;

    std::vector<double> result(wrapped, wrapped + n);
    for (std::size_t k = 0; k < n; ++k)
        if (inside(k)) result[k] += two_pi * std::round((estimate[k] - offset - wrapped[k]) / two_pi);
    return result;
}

namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);

struct Box {
    int nx, ny, nz;
    std::array<double, 3> mm;
    std::size_t count() const { return static_cast<std::size_t>(nx) * ny * nz; }
    std::array<int, 3> at(std::size_t k) const {
        const std::size_t plane = static_cast<std::size_t>(nx) * ny;
        return {static_cast<int>(k % nx), static_cast<int>(k / nx % ny), static_cast<int>(k / plane)};
    }
    bool holds(int x, int y, int z) const { return x >= 0 && x < nx && y >= 0 && y < ny && z >= 0 && z < nz; }
    std::size_t index(int x, int y, int z) const { return (static_cast<std::size_t>(z) * ny + y) * nx + x; }
    double distance2(std::size_t a, std::size_t b) const {
        const auto p = at(a), q = at(b);
        double d2 = 0;
        for (int c = 0; c < 3; ++c) d2 += (p[c] - q[c]) * mm[c] * (p[c] - q[c]) * mm[c];
        return d2;
    }
};

// The parts of the mask joined through face neighbours (the ones the Laplacian ties), numbered
// in the order of their first voxel; -1 outside.
std::vector<int> label_parts(const Box& box, const double* mask, std::vector<std::size_t>& sizes) {
    const std::size_t n = box.count();
    std::vector<int> label(n, -1);
    std::vector<std::size_t> stack;
    for (std::size_t k = 0; k < n; ++k) {
        if (!(mask[k] >= 0.5) || label[k] >= 0) continue;
        const int id = static_cast<int>(sizes.size());
        sizes.push_back(0);
        label[k] = id;
        stack.push_back(k);
        while (!stack.empty()) {
            const std::size_t v = stack.back();
            stack.pop_back();
            ++sizes[id];
            const auto p = box.at(v);
            for (int a = 0; a < 3; ++a)
                for (int step : {-1, 1}) {
                    auto q = p;
                    q[a] += step;
                    if (!box.holds(q[0], q[1], q[2])) continue;
                    const std::size_t w = box.index(q[0], q[1], q[2]);
                    if (mask[w] >= 0.5 && label[w] < 0) {
                        label[w] = id;
                        stack.push_back(w);
                    }
                }
        }
    }
    return label;
}

// For every voxel the placed voxel nearest it in millimetres (none where nothing is placed):
// two raster sweeps, each handing a voxel the nearest sites of the neighbours it has passed.
std::vector<std::size_t> nearest_placed(const Box& box, const std::vector<char>& placed) {
    const std::size_t n = box.count();
    std::vector<std::size_t> site(n, none);
    std::vector<double> best(n, 0.0);
    for (std::size_t k = 0; k < n; ++k)
        if (placed[k]) site[k] = k;
    for (const int sweep : {1, -1}) {
        for (std::size_t step = 0; step < n; ++step) {
            const std::size_t k = sweep > 0 ? step : n - 1 - step;
            const auto p = box.at(k);
            for (int dz = -1; dz <= 1; ++dz)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int order = dz != 0 ? dz : dy != 0 ? dy : dx;
                        if (order != -sweep || !box.holds(p[0] + dx, p[1] + dy, p[2] + dz)) continue;
                        const std::size_t s = site[box.index(p[0] + dx, p[1] + dy, p[2] + dz)];
                        if (s == none) continue;
                        const double d2 = box.distance2(k, s);
                        if (site[k] == none || d2 < best[k]) {
                            site[k] = s;
                            best[k] = d2;
                        }
                    }
        }
    }
    return site;
}

// The second-order polynomial in x, y and z nearest the placed phase (least squares): the smooth
// part of the field, which carries its curvature across a gap.
class SmoothPart {
public:
    SmoothPart(const Box& box, const std::vector<char>& placed, const std::vector<double>& phase) : box_(box) {
        Eigen::Matrix<double, terms, terms> normal = Eigen::Matrix<double, terms, terms>::Zero();
        Eigen::Matrix<double, terms, 1> moment = Eigen::Matrix<double, terms, 1>::Zero();
        for (std::size_t k = 0; k < box.count(); ++k) {
            if (!placed[k]) continue;
            const auto t = basis(k);
            normal.selfadjointView<Eigen::Lower>().rankUpdate(t);
            moment += t * phase[k];
        }
        normal = normal.selfadjointView<Eigen::Lower>();
        // One slice or a flat part leaves some terms unknown: the smallest polynomial.
        coefficients_ = normal.completeOrthogonalDecomposition().solve(moment);
    }
    double operator()(std::size_t k) const { return basis(k).dot(coefficients_); }

private:
    static constexpr int terms = 10;
    Eigen::Matrix<double, terms, 1> basis(std::size_t k) const {
        const auto p = box_.at(k);
        // Coordinates within [-1, 1] keep the normal equations well scaled.
        const double x = 2.0 * p[0] / std::max(box_.nx - 1, 1) - 1, y = 2.0 * p[1] / std::max(box_.ny - 1, 1) - 1,
                     z = 2.0 * p[2] / std::max(box_.nz - 1, 1) - 1;
        Eigen::Matrix<double, terms, 1> t;
        t << 1, x, y, z, x * x, y * y, z * z, x * y, x * z, y * z;
        return t;
    }
    const Box& box_;
    Eigen::Matrix<double, terms, 1> coefficients_;
};

// The placed phase carried from q to p across a gap: the smooth part at p, plus what it misses
// near q (`misfit`: placed phase less smooth part), as a plane through the placed voxels up to
// two steps from q.
double carried_across(const Box& box, const std::vector<char>& placed, const std::vector<double>& misfit,
                      const SmoothPart& smooth, std::size_t q, std::size_t p) {
    constexpr int reach = 2;
    const auto c = box.at(q);
    Eigen::Matrix4d normal = Eigen::Matrix4d::Zero();
    Eigen::Vector4d moment = Eigen::Vector4d::Zero();
    for (int dz = -reach; dz <= reach; ++dz)
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx) {
                if (!box.holds(c[0] + dx, c[1] + dy, c[2] + dz)) continue;
                const std::size_t w = box.index(c[0] + dx, c[1] + dy, c[2] + dz);
                if (!placed[w]) continue;
                const Eigen::Vector4d t(1.0, dx, dy, dz);
                normal += t * t.transpose();
                moment += t * misfit[w];
            }
    // A flat neighbourhood (one slice, a thin rim) leaves some slopes unknown: the smallest plane.
    const Eigen::Vector4d plane = normal.completeOrthogonalDecomposition().solve(moment);
    const auto t = box.at(p);
    return smooth(p) + plane(0) + plane(1) * (t[0] - c[0]) + plane(2) * (t[1] - c[1]) + plane(3) * (t[2] - c[2]);
}

double median(std::vector<double> v) {
    const auto middle = v.begin() + v.size() / 2;
    std::nth_element(v.begin(), middle, v.end());
    if (v.size() % 2) return *middle;
    return 0.5 * (*middle + *std::max_element(v.begin(), middle));
}

}  // namespace

Result<IslandUnwrap> unwrap_phase_islands(const double* wrapped, int nx, int ny, int nz, const double* mask,
                                          const std::array<double, 3>& spacing_mm, double near_mm) {
    const auto whole = [&]() -> Result<IslandUnwrap> {
        auto one = unwrap_phase_laplacian(wrapped, nx, ny, nz, mask);
        if (!one) return one.error();
        IslandUnwrap result;
        result.phase = std::move(*one);
        result.parts = 1;
        return result;
    };
    if (!mask || nx < 1 || ny < 1 || nz < 1) return whole();
    const Box box{nx, ny, nz, spacing_mm};
    std::vector<std::size_t> sizes;
    const std::vector<int> label = label_parts(box, mask, sizes);
    if (sizes.size() <= 1) return whole();

    auto solved = laplacian_estimate(wrapped, nx, ny, nz, mask);
    if (!solved) return solved.error();
    const std::vector<double>& estimate = *solved;
    const std::size_t n = box.count();
    const std::size_t parts = sizes.size();

    // Each part's own constant, as unwrap_phase_laplacian takes one for the whole mask.
    std::vector<std::complex<double>> sums(parts, 0.0);
    std::vector<std::vector<std::size_t>> members(parts);
    for (std::size_t k = 0; k < n; ++k)
        if (label[k] >= 0) {
            sums[label[k]] += std::polar(1.0, estimate[k] - wrapped[k]);
            members[label[k]].push_back(k);
        }
    IslandUnwrap result;
    result.parts = parts;
    result.phase.assign(wrapped, wrapped + n);
    for (std::size_t k = 0; k < n; ++k) {
        if (label[k] < 0) continue;
        const std::complex<double>& sum = sums[label[k]];
        const double offset = std::abs(sum) > 0 ? std::arg(sum) : 0.0;
        result.phase[k] += two_pi * std::round((estimate[k] - offset - wrapped[k]) / two_pi);
    }

    // Largest first; equal sizes in the order of their first voxel.
    std::vector<int> order(parts);
    for (std::size_t i = 0; i < parts; ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sizes[a] > sizes[b]; });
    std::vector<char> placed(n, 0), done(parts, 0);
    for (std::size_t k : members[order[0]]) placed[k] = 1;
    done[order[0]] = 1;

    const auto edge = [&](std::size_t v) {
        const auto p = box.at(v);
        for (int a = 0; a < 3; ++a)
            for (int step : {-1, 1}) {
                auto q = p;
                q[a] += step;
                if (box.holds(q[0], q[1], q[2]) && !(mask[box.index(q[0], q[1], q[2])] >= 0.5)) return true;
            }
        return false;
    };
    const double near2 = near_mm * near_mm;
    // A part placed in one round is a neighbour for the parts of the next.
    for (bool progress = true; progress;) {
        progress = false;
        const std::vector<std::size_t> site = nearest_placed(box, placed);
        const SmoothPart smooth(box, placed, result.phase);
        std::vector<double> misfit(n, 0.0);
        for (std::size_t k = 0; k < n; ++k)
            if (placed[k]) misfit[k] = result.phase[k] - smooth(k);
        for (std::size_t i = 1; i < parts; ++i) {
            const int part = order[i];
            if (done[part]) continue;
            std::vector<double> turns;
            for (std::size_t v : members[part]) {
                const std::size_t q = site[v];
                if (q == none || !edge(v) || box.distance2(v, q) > near2) continue;
                turns.push_back((carried_across(box, placed, misfit, smooth, q, v) - result.phase[v]) / two_pi);
            }
            if (turns.empty()) continue;
            const double shift = std::round(median(turns));
            for (double& t : turns) t = std::fabs(t - shift);
            if (median(turns) > 0.25) continue;  // the gap does not say which turn
            for (std::size_t v : members[part]) {
                result.phase[v] += two_pi * shift;
                placed[v] = 1;
            }
            done[part] = 1;
            ++result.placed;
            progress = true;
        }
    }
    for (std::size_t part = 0; part < parts; ++part) {
        if (done[part]) continue;
        ++result.left_out;
        result.left_out_voxels += members[part].size();
        for (std::size_t v : members[part]) result.phase[v] = wrapped[v];
    }
    return result;
}

}  // namespace fieldmend

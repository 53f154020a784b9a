#include "fieldmap/phase_unwrap.h"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>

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

}  // namespace

Result<std::vector<double>> unwrap_phase_laplacian(const double* wrapped, int nx, int ny, int nz, const double* mask) {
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

}  // namespace fieldmend

#include "support/calib_fixtures.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "support/test_support.h"

namespace fmtest {

GradientScheme spiral_scheme(int n) {
    GradientScheme scheme;
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int k = 0; k < n && k < GradientScheme::capacity; ++k) {
        const double z = 1.0 - (2.0 * k + 1.0) / n;
        const double r = std::sqrt(1.0 - z * z);
        scheme.rows[k] = {static_cast<float>(r * std::cos(golden * k)), static_cast<float>(r * std::sin(golden * k)),
                          static_cast<float>(z)};
    }
    return scheme;
}

std::string write_scheme(const std::string& path, const GradientScheme& scheme, int rows) {
    std::string text;
    char line[96];
    for (int k = 0; k < rows; ++k) {
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", scheme.rows[k][0], scheme.rows[k][1], scheme.rows[k][2]);
        text += line;
    }
    write_text(path, text);
    return path;
}

namespace {
AcquisitionParams params_for(int nx, int ny, int nz, int w) {
    AcquisitionParams p{};
    p.nx = static_cast<std::int16_t>(nx);
    p.ny = static_cast<std::int16_t>(ny);
    p.nz = static_cast<std::int16_t>(nz);
    p.w = static_cast<std::int16_t>(w);
    return p;
}
}  // namespace

PlanePhantom plane_phantom(int nx, int ny, int nz, int directions, double noise_sigma, unsigned seed) {
    PlanePhantom ph;
    ph.params = params_for(nx, ny, nz, directions + 1);
    const std::size_t V = static_cast<std::size_t>(nx) * ny * nz;
    ph.series.assign(V * (directions + 1), 0.0);
    ph.object.assign(V, 0.0);
    const int cx = nx / 2, cy = ny / 2;
    const double rx = 0.42 * nx, ry = 0.42 * ny;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const double u = (x - cx) / rx, v = (y - cy) / ry;
                const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                if (u * u + v * v > 1.0) continue;
                ph.object[i] = 1.0;
                ph.series[i] = 2e-6 * (1.0 + 0.3 * std::sin(0.4 * x + 0.7 * y + z));  // B0, tesla
            }
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, noise_sigma > 0 ? noise_sigma : 1.0);
    for (int k = 1; k <= directions; ++k)
        for (int z = 0; z < nz; ++z) {
            const double sx = 1e-9 * (k + 0.25 * z) * (k % 2 ? 1 : -1);
            const double sy = -2e-9 * (0.5 * k + z + 1);
            const double c = 1e-6 * (1.0 + 0.1 * k + 0.01 * z);
            ph.planes.insert(ph.planes.end(), {sx, c, sy, c});
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                    if (ph.object[i] == 0.0) continue;
                    double field = sx * (x - cx) + sy * (y - cy) + c;
                    if (noise_sigma > 0) field += noise(rng);
                    ph.series[k * V + i] = ph.series[i] + field;
                }
        }
    return ph;
}

EcifPhantom ecif_phantom(int nx, int ny, int nz, const GradientScheme& scheme, int directions, double G) {
    EcifPhantom ph;
    ph.params = params_for(nx, ny, nz, directions + 1);
    const std::size_t V = static_cast<std::size_t>(nx) * ny * nz;
    ph.series.assign(V * (directions + 1), 0.0);
    ph.coefficients.assign(4 * V, 0.0);
    for (std::size_t i = 0; i < V; ++i) {
        const double t = static_cast<double>(i);
        ph.series[i] = 1e-6 * std::cos(0.01 * t);
        ph.coefficients[i] = 3e-8 * std::sin(0.03 * t + 1);
        ph.coefficients[V + i] = -2e-8 * std::cos(0.05 * t);
        ph.coefficients[2 * V + i] = 1e-8 * (1.5 + std::sin(0.02 * t));
        ph.coefficients[3 * V + i] = 5e-7 * std::cos(0.07 * t + 0.3);
    }
    for (int k = 1; k <= directions; ++k) {
        const auto& g = scheme.rows[k - 1];
        for (std::size_t i = 0; i < V; ++i)
            ph.series[k * V + i] = ph.series[i] + G * (g[0] * ph.coefficients[i] + g[1] * ph.coefficients[V + i] +
                                                       g[2] * ph.coefficients[2 * V + i]) +
                                   ph.coefficients[3 * V + i];
    }
    return ph;
}

}  // namespace fmtest

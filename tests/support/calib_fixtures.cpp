/*
 * Makes field-map series from formulas, with the numbers a fit of them should return, and gradient
 * schemes to go with them. Both phantom builders start from a zeroed image: volume 0 receives the
 * B0 map, and volume k is B0 plus the field of direction k, starting at offset k * V for V voxels
 * per volume. A scheme feeds the coefficient phantom directly, and can also be written as text or
 * turned into a gradient table.
 */
#include "support/calib_fixtures.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "support/test_support.h"

namespace fmtest {

SchemeRows spiral_scheme(int n) {
    SchemeRows scheme;
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int k = 0; k < n; ++k) {
        // Takes the middle of n equal steps in z, so the poles are left out and r stays above
        // zero: n = 4 gives 0.75, 0.25, -0.25, -0.75.
        const double z = 1.0 - (2.0 * k + 1.0) / n;
        const double r = std::sqrt(1.0 - z * z);
        scheme.push_back({static_cast<float>(r * std::cos(golden * k)), static_cast<float>(r * std::sin(golden * k)),
                          static_cast<float>(z)});
    }
    return scheme;
}

std::string write_scheme(const std::string& path, const SchemeRows& scheme, int rows) {
    std::string text;
    char line[96];
    for (int k = 0; k < rows; ++k) {
        // Rows past the scheme's own are zero, as a fixed-size scheme held them.
        const std::array<float, 3> g =
            static_cast<std::size_t>(k) < scheme.size() ? scheme[static_cast<std::size_t>(k)] : std::array<float, 3>{};
        // Nine significant digits bring a float back unchanged when the text is parsed.
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", g[0], g[1], g[2]);
        text += line;
    }
    write_text(path, text);
    return path;
}

fieldmend::GradientTable scheme_gradients(const SchemeRows& scheme, double amplitude) {
    fieldmend::GradientTable table(scheme.size() + 1);
    for (std::size_t k = 0; k < scheme.size(); ++k)
        for (int j = 0; j < 3; ++j)
            table[k + 1].direction[static_cast<std::size_t>(j)] = static_cast<double>(
                static_cast<float>(static_cast<double>(scheme[k][static_cast<std::size_t>(j)]) * amplitude));
    return table;
}

namespace {
fieldmend::Image series_of(int nx, int ny, int nz, int w) {
    fieldmend::Image image;
    image.grid = fieldmend::make_grid(nx, ny, nz, w);
    image.voxels.assign(image.grid.voxel_count(), 0.0);
    return image;
}
}  // namespace

PlanePhantom plane_phantom(int nx, int ny, int nz, int directions, double noise_sigma, unsigned seed) {
    PlanePhantom ph;
    ph.series = series_of(nx, ny, nz, directions + 1);
    std::vector<double>& series = ph.series.voxels;
    const std::size_t V = static_cast<std::size_t>(nx) * ny * nz;
    ph.object.assign(V, 0.0);
    const int cx = nx / 2, cy = ny / 2;
    const double rx = 0.42 * nx, ry = 0.42 * ny;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const double u = (x - cx) / rx, v = (y - cy) / ry;
                const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                // Outside the ellipse both maps keep their initial zero. With nx = 64 the radius
                // is 26.88, so the row through the centre runs from x = 6 to 58.
                if (u * u + v * v > 1.0) continue;
                ph.object[i] = 1.0;
                series[i] = 2e-6 * (1.0 + 0.3 * std::sin(0.4 * x + 0.7 * y + z));  // B0, tesla
            }
    std::mt19937 rng(seed);
    // The distribution needs a positive sigma, so 1 is passed when noise is off; nothing is drawn
    // from it then.
    std::normal_distribution<double> noise(0.0, noise_sigma > 0 ? noise_sigma : 1.0);
    for (int k = 1; k <= directions; ++k)
        for (int z = 0; z < nz; ++z) {
            const double sx = 1e-9 * (k + 0.25 * z) * (k % 2 ? 1 : -1);
            const double sy = -2e-9 * (0.5 * k + z + 1);
            const double c = 1e-6 * (1.0 + 0.1 * k + 0.01 * z);
            // With k outside and z inside, appending gives row (k-1)*nz + z. c appears twice
            // because the lines along x and y share the centre voxel, where both slope terms
            // vanish.
            ph.planes.insert(ph.planes.end(), {sx, c, sy, c});
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                    if (ph.object[i] == 0.0) continue;
                    double field = sx * (x - cx) + sy * (y - cy) + c;
                    // Draws happen for object voxels only, in k, z, y, x order, so the seed and
                    // sizes fix the noise. `planes` keeps the noise-free values.
                    if (noise_sigma > 0) field += noise(rng);
                    series[k * V + i] = series[i] + field;
                }
        }
    return ph;
}

// scheme needs at least `directions` rows, because row k - 1 is read for volume k.
EcifPhantom ecif_phantom(int nx, int ny, int nz, const SchemeRows& scheme, int directions, double G) {
    EcifPhantom ph;
    ph.series = series_of(nx, ny, nz, directions + 1);
    std::vector<double>& series = ph.series.voxels;
    const std::size_t V = static_cast<std::size_t>(nx) * ny * nz;
    ph.coefficients.assign(4 * V, 0.0);
    for (std::size_t i = 0; i < V; ++i) {
        const double t = static_cast<double>(i);
        series[i] = 1e-6 * std::cos(0.01 * t);
        ph.coefficients[i] = 3e-8 * std::sin(0.03 * t + 1);
        ph.coefficients[V + i] = -2e-8 * std::cos(0.05 * t);
        // Stays between 0.5e-8 and 2.5e-8, while the other three swing about zero.
        ph.coefficients[2 * V + i] = 1e-8 * (1.5 + std::sin(0.02 * t));
        ph.coefficients[3 * V + i] = 5e-7 * std::cos(0.07 * t + 0.3);
    }
    for (int k = 1; k <= directions; ++k) {
        const auto& g = scheme[static_cast<std::size_t>(k - 1)];
        for (std::size_t i = 0; i < V; ++i)
            series[k * V + i] =
                series[i] +
                G * (g[0] * ph.coefficients[i] + g[1] * ph.coefficients[V + i] + g[2] * ph.coefficients[2 * V + i]) +
                ph.coefficients[3 * V + i];
    }
    return ph;
}

}  // namespace fmtest

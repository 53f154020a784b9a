// Resampling along the phase-encode direction: the 8-point window against the general
// interpolator, polynomial exactness, the rows and columns that keep their values, and a
// phantom distorted by an independent forward model and corrected.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "correct/resample.h"

namespace {

// Runs the resampling with its per-slice lines captured; returns them.
std::string resample_quietly(std::vector<double>& image, const std::vector<double>& field, double tacq, int nx,
                             int ny, int nz) {
    testing::internal::CaptureStdout();
    resample_phase_encode(image.data(), field.data(), tacq, nx, ny, nz);
    return testing::internal::GetCapturedStdout();
}

double max_magnitude(const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// Shift in rows per tesla for a given acquisition time.
double shift_per_tesla(double tacq) { return tacq * gyromagnetic_hz_per_tesla; }

}  // namespace

TEST(LagrangeInterpolateTest, SmallNodeCounts) {
    const double xs[] = {0, 1, 2};
    const double ys[] = {1, 3, 4};
    EXPECT_EQ(lagrange_interpolate(xs, ys, 0, 0.5), 0.0);
    EXPECT_EQ(lagrange_interpolate(xs, ys, 1, 7.0), 1.0);
    EXPECT_EQ(lagrange_interpolate(xs, ys, 2, 2.0), 5.0);  // the line through both nodes, beyond them
    EXPECT_EQ(lagrange_interpolate_unit_nodes(ys, 2, 2.0), 5.0);
    // Three nodes: the parabola 1 + 2.5x - 0.5x^2.
    EXPECT_NEAR(lagrange_interpolate(xs, ys, 3, 0.5), 2.125, 1e-15);
    EXPECT_NEAR(lagrange_interpolate_unit_nodes(ys, 3, 0.5), 2.125, 1e-15);
}

TEST(LagrangeInterpolateTest, UnitNodeWindowAgreesWithTheGeneralSearchEverywhere) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-1000, 1000);
    for (int n : {3, 4, 5, 7, 8, 9, 16, 61, 128}) {
        std::vector<double> xs(static_cast<std::size_t>(n)), ys(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) xs[static_cast<std::size_t>(k)] = k, ys[static_cast<std::size_t>(k)] = value(rng);
        const double scale = max_magnitude(ys);
        std::uniform_real_distribution<double> position(-3.0, n + 2.0);
        for (int trial = 0; trial < 2000; ++trial) {
            // Every few trials a position exactly on a node or on a node's edge.
            double x = position(rng);
            if (trial % 7 == 0) x = std::round(x);
            const double want = lagrange_interpolate(xs.data(), ys.data(), n, x);
            const double got = lagrange_interpolate_unit_nodes(ys.data(), n, x);
            ASSERT_NEAR(got, want, 1e-12 * scale) << "n=" << n << " x=" << x;
        }
    }
}

TEST(ResamplePhaseEncodeTest, FastPathAgreesWithThePlainLoops) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-500, 500);
    std::normal_distribution<double> shift(0.0, 3.0);
    const double tacq = 0.044;
    // Column counts that are and are not a multiple of the lane count; short and long columns
    // (longer than 1024 rows too).
    const int sizes[][3] = {{7, 20, 2}, {13, 9, 1}, {6, 64, 3}, {35, 5, 2}, {130, 40, 1}, {5, 1100, 1}};
    for (const auto& s : sizes) {
        const int nx = s[0], ny = s[1], nz = s[2];
        const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
        std::vector<double> image(n), field(n);
        for (std::size_t i = 0; i < n; ++i) {
            image[i] = value(rng);
            // Mostly smooth shifts of a few rows, some far outside the column, some on nodes.
            double rows = std::sin(0.3 * static_cast<double>(i % 17)) * 2.5 + 0.1 * shift(rng);
            if (i % 23 == 0) rows = shift(rng) * 4;
            if (i % 29 == 0) rows = std::round(rows);
            field[i] = rows / shift_per_tesla(tacq);
        }
        std::vector<double> fast = image, plain = image;
        const std::string lines = resample_quietly(fast, field, tacq, nx, ny, nz);
        testing::internal::CaptureStdout();
        resample_phase_encode_plain(plain.data(), field.data(), tacq, nx, ny, nz);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), lines);
        const double tolerance = 1e-12 * max_magnitude(image);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_NEAR(fast[i], plain[i], tolerance) << nx << "x" << ny << "x" << nz << " voxel " << i;
    }
}

// Columns that are polynomials in y, shifted by a smooth field: every window of eight rows
// reproduces degree 7, and every window (at least four rows, also extrapolating) degree 3.
TEST(ResamplePhaseEncodeTest, ReproducesPolynomialColumns) {
    const int nx = 6, ny = 32, nz = 2;
    const double tacq = 0.02;
    const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
    auto index = [&](int x, int y, int z) { return (static_cast<std::size_t>(z) * ny + y) * nx + x; };
    std::vector<double> field(n);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                field[index(x, y, z)] = (0.4 + 2.2 * std::sin(0.2 * y + 0.7 * x + z)) / shift_per_tesla(tacq);
    for (int degree = 0; degree <= 7; ++degree) {
        SCOPED_TRACE("degree " + std::to_string(degree));
        // A different polynomial per column, in t = (y - 16) / 16 so that values stay near 1.
        auto poly = [&](int x, int z, double y) {
            const double t = (y - 16.0) / 16.0;
            double v = 0;
            for (int k = degree; k >= 0; --k) v = v * t + std::cos(1.0 + k + 0.5 * x + 2.0 * z);
            return v;
        };
        std::vector<double> image(n);
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) image[index(x, y, z)] = poly(x, z, y);
        const std::vector<double> before = image;
        resample_quietly(image, field, tacq, nx, ny, nz);
        int checked = 0;
        for (int z = 0; z < nz; ++z)
            for (int y = 1; y <= ny - 2; ++y)
                for (int x = 1; x <= nx - 2; ++x) {
                    const double p = y + shift_per_tesla(tacq) * field[index(x, y, z)];
                    const bool full_window = p > 3.0 && p < ny - 4.0;
                    if (degree > 3 && !full_window) continue;
                    EXPECT_NEAR(image[index(x, y, z)], poly(x, z, p), 1e-9) << x << "," << y << "," << z;
                    ++checked;
                }
        EXPECT_GT(checked, nx * nz * ny / 2);
        // Edge columns and rows keep their values exactly.
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    if (x == 0 || x == nx - 1 || y == 0 || y == ny - 1) {
                        ASSERT_EQ(image[index(x, y, z)], before[index(x, y, z)]);
                    }
    }
}

TEST(ResamplePhaseEncodeTest, ZeroFieldChangesNothingAndAUniformRowShiftMovesTheInterior) {
    const int nx = 9, ny = 12, nz = 2;
    const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> value(-10, 10);
    std::vector<double> image(n);
    for (double& v : image) v = value(rng);

    std::vector<double> unchanged = image;
    resample_quietly(unchanged, std::vector<double>(n, 0.0), 0.044, nx, ny, nz);
    EXPECT_EQ(unchanged, image);

    // L * field = 1 row everywhere.
    const double tacq = 0.01;
    std::vector<double> shifted = image;
    resample_quietly(shifted, std::vector<double>(n, 1.0 / shift_per_tesla(tacq)), tacq, nx, ny, nz);
    auto at = [&](const std::vector<double>& v, int x, int y, int z) {
        return v[(static_cast<std::size_t>(z) * ny + y) * nx + x];
    };
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const bool edge = x == 0 || x == nx - 1 || y == 0 || y == ny - 1;
                if (edge)
                    EXPECT_EQ(at(shifted, x, y, z), at(image, x, y, z));
                else
                    EXPECT_NEAR(at(shifted, x, y, z), at(image, x, y + 1, z), 1e-12) << x << "," << y << "," << z;
            }
}

TEST(ResamplePhaseEncodeTest, NarrowOrEmptyVolumesOnlyPrintTheirSlices) {
    struct Case {
        int nx, ny, nz;
        std::string lines;
    };
    const Case cases[] = {
        {2, 10, 3, "  kk= 0 \n  kk= 1 \n  kk= 2 \n"},
        {10, 2, 2, "  kk= 0 \n  kk= 1 \n"},
        {1, 1, 1, "  kk= 0 \n"},
        {10, 10, 0, ""},
    };
    for (const Case& c : cases) {
        const std::size_t n = static_cast<std::size_t>(c.nx) * c.ny * c.nz;
        std::vector<double> image(n);
        for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<double>(i * i % 7);
        std::vector<double> out = image;
        EXPECT_EQ(resample_quietly(out, std::vector<double>(n, 1e-6), 0.044, c.nx, c.ny, c.nz), c.lines);
        EXPECT_EQ(out, image);
    }
}

// An object with sharp edges, distorted by a smooth field through an independent forward
// model: the signal of true row y lands at y + L*field(y). The distorted image at row r is
// therefore the object at the y that solves y + L*field(y) = r (found here by bisection).
TEST(ResamplePhaseEncodeTest, CorrectsAPhantomDistortedByAKnownField) {
    const int nx = 48, ny = 64, nz = 2;
    const double tacq = 0.044;
    const double L = shift_per_tesla(tacq);
    const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
    auto index = [&](int x, int y, int z) { return (static_cast<std::size_t>(z) * ny + y) * nx + x; };

    // Up to about four rows of shift; its slope along y stays well below one row per row.
    auto shift_rows = [](double x, double y, int z) {
        return 3.5 * std::sin(0.05 * y + 0.08 * x + 0.3 * z) + 0.8 * std::cos(0.11 * y - 0.05 * x);
    };
    // An ellipse of 100 with a brighter rectangle inside and a smooth shading. The edges rise
    // within about one voxel, as the finite resolution of a scan makes them.
    auto edge = [](double inside_by) { return 0.5 * (1.0 + std::erf(inside_by / 0.5)); };
    auto object = [&](double x, double y) {
        const double ex = (x - 24.0) / 17.0, ey = (y - 32.0) / 22.0;
        const double ellipse = edge((1.0 - std::sqrt(ex * ex + ey * ey)) * 19.0);
        const double box = edge(6.0 - std::fabs(x - 20.0)) * edge(7.0 - std::fabs(y - 36.0));
        return ellipse * (100.0 + 10.0 * std::sin(0.2 * y)) + 60.0 * box;
    };

    std::vector<double> truth(n), distorted(n), field(n);
    for (int z = 0; z < nz; ++z)
        for (int x = 0; x < nx; ++x)
            for (int y = 0; y < ny; ++y) {
                field[index(x, y, z)] = shift_rows(x, y, z) / L;
                truth[index(x, y, z)] = object(x, y);
                double lo = -20.0, hi = ny + 20.0;
                for (int it = 0; it < 80; ++it) {
                    const double mid = 0.5 * (lo + hi);
                    (mid + shift_rows(x, mid, z) < y ? lo : hi) = mid;
                }
                distorted[index(x, y, z)] = object(x, 0.5 * (lo + hi));
            }

    std::vector<double> corrected = distorted;
    resample_quietly(corrected, field, tacq, nx, ny, nz);

    auto interior_rms = [&](const std::vector<double>& v) {
        double sum = 0;
        int count = 0;
        for (int z = 0; z < nz; ++z)
            for (int y = 4; y < ny - 4; ++y)
                for (int x = 1; x < nx - 1; ++x) {
                    const double d = v[index(x, y, z)] - truth[index(x, y, z)];
                    sum += d * d;
                    ++count;
                }
        return std::sqrt(sum / count);
    };
    const double before = interior_rms(distorted), after = interior_rms(corrected);
    EXPECT_GT(before, 10.0);  // the distortion is real
    EXPECT_LT(after * 5.0, before) << "RMS before " << before << ", after " << after;
}

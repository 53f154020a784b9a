// Resampling along the phase-encode direction: the 8-point window against the general
// interpolator, polynomial exactness, the lines that keep their values, the three axes and
// the two signs against each other, and a phantom distorted by an independent forward model
// and corrected.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "core/constants.h"
#include "correct/resample.h"
#include "support/whole_series.h"

using namespace fieldmend;

namespace {

using Shape = std::array<int, 3>;

void resample(std::vector<double>& image, const std::vector<double>& field, double tacq, int nx, int ny, int nz) {
    resample_phase_encode(image.data(), field.data(), tacq, nx, ny, nz);
}

PhaseEncoding encoding(int axis, int sign, double readout_s) {
    PhaseEncoding pe;
    pe.axis = axis;
    pe.sign = sign;
    pe.readout_time_s = readout_s;
    return pe;
}

std::size_t count(const Shape& s) {
    return static_cast<std::size_t>(s[0]) * static_cast<std::size_t>(s[1]) * static_cast<std::size_t>(s[2]);
}

std::size_t index_of(const Shape& s, const std::array<int, 3>& c) {
    return (static_cast<std::size_t>(c[2]) * s[1] + c[1]) * s[0] + c[0];
}

// The axis across which the first and last line keep their values: x, or y for lines along x.
int across_axis(int axis) { return axis == 0 ? 1 : 0; }

bool on_edge(const Shape& s, int axis, const std::array<int, 3>& c) {
    const int a = across_axis(axis);
    return c[axis] == 0 || c[axis] == s[axis] - 1 || c[a] == 0 || c[a] == s[a] - 1;
}

template <typename F> void for_each_voxel(const Shape& s, F f) {
    for (int z = 0; z < s[2]; ++z)
        for (int y = 0; y < s[1]; ++y)
            for (int x = 0; x < s[0]; ++x) f(std::array<int, 3>{x, y, z});
}

// The correction along any axis, line by line through the general interpolator: every line
// gathered from its strided samples, the edge lines and the end samples left alone.
void plain_along(std::vector<double>& image, const std::vector<double>& field, const Shape& s,
                 const PhaseEncoding& pe) {
    const int axis = pe.axis, n = s[static_cast<std::size_t>(axis)];
    if (n <= 2) return;
    std::vector<double> nodes(static_cast<std::size_t>(n)), values(nodes.size()), positions(nodes.size());
    for (int j = 0; j < n; ++j) nodes[static_cast<std::size_t>(j)] = j;
    const double per_tesla = pe.shift_per_tesla();
    for_each_voxel(s, [&](std::array<int, 3> c) {
        if (c[static_cast<std::size_t>(axis)] != 0) return;  // one visit per line
        const auto a = static_cast<std::size_t>(across_axis(axis));
        if (c[a] == 0 || c[a] == s[a] - 1) return;
        std::vector<std::size_t> at(static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j) {
            c[static_cast<std::size_t>(axis)] = j;
            at[static_cast<std::size_t>(j)] = index_of(s, c);
            values[static_cast<std::size_t>(j)] = image[at[static_cast<std::size_t>(j)]];
            // Positions outside the line take its first or last sample.
            const double p = j + per_tesla * field[at[static_cast<std::size_t>(j)]];
            positions[static_cast<std::size_t>(j)] = p < 0 ? 0.0 : (p > n - 1 ? n - 1.0 : p);
        }
        for (int j = 1; j + 1 < n; ++j)
            image[at[static_cast<std::size_t>(j)]] =
                lagrange_interpolate(nodes.data(), values.data(), n, positions[static_cast<std::size_t>(j)]);
    });
}

// Values and a field of mostly smooth shifts of a few samples, some far outside the line,
// some exactly on nodes.
void random_volume(const Shape& s, double tacq, unsigned seed, std::vector<double>& image, std::vector<double>& field) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-500, 500);
    std::normal_distribution<double> shift(0.0, 3.0);
    const std::size_t n = count(s);
    image.resize(n);
    field.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        image[i] = value(rng);
        double rows = std::sin(0.3 * static_cast<double>(i % 17)) * 2.5 + 0.1 * shift(rng);
        if (i % 23 == 0) rows = shift(rng) * 4;
        if (i % 29 == 0) rows = std::round(rows);
        field[i] = rows / (tacq * gyromagnetic_hz_per_tesla);
    }
}

// The volume with the two axes a and b exchanged (its shape follows).
std::vector<double> swapped(const std::vector<double>& v, const Shape& s, int a, int b) {
    Shape t = s;
    std::swap(t[static_cast<std::size_t>(a)], t[static_cast<std::size_t>(b)]);
    std::vector<double> out(v.size());
    for_each_voxel(s, [&](std::array<int, 3> c) {
        const double value = v[index_of(s, c)];
        std::swap(c[static_cast<std::size_t>(a)], c[static_cast<std::size_t>(b)]);
        out[index_of(t, c)] = value;
    });
    return out;
}

// The volume mirrored along an axis.
std::vector<double> flipped(const std::vector<double>& v, const Shape& s, int axis) {
    std::vector<double> out(v.size());
    for_each_voxel(s, [&](std::array<int, 3> c) {
        const double value = v[index_of(s, c)];
        c[static_cast<std::size_t>(axis)] = s[static_cast<std::size_t>(axis)] - 1 - c[static_cast<std::size_t>(axis)];
        out[index_of(s, c)] = value;
    });
    return out;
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
        resample(fast, field, tacq, nx, ny, nz);
        resample_phase_encode_plain(plain.data(), field.data(), tacq, nx, ny, nz);
        // The line-by-line reference of the other axes is the same loop along y.
        std::vector<double> reference = image;
        plain_along(reference, field, {nx, ny, nz}, encoding(1, 1, tacq));
        ASSERT_EQ(reference, plain);
        const double tolerance = 1e-12 * max_magnitude(image);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_NEAR(fast[i], plain[i], tolerance) << nx << "x" << ny << "x" << nz << " voxel " << i;
    }
}

// Columns that are polynomials in y, shifted by a smooth field: every window of eight rows
// reproduces degree 7, and every window (at least four rows) degree 3; positions outside the
// column take its end samples.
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
        resample(image, field, tacq, nx, ny, nz);
        int checked = 0;
        for (int z = 0; z < nz; ++z)
            for (int y = 1; y <= ny - 2; ++y)
                for (int x = 1; x <= nx - 2; ++x) {
                    const double p = y + shift_per_tesla(tacq) * field[index(x, y, z)];
                    const bool full_window = p > 3.0 && p < ny - 4.0;
                    if (p < 0.0 || p > ny - 1.0) {
                        // Outside the column: its first or last sample, exactly.
                        ASSERT_EQ(image[index(x, y, z)], before[index(x, p < 0.0 ? 0 : ny - 1, z)]);
                        continue;
                    }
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
    resample(unchanged, std::vector<double>(n, 0.0), 0.044, nx, ny, nz);
    EXPECT_EQ(unchanged, image);

    // L * field = 1 row everywhere.
    const double tacq = 0.01;
    std::vector<double> shifted = image;
    resample(shifted, std::vector<double>(n, 1.0 / shift_per_tesla(tacq)), tacq, nx, ny, nz);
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

// Lines of one or two samples, or only edge lines across the in-plane axis: nothing moves.
TEST(ResampleAlongTest, NarrowOrEmptyVolumesAreLeftAlone) {
    struct Case {
        int axis;
        Shape shape;
    };
    const Case cases[] = {
        {1, {2, 10, 3}}, {1, {10, 2, 2}},  {1, {1, 1, 1}},   {1, {10, 10, 0}}, {0, {2, 10, 3}},   {0, {10, 2, 3}},
        {0, {1, 7, 2}},  {2, {10, 10, 2}}, {2, {2, 10, 10}}, {2, {10, 1, 1}},  {3, {10, 10, 10}},  // no such axis
    };
    for (const Case& c : cases) {
        const std::size_t n = count(c.shape);
        std::vector<double> image(n);
        for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<double>(i * i % 7);
        for (int sign : {1, -1}) {
            std::vector<double> out = image;
            resample_along(out.data(), std::vector<double>(n, 1e-6).data(), c.shape, encoding(c.axis, sign, 0.044));
            EXPECT_EQ(out, image) << "axis " << c.axis << " " << c.shape[0] << "x" << c.shape[1] << "x" << c.shape[2];
        }
    }
    std::vector<double> out(100, 1.0);
    resample_phase_encode(out.data(), std::vector<double>(100, 1e-6).data(), 0.044, 2, 50, 1);
    EXPECT_EQ(out, std::vector<double>(100, 1.0));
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
    resample(corrected, field, tacq, nx, ny, nz);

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

// The fast path along each axis and with each sign, against the line-by-line general
// interpolator; the end samples and the edge lines keep their values exactly.
struct AxisCase {
    int axis;
    int sign;
};

class ResampleAlongAxisTest : public testing::TestWithParam<AxisCase> {};

TEST_P(ResampleAlongAxisTest, FastPathAgreesWithTheGeneralInterpolatorLineByLine) {
    const AxisCase c = GetParam();
    const double tacq = 0.044;
    // Lane counts that are and are not a multiple of the lane width, short and long lines.
    const Shape shapes[] = {{7, 20, 9},  {13, 9, 6},   {6, 5, 64},   {35, 5, 4},   {5, 6, 35}, {130, 4, 3}, {3, 130, 5},
                            {5, 3, 300}, {1100, 5, 1}, {9, 1100, 1}, {4, 2, 1100}, {4, 4, 4},  {3, 3, 3}};
    unsigned seed = 17;
    for (const Shape& s : shapes) {
        std::vector<double> image, field;
        random_volume(s, tacq, seed++, image, field);
        const PhaseEncoding pe = encoding(c.axis, c.sign, tacq);
        std::vector<double> fast = image, plain = image;
        resample_along(fast.data(), field.data(), s, pe);
        plain_along(plain, field, s, pe);
        const double tolerance = 1e-12 * std::max(max_magnitude(image), max_magnitude(plain));
        std::size_t moved = 0;
        for_each_voxel(s, [&](const std::array<int, 3>& v) {
            const std::size_t i = index_of(s, v);
            if (on_edge(s, c.axis, v)) {
                ASSERT_EQ(fast[i], image[i]) << v[0] << "," << v[1] << "," << v[2];
                return;
            }
            ASSERT_NEAR(fast[i], plain[i], tolerance)
                << s[0] << "x" << s[1] << "x" << s[2] << " voxel " << v[0] << "," << v[1] << "," << v[2];
            moved += fast[i] != image[i];
        });
        // Where there are interior lines (not for lines along z of one slice), their samples moved.
        const auto a = static_cast<std::size_t>(across_axis(c.axis));
        EXPECT_EQ(moved > 0, s[static_cast<std::size_t>(c.axis)] > 2 && s[a] > 2) << s[0] << "x" << s[1] << "x" << s[2];
    }
}

// Reversing the sign is the same correction of the data and the field mirrored along the
// axis, mirrored back: the windows mirror with them.
TEST_P(ResampleAlongAxisTest, ReversedSignIsTheMirroredCorrection) {
    const AxisCase c = GetParam();
    const double tacq = 0.044;
    const Shape shapes[] = {{9, 12, 10}, {16, 7, 33}, {33, 16, 7}, {6, 40, 5}};
    unsigned seed = 41;
    for (const Shape& s : shapes) {
        std::vector<double> image, field;
        random_volume(s, tacq, seed++, image, field);
        std::vector<double> direct = image;
        resample_along(direct.data(), field.data(), s, encoding(c.axis, c.sign, tacq));
        std::vector<double> mirrored = flipped(image, s, c.axis);
        resample_along(mirrored.data(), flipped(field, s, c.axis).data(), s, encoding(c.axis, -c.sign, tacq));
        mirrored = flipped(mirrored, s, c.axis);
        const double tolerance = 1e-12 * std::max(max_magnitude(direct), max_magnitude(image));
        for (std::size_t i = 0; i < direct.size(); ++i)
            ASSERT_NEAR(direct[i], mirrored[i], tolerance) << s[0] << "x" << s[1] << "x" << s[2] << " voxel " << i;
        // And a reversed sign is a reversed field, to the bit.
        std::vector<double> negated_field = field, negated = image;
        for (double& f : negated_field) f = -f;
        resample_along(negated.data(), negated_field.data(), s, encoding(c.axis, -c.sign, tacq));
        EXPECT_EQ(negated, direct);
    }
}

INSTANTIATE_TEST_SUITE_P(AxesAndSigns, ResampleAlongAxisTest,
                         testing::Values(AxisCase{0, 1}, AxisCase{0, -1}, AxisCase{1, 1}, AxisCase{1, -1},
                                         AxisCase{2, 1}, AxisCase{2, -1}),
                         [](const testing::TestParamInfo<AxisCase>& info) {
                             return std::string("xyz").substr(static_cast<std::size_t>(info.param.axis), 1) +
                                    (info.param.sign > 0 ? "_plus" : "_minus");
                         });

// Lines along x (or z) are lines along y of the volume with x and y (or y and z) exchanged,
// with the same edge lines: the corrections agree (exactly, as the same lanes meet the same
// arithmetic).
struct SwapCase {
    int axis;  // 0: x and y exchanged; 2: y and z exchanged
    int sign;
};

class ResampleSwappedAxesTest : public testing::TestWithParam<SwapCase> {};

TEST_P(ResampleSwappedAxesTest, CorrectingTheExchangedAxisEqualsCorrectingAlongY) {
    const SwapCase c = GetParam();
    const double tacq = 0.044;
    const Shape shapes[] = {{9, 12, 10}, {16, 7, 33}, {33, 16, 7}, {6, 40, 5}, {3, 1100, 3}};
    unsigned seed = 5;
    for (const Shape& s : shapes) {
        std::vector<double> image, field;
        random_volume(s, tacq, seed++, image, field);
        std::vector<double> along_y = image;
        resample_along(along_y.data(), field.data(), s, encoding(1, c.sign, tacq));

        Shape t = s;
        std::swap(t[1], t[static_cast<std::size_t>(c.axis)]);
        std::vector<double> exchanged = swapped(image, s, 1, c.axis);
        resample_along(exchanged.data(), swapped(field, s, 1, c.axis).data(), t, encoding(c.axis, c.sign, tacq));
        const std::vector<double> back = swapped(exchanged, t, 1, c.axis);
        const double tolerance = 1e-12 * std::max(max_magnitude(along_y), max_magnitude(image));
        for (std::size_t i = 0; i < back.size(); ++i)
            ASSERT_NEAR(back[i], along_y[i], tolerance) << s[0] << "x" << s[1] << "x" << s[2] << " voxel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(XAndZ, ResampleSwappedAxesTest,
                         testing::Values(SwapCase{0, 1}, SwapCase{0, -1}, SwapCase{2, 1}, SwapCase{2, -1}),
                         [](const testing::TestParamInfo<SwapCase>& info) {
                             return std::string(info.param.axis == 0 ? "x" : "z") +
                                    (info.param.sign > 0 ? "_plus" : "_minus");
                         });

// A field that points up to 20 rows past either end of every line, over an object with sharp
// edges (0 to 873): each corrected value lies within the range the interpolating polynomial
// takes between the line's first and last sample (its own overshoot), and every position
// outside the line gives that end's sample exactly. Extrapolated, the same windows go far
// beyond the input's range.
TEST_P(ResampleAlongAxisTest, PositionsPastTheEndsTakeTheEndSamples) {
    const AxisCase c = GetParam();
    const double tacq = 0.03;
    const Shape shapes[] = {{9, 40, 6}, {40, 7, 5}, {6, 5, 40}, {13, 24, 24}};
    for (const Shape& s : shapes) {
        const int n = s[static_cast<std::size_t>(c.axis)];
        std::vector<double> image(count(s)), field(count(s));
        for_each_voxel(s, [&](const std::array<int, 3>& v) {
            const double t = v[static_cast<std::size_t>(c.axis)] / (n - 1.0);  // 0 .. 1 along the line
            const double lane = (v[0] + 2 * v[1] + 3 * v[2]) % 5 / 4.0;        // 0 .. 1 across lines
            const double band = std::fabs(t - 0.3 - 0.2 * lane) < 0.2 ? 873.0 : 40.0 + 30.0 * lane;
            image[index_of(s, v)] = band;
            // From 20 rows before the start to 20 after the end, faster or slower per line.
            const double rows = (0.5 + lane) * 20.0 * (2.0 * t - 1.0);
            field[index_of(s, v)] = c.sign * rows / shift_per_tesla(tacq);
        });
        std::vector<double> out = image;
        const PhaseEncoding pe = encoding(c.axis, c.sign, tacq);
        resample_along(out.data(), field.data(), s, pe);

        std::vector<double> nodes(static_cast<std::size_t>(n)), line(nodes.size());
        for (int j = 0; j < n; ++j) nodes[static_cast<std::size_t>(j)] = j;
        int outside = 0;
        bool extrapolation_overshoots = false;
        for_each_voxel(s, [&](std::array<int, 3> v) {
            if (v[static_cast<std::size_t>(c.axis)] != 0) return;  // one visit per line
            std::vector<std::size_t> at(nodes.size());
            for (int j = 0; j < n; ++j) {
                v[static_cast<std::size_t>(c.axis)] = j;
                at[static_cast<std::size_t>(j)] = index_of(s, v);
                line[static_cast<std::size_t>(j)] = image[at[static_cast<std::size_t>(j)]];
            }
            double lo = line[0], hi = line[0];
            for (int k = 0; k <= 16 * (n - 1); ++k) {
                const double y = lagrange_interpolate(nodes.data(), line.data(), n, k / 16.0);
                lo = std::min(lo, y), hi = std::max(hi, y);
            }
            for (int j = 0; j < n; ++j) {
                const std::size_t i = at[static_cast<std::size_t>(j)];
                v[static_cast<std::size_t>(c.axis)] = j;
                ASSERT_GE(out[i], lo - 1e-9) << v[0] << "," << v[1] << "," << v[2];
                ASSERT_LE(out[i], hi + 1e-9) << v[0] << "," << v[1] << "," << v[2];
                if (on_edge(s, c.axis, v)) continue;
                const double p = j + pe.shift_per_tesla() * field[i];
                if (p >= 0 && p <= n - 1) continue;
                ++outside;
                ASSERT_EQ(out[i], line[p < 0 ? 0 : static_cast<std::size_t>(n - 1)])
                    << v[0] << "," << v[1] << "," << v[2];
                const double extrapolated = lagrange_interpolate(nodes.data(), line.data(), n, p);
                extrapolation_overshoots =
                    extrapolation_overshoots || extrapolated > hi + 100 || extrapolated < lo - 100;
            }
        });
        EXPECT_GT(outside, 0);
        EXPECT_TRUE(extrapolation_overshoots);
    }
}

// The plain yardstick follows the same rule: past the ends, the end samples.
TEST(ResamplePhaseEncodeTest, PlainLoopsTakeTheEndSamplesPastTheEnds) {
    const int nx = 5, ny = 30, nz = 1;
    const double tacq = 0.03;
    std::vector<double> image(static_cast<std::size_t>(nx) * ny), field(image.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            image[static_cast<std::size_t>(y * nx + x)] = 100.0 + y * y - 3.0 * x;
            field[static_cast<std::size_t>(y * nx + x)] = (y < ny / 2 ? -20.0 : 20.0) / shift_per_tesla(tacq);
        }
    std::vector<double> plain = image, fast = image;
    resample_phase_encode_plain(plain.data(), field.data(), tacq, nx, ny, nz);
    resample(fast, field, tacq, nx, ny, nz);
    for (int y = 1; y < ny - 1; ++y)
        for (int x = 1; x < nx - 1; ++x) {
            const auto i = static_cast<std::size_t>(y * nx + x);
            const auto end = static_cast<std::size_t>((y < ny / 2 ? 0 : ny - 1) * nx + x);
            ASSERT_EQ(plain[i], image[end]) << x << "," << y;
            ASSERT_EQ(fast[i], image[end]) << x << "," << y;
        }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "calib/ecif_estimate.h"
#include "calib/lsq.h"
#include "core/parallel.h"
#include "core/reporter.h"
#include "support/calib_fixtures.h"

using namespace fieldmend;

namespace {

double max_abs(const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

class EcifDirectionsTest : public testing::TestWithParam<int> {};

}  // namespace

// The coefficients that made the series come back, and the series keeps the
// differences from the B0 map.
TEST_P(EcifDirectionsTest, RecoversKnownCoefficients) {
    const int directions = GetParam();
    const double G = 4.0;
    const auto scheme = fmtest::spiral_scheme(directions);
    auto ph = fmtest::ecif_phantom(7, 6, 5, scheme, directions, G);
    const std::vector<double> original = ph.series.voxels;
    CapturingReporter reporter;
    auto map = estimate_ecif_map(ph.series, fmtest::scheme_gradients(scheme), G, reporter);
    ASSERT_TRUE(map.ok()) << map.error().message;
    ASSERT_EQ(map->size(), ph.coefficients.size());
    const std::size_t V = 7 * 6 * 5;
    for (int c = 0; c < 4; ++c) {
        double scale = 0;
        for (std::size_t i = 0; i < V; ++i) scale = std::max(scale, std::fabs(ph.coefficients[c * V + i]));
        for (std::size_t i = 0; i < V; ++i)
            ASSERT_NEAR((*map)[c * V + i], ph.coefficients[c * V + i], 1e-6 * scale)
                << "coefficient " << c << " voxel " << i;
    }
    for (std::size_t i = 0; i < V * (directions + 1); ++i)
        ASSERT_EQ(ph.series.voxels[i], i < V ? original[i] : original[i] - original[i % V]) << i;
    EXPECT_TRUE(reporter.entries.empty()) << reporter.text();
}

// 60 directions: more than a scheme file's 50 rows, which the table itself does not limit.
INSTANTIATE_TEST_SUITE_P(Schemes, EcifDirectionsTest, testing::Values(4, 6, 30, 60));

// One pseudo-inverse for all voxels gives what a solve per voxel gives, also for
// data that the model does not fit exactly.
TEST(EcifEstimateTest, MatchesPerVoxelSolves) {
    const int directions = 12;
    const auto scheme = fmtest::spiral_scheme(directions);
    auto ph = fmtest::ecif_phantom(5, 4, 3, scheme, directions, 2.5);
    const std::size_t V = 5 * 4 * 3;
    std::vector<double>& series = ph.series.voxels;
    for (std::size_t i = V; i < series.size(); ++i) series[i] += 1e-8 * std::sin(1.7 * i);
    Image copy = ph.series;
    auto map = estimate_ecif_map(copy, fmtest::scheme_gradients(scheme), 2.5, null_reporter());
    ASSERT_TRUE(map.ok()) << map.error().message;
    for (std::size_t i = 0; i < V; ++i) {
        std::vector<double> a, b;
        for (int k = 0; k < directions; ++k) {
            const auto& g = scheme[k];
            a.insert(a.end(), {2.5 * g[0], 2.5 * g[1], 2.5 * g[2], 1.0});
            b.push_back(series[(k + 1) * V + i] - series[i]);
        }
        double x[4];
        ASSERT_TRUE(lsq_solve(a.data(), directions, 4, b.data(), x).ok());
        for (int c = 0; c < 4; ++c) ASSERT_NEAR((*map)[c * V + i], x[c], 1e-12 * (std::fabs(x[c]) + 1e-7)) << i;
    }
}

// The gradients are the scheme's float rows widened: a table with the rows' double values
// (as scheme_gradients gives with amplitude 1) is what the fit uses, entry 0 not at all.
TEST(EcifEstimateTest, EntryZeroIsNotUsed) {
    const int directions = 6;
    const auto scheme = fmtest::spiral_scheme(directions);
    auto ph = fmtest::ecif_phantom(4, 3, 2, scheme, directions, 4);
    Image first = ph.series, second = ph.series;
    GradientTable gradients = fmtest::scheme_gradients(scheme);
    auto a = estimate_ecif_map(first, gradients, 4, null_reporter());
    gradients[0].direction = {0.3, -0.2, 0.9};
    gradients[0].b_value = 1000;
    auto b = estimate_ecif_map(second, gradients, 4, null_reporter());
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*a, *b);
}

TEST(EcifEstimateTest, FewerThanFourDirectionsGiveZeros) {
    for (const int directions : {0, 1, 3}) {
        const auto scheme = fmtest::spiral_scheme(directions);
        auto ph = fmtest::ecif_phantom(4, 4, 2, scheme, directions, 4);
        const std::vector<double> original = ph.series.voxels;
        auto map = estimate_ecif_map(ph.series, fmtest::scheme_gradients(scheme), 4, null_reporter());
        ASSERT_TRUE(map.ok()) << directions;
        EXPECT_EQ(map->size(), 4u * 32);
        EXPECT_EQ(max_abs(*map), 0.0) << directions;
        for (std::size_t i = 32; i < original.size(); ++i)
            ASSERT_EQ(ph.series.voxels[i], original[i] - original[i % 32]);
    }
}

TEST(EcifEstimateTest, NoVolumesFailsAsAllocation) {
    Image empty;
    empty.grid = make_grid(4, 4, 4, 0);
    auto map = estimate_ecif_map(empty, GradientTable{}, 4, null_reporter());
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().message, "Error: Memory allocation failed. ");
}

// A table shorter than the series' volumes is refused before the series is touched.
TEST(EcifEstimateTest, TooFewGradientsAreRefused) {
    const auto scheme = fmtest::spiral_scheme(6);
    auto ph = fmtest::ecif_phantom(4, 4, 2, scheme, 6, 4);
    const std::vector<double> before = ph.series.voxels;
    GradientTable gradients = fmtest::scheme_gradients(scheme);
    gradients.pop_back();
    auto map = estimate_ecif_map(ph.series, gradients, 4, null_reporter());
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().message, "Error: The gradient table holds 6 entries, too few for 7 volumes. ");
    EXPECT_EQ(ph.series.voxels, before);
    // A B0 map alone needs no gradient at all.
    auto b0 = fmtest::ecif_phantom(4, 4, 2, {}, 0, 4);
    auto zeros = estimate_ecif_map(b0.series, GradientTable{}, 4, null_reporter());
    ASSERT_TRUE(zeros.ok()) << zeros.error().message;
    EXPECT_EQ(max_abs(*zeros), 0.0);
}

TEST(EcifEstimateTest, SeriesSmallerThanItsGridIsRefused) {
    const auto scheme = fmtest::spiral_scheme(6);
    auto ph = fmtest::ecif_phantom(4, 4, 2, scheme, 6, 4);
    ph.series.voxels.resize(ph.series.voxels.size() - 1);
    const std::vector<double> before = ph.series.voxels;
    auto map = estimate_ecif_map(ph.series, fmtest::scheme_gradients(scheme), 4, null_reporter());
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().message, "Error: The series holds 223 values, too few for dim=[4,4,2,7]. ");
    EXPECT_EQ(ph.series.voxels, before);
}

// All directions in the plane g1 + g2 + g3 = 0: the x, y and z coefficients are
// determined only up to multiples of (1, 1, 1). The estimate still fits the data,
// and is the minimum-norm one: no component along (1, 1, 1, 0). A direction a hair
// off the plane must not blow the coefficients up.
TEST(EcifEstimateTest, CoplanarSchemeGivesMinimumNormCoefficients) {
    for (const float tilt : {0.0f, 1e-7f}) {
        const int directions = 8;
        fmtest::SchemeRows scheme(directions);
        const double e1[3] = {1 / std::sqrt(2.0), -1 / std::sqrt(2.0), 0};
        const double e2[3] = {1 / std::sqrt(6.0), 1 / std::sqrt(6.0), -2 / std::sqrt(6.0)};
        for (int k = 0; k < directions; ++k) {
            const double t = M_PI * k / directions;
            for (int j = 0; j < 3; ++j) scheme[k][j] = static_cast<float>(std::cos(t) * e1[j] + std::sin(t) * e2[j]);
        }
        scheme[3][2] += tilt;
        auto ph = fmtest::ecif_phantom(4, 3, 2, scheme, directions, 4);
        const std::size_t V = 24;
        Image diffs = ph.series;
        auto map = estimate_ecif_map(diffs, fmtest::scheme_gradients(scheme), 4, null_reporter());
        ASSERT_TRUE(map.ok()) << map.error().message;
        for (std::size_t i = 0; i < V; ++i) {
            const double c[4] = {(*map)[i], (*map)[V + i], (*map)[2 * V + i], (*map)[3 * V + i]};
            for (double v : c) ASSERT_TRUE(std::isfinite(v));
            const double scale = max_abs(ph.coefficients);
            // The float rows lie on the plane to ~1e-7, which bounds how well (1, 1, 1) is removed.
            if (tilt == 0.0f) {
                EXPECT_NEAR(c[0] + c[1] + c[2], 0.0, 1e-6 * scale) << i;
            }
            EXPECT_LT(std::max({std::fabs(c[0]), std::fabs(c[1]), std::fabs(c[2]), std::fabs(c[3])}), 10 * scale);
            for (int k = 0; k < directions; ++k) {
                const auto& g = scheme[k];
                const double model = 4 * (g[0] * c[0] + g[1] * c[1] + g[2] * c[2]) + c[3];
                // The tilted direction is fitted only to the tolerance that dropped it.
                ASSERT_NEAR(model, diffs.voxels[(k + 1) * V + i], 1e-6 * max_abs(diffs.voxels)) << i << " " << k;
            }
        }
    }
}

// Blocks of voxels go to different threads: the map is the same to the bit for any count.
TEST(EcifEstimateTest, TheMapDoesNotDependOnTheNumberOfThreads) {
    const fmtest::SchemeRows scheme = fmtest::spiral_scheme(12);
    const auto ph = fmtest::ecif_phantom(37, 29, 5, scheme, 12, 4);  // 5365 voxels: blocks of unequal size
    std::vector<std::vector<double>> maps;
    for (const int threads : {1, 3, 8}) {
        set_thread_count(threads);
        Image series = ph.series;
        auto map = estimate_ecif_map(series, fmtest::scheme_gradients(scheme), 4, null_reporter());
        ASSERT_TRUE(map.ok());
        maps.push_back(*map);
    }
    set_thread_count(0);
    EXPECT_EQ(maps[0], maps[1]);
    EXPECT_EQ(maps[0], maps[2]);
}

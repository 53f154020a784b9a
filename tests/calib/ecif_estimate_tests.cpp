#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "calib/ecif_estimate.h"
#include "calib/lsq.h"
#include "support/calib_fixtures.h"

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
    const GradientScheme scheme = fmtest::spiral_scheme(directions);
    auto ph = fmtest::ecif_phantom(7, 6, 5, scheme, directions, G);
    const Volume original = ph.series;
    auto map = estimate_ecif_map(ph.series, ph.params, scheme, G);
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->size(), ph.coefficients.size());
    const std::size_t V = 7 * 6 * 5;
    for (int c = 0; c < 4; ++c) {
        double scale = 0;
        for (std::size_t i = 0; i < V; ++i) scale = std::max(scale, std::fabs(ph.coefficients[c * V + i]));
        for (std::size_t i = 0; i < V; ++i)
            ASSERT_NEAR((*map)[c * V + i], ph.coefficients[c * V + i], 1e-6 * scale) << "coefficient " << c << " voxel " << i;
    }
    for (std::size_t i = 0; i < V * (directions + 1); ++i)
        ASSERT_EQ(ph.series[i], i < V ? original[i] : original[i] - original[i % V]) << i;
}

INSTANTIATE_TEST_SUITE_P(Schemes, EcifDirectionsTest, testing::Values(4, 6, 30));

// One pseudo-inverse for all voxels gives what a solve per voxel gives, also for
// data that the model does not fit exactly.
TEST(EcifEstimateTest, MatchesPerVoxelSolves) {
    const int directions = 12;
    const GradientScheme scheme = fmtest::spiral_scheme(directions);
    auto ph = fmtest::ecif_phantom(5, 4, 3, scheme, directions, 2.5);
    const std::size_t V = 5 * 4 * 3;
    for (std::size_t i = V; i < ph.series.size(); ++i) ph.series[i] += 1e-8 * std::sin(1.7 * i);
    Volume copy = ph.series;
    auto map = estimate_ecif_map(copy, ph.params, scheme, 2.5);
    ASSERT_TRUE(map.has_value());
    for (std::size_t i = 0; i < V; ++i) {
        std::vector<double> a, b;
        for (int k = 0; k < directions; ++k) {
            const auto& g = scheme.rows[k];
            a.insert(a.end(), {2.5 * g[0], 2.5 * g[1], 2.5 * g[2], 1.0});
            b.push_back(ph.series[(k + 1) * V + i] - ph.series[i]);
        }
        double x[4];
        ASSERT_EQ(lsq_solve(a.data(), directions, 4, b.data(), x), 1);
        for (int c = 0; c < 4; ++c) ASSERT_NEAR((*map)[c * V + i], x[c], 1e-12 * (std::fabs(x[c]) + 1e-7)) << i;
    }
}

TEST(EcifEstimateTest, FewerThanFourDirectionsGiveZeros) {
    for (const int directions : {0, 1, 3}) {
        const GradientScheme scheme = fmtest::spiral_scheme(directions);
        auto ph = fmtest::ecif_phantom(4, 4, 2, scheme, directions, 4);
        const Volume original = ph.series;
        auto map = estimate_ecif_map(ph.series, ph.params, scheme, 4);
        ASSERT_TRUE(map.has_value()) << directions;
        EXPECT_EQ(map->size(), 4u * 32);
        EXPECT_EQ(max_abs(*map), 0.0) << directions;
        for (std::size_t i = 32; i < ph.series.size(); ++i) ASSERT_EQ(ph.series[i], original[i] - original[i % 32]);
    }
}

TEST(EcifEstimateTest, NoVolumesFailsAsAllocation) {
    AcquisitionParams p{};
    p.nx = p.ny = p.nz = 4;
    Volume empty;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(estimate_ecif_map(empty, p, GradientScheme{}, 4).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Memory allocation failed. \n");
}

TEST(EcifEstimateTest, SeriesSmallerThanItsDimensionsIsRefused) {
    const GradientScheme scheme = fmtest::spiral_scheme(6);
    auto ph = fmtest::ecif_phantom(4, 4, 2, scheme, 6, 4);
    ph.series.resize(ph.series.size() - 1);
    const Volume before = ph.series;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(estimate_ecif_map(ph.series, ph.params, scheme, 4).has_value());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("too few"), std::string::npos);
    EXPECT_EQ(ph.series, before);
}

// All directions in the plane g1 + g2 + g3 = 0: the x, y and z coefficients are
// determined only up to multiples of (1, 1, 1). The estimate still fits the data,
// and is the minimum-norm one: no component along (1, 1, 1, 0). A direction a hair
// off the plane must not blow the coefficients up.
TEST(EcifEstimateTest, CoplanarSchemeGivesMinimumNormCoefficients) {
    for (const float tilt : {0.0f, 1e-7f}) {
        const int directions = 8;
        GradientScheme scheme;
        const double e1[3] = {1 / std::sqrt(2.0), -1 / std::sqrt(2.0), 0};
        const double e2[3] = {1 / std::sqrt(6.0), 1 / std::sqrt(6.0), -2 / std::sqrt(6.0)};
        for (int k = 0; k < directions; ++k) {
            const double t = M_PI * k / directions;
            for (int j = 0; j < 3; ++j) scheme.rows[k][j] = static_cast<float>(std::cos(t) * e1[j] + std::sin(t) * e2[j]);
        }
        scheme.rows[3][2] += tilt;
        auto ph = fmtest::ecif_phantom(4, 3, 2, scheme, directions, 4);
        const std::size_t V = 24;
        Volume diffs = ph.series;
        auto map = estimate_ecif_map(diffs, ph.params, scheme, 4);
        ASSERT_TRUE(map.has_value());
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
                const auto& g = scheme.rows[k];
                const double model = 4 * (g[0] * c[0] + g[1] * c[1] + g[2] * c[2]) + c[3];
                // The tilted direction is fitted only to the tolerance that dropped it.
                ASSERT_NEAR(model, diffs[(k + 1) * V + i], 1e-6 * max_abs(diffs)) << i << " " << k;
            }
        }
    }
}

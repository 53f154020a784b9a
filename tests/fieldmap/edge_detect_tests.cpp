#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "fieldmap/edge_detect.h"

using namespace fieldmend;

TEST(EdgeDetectTest, LineFitRecoversExactLineWithZeroResiduals) {
    std::vector<double> x{-3, -1, 0, 2, 5}, y;
    for (double v : x) y.push_back(1.5 - 0.25 * v);
    double c[2];
    LineFitStats s;
    fit_line(x.data(), y.data(), 5, c, &s);
    EXPECT_NEAR(c[0], 1.5, 1e-14);
    EXPECT_NEAR(c[1], -0.25, 1e-14);
    EXPECT_NEAR(s.sum_squared_residuals, 0, 1e-28);
    EXPECT_NEAR(s.min_abs_residual, 0, 1e-14);
    EXPECT_NEAR(s.max_abs_residual, 0, 1e-14);
}

TEST(EdgeDetectTest, SearchesHonourThresholdAndNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v{0, 0.9999e-6, 1e-6, 0, nan, 0};
    EXPECT_EQ(first_at_or_above(v.data(), 6, 1e-6), 2);
    EXPECT_EQ(last_at_or_above(v.data(), 6, 1e-6), 4);
    std::vector<double> none{0, 0};
    EXPECT_EQ(first_at_or_above(none.data(), 2, 1e-6), 2);
    EXPECT_EQ(last_at_or_above(none.data(), 2, 1e-6), -1);
}

namespace {
// A plane over an odd-sized slice with object voxels between given bounds.
struct Slice {
    int nx, ny;
    std::vector<double> map, mask;
};
Slice plane_slice(int nx, int ny, double sx, double sy, double c, int lo, int hi) {
    Slice s{nx, ny, std::vector<double>(nx * ny), std::vector<double>(nx * ny)};
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            s.map[y * nx + x] = sx * (x - nx / 2) + sy * (y - ny / 2) + c;
            s.mask[y * nx + x] = (x >= lo && x <= hi && y >= lo && y <= hi) ? 1.0 : 0.0;
        }
    return s;
}
}  // namespace

TEST(EdgeDetectTest, PlaneGivesSlopesAndCentreValues) {
    for (int n : {5, 64, 65, 1500}) {
        Slice s = plane_slice(n, n, 2e-8, -3e-8, 1e-7, 1, n - 2);
        auto r = edge_detect_1d(s.map.data(), n, n, 1, s.mask.data());
        ASSERT_TRUE(r.ok()) << n;
        ASSERT_EQ(r->size(), 4u);
        EXPECT_NEAR((*r)[0], 2e-8, 1e-18) << n;
        EXPECT_NEAR((*r)[1], 1e-7 + -3e-8 * 0, 1e-17) << n;
        EXPECT_NEAR((*r)[2], -3e-8, 1e-18) << n;
        EXPECT_NEAR((*r)[3], 1e-7, 1e-17) << n;
    }
}

TEST(EdgeDetectTest, MaskOnlyBoundsTheFittedRange) {
    // Object voxels at x = 5 and x = 20 only; values between still enter the fit.
    const int nx = 32, ny = 32;
    std::vector<double> map(nx * ny, 0.0), mask(nx * ny, 1.0);
    for (int x = 0; x < nx; ++x) mask[16 * nx + x] = (x == 5 || x == 20) ? 1.0 : 0.0;
    for (int x = 5; x <= 20; ++x) map[16 * nx + x] = (x == 12) ? 16.0 : 0.0;
    auto r = edge_detect_1d(map.data(), nx, ny, 1, mask.data());
    ASSERT_TRUE(r.ok());
    double sum = 0;
    for (int x = 5; x <= 20; ++x) sum += map[16 * nx + x];
    EXPECT_NEAR((*r)[1] + (*r)[0] * ((5 + 20) / 2.0 - 16), sum / 16, 1e-12);
}

TEST(EdgeDetectTest, FailsOnSingleObjectVoxelAndDiscardsEarlierSlices) {
    const int nx = 16, ny = 16, nz = 2;
    std::vector<double> map(nx * ny * nz, 0.0), mask(nx * ny * nz, 1.0);
    // Slice 1: the centre row has one object voxel only.
    for (int x = 0; x < nx; ++x) mask[nx * ny + 8 * nx + x] = (x == 10) ? 1.0 : 0.0;
    auto r = edge_detect_1d(map.data(), nx, ny, nz, mask.data());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Error: Edge detection on 1D failed. ");
    // Two neighbouring voxels are enough: the line through both.
    mask[nx * ny + 8 * nx + 11] = 1.0;
    map[nx * ny + 8 * nx + 11] = 2.0;
    auto two = edge_detect_1d(map.data(), nx, ny, nz, mask.data());
    ASSERT_TRUE(two.ok());
    EXPECT_NEAR((*two)[4], 2.0, 1e-14);
    auto empty = edge_detect_1d(map.data(), nx, ny, 0, mask.data());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

// The object level is inclusive: two voxels at exactly 1e-6 bound a fit, just below do not.
TEST(EdgeDetectTest, MaskOfExactlyTheObjectLevelCounts) {
    const int nx = 7, ny = 6;  // centre row y = 3, centre column x = 3
    for (const double level : {1e-6, 0.9999e-6}) {
        std::vector<double> map(nx * ny), mask(nx * ny, 1.0);
        for (int i = 0; i < nx * ny; ++i) map[i] = 0.5 * (i % nx) - 0.25 * (i / nx);
        for (int x = 0; x < nx; ++x) mask[3 * nx + x] = (x == 1 || x == 4) ? level : 0.0;
        auto r = edge_detect_1d(map.data(), nx, ny, 1, mask.data());
        if (level < 1e-6) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, "Error: Edge detection on 1D failed. ");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_NEAR((*r)[0], 0.5, 1e-14);         // x = 1..4 against x - 3
        EXPECT_NEAR((*r)[1], 1.5 - 0.75, 1e-14);  // the line's value at x = 3
        EXPECT_NEAR((*r)[2], -0.25, 1e-14);
        EXPECT_NEAR((*r)[3], 1.5 - 0.75, 1e-14);  // at y = 3 on column 3
    }
}

// A slice without rows or columns has no object voxel on its centre lines.
TEST(EdgeDetectTest, SliceWithoutRowsOrColumnsFails) {
    const std::vector<double> one(1, 1.0);
    for (const auto& [nx, ny] : {std::pair<int, int>{0, 4}, std::pair<int, int>{4, 0}}) {
        auto r = edge_detect_1d(one.data(), nx, ny, 1, one.data());
        ASSERT_FALSE(r.ok()) << nx << "x" << ny;
        EXPECT_EQ(r.error().message, "Error: Edge detection on 1D failed. ");
    }
}

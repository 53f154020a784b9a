// Field-map conditioning: a smooth map is left alone by despiking, a spike is removed, a hole
// and the outside are filled from the nearest inside voxels, smoothing keeps what is already
// smooth and lowers noise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "correct/field_conditioning.h"

using namespace fieldmend;

namespace {

constexpr int nx = 24, ny = 20, nz = 10;

std::size_t at(int x, int y, int z) { return (static_cast<std::size_t>(z) * ny + y) * nx + x; }

// A B0-like field in tesla: low-order terms and a broad bump.
double smooth(int x, int y, int z) {
    const double u = (x - 12.0) / 24.0, v = (y - 10.0) / 20.0, w = (z - 5.0) / 10.0;
    return 1e-6 * (0.4 + 0.8 * u - 0.5 * v + 0.3 * u * v + 0.6 * u * u - 0.4 * v * v + 0.2 * w +
                   1.5 * std::exp(-(u * u + v * v) / 0.08));
}

bool in_ellipsoid(int x, int y, int z) {
    const double a = (x - 12.0) / 10.0, b = (y - 10.0) / 8.5, c = (z - 4.5) / 5.0;
    return a * a + b * b + c * c <= 1.0;
}

Image field_image() {
    Image f;
    f.grid = make_grid(nx, ny, nz);
    f.grid.spacing = {2.0, 2.0, 3.0};
    f.voxels.resize(f.grid.voxel_count());
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) f.voxels[at(x, y, z)] = smooth(x, y, z);
    return f;
}

std::vector<char> ellipsoid() {
    std::vector<char> inside(static_cast<std::size_t>(nx) * ny * nz);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) inside[at(x, y, z)] = in_ellipsoid(x, y, z);
    return inside;
}

}  // namespace

TEST(FieldConditioningTest, DespikeLeavesASmoothMapUnchangedWithAndWithoutAMask) {
    const std::vector<char> inside = ellipsoid();
    for (const std::vector<char>* mask : {&inside, static_cast<const std::vector<char>*>(nullptr)}) {
        Image f = field_image();
        const std::vector<double> before = f.voxels;
        EXPECT_EQ(despike_field(f, mask), 0);
        EXPECT_EQ(f.voxels, before);
    }
}

TEST(FieldConditioningTest, ASpikeAndAHoleComeBackSmoothAndFilled) {
    Image f = field_image();
    std::vector<char> inside = ellipsoid();
    // A spike of 20 uT, noise of 5 nT, and a hole of three voxels across where nothing was measured.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 5e-9);
    for (double& v : f.voxels) v += noise(rng);
    f.voxels[at(8, 12, 4)] += 2e-5;
    for (int z = 4; z <= 6; ++z)
        for (int y = 6; y <= 8; ++y)
            for (int x = 14; x <= 16; ++x) inside[at(x, y, z)] = 0, f.voxels[at(x, y, z)] = 0.0;
    for (std::size_t i = 0; i < inside.size(); ++i)
        if (!inside[i]) f.voxels[i] = 0.0;
    FieldConditioning c;
    c.despike = true;
    c.smooth_mm = 1.5;
    c.inside = &inside;
    ASSERT_TRUE(run_conditioning(f, c).ok());
    double worst_inside = 0, worst_hole = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const double error = std::fabs(f.voxels[at(x, y, z)] - smooth(x, y, z));
                if (inside[at(x, y, z)])
                    worst_inside = std::max(worst_inside, error);
                else if (in_ellipsoid(x, y, z))
                    worst_hole = std::max(worst_hole, error);
                else
                    EXPECT_NE(f.voxels[at(x, y, z)], 0.0);  // the outside is filled
            }
    // The spike is gone (20 uT to under 0.1 uT); inside, the error stays a small part of the
    // field's 2 uT of variation (the smoothing's own bias at the mask's edge); the hole takes its
    // surroundings' values, off by the field's change over one or two voxels (0.1 uT a voxel).
    EXPECT_LT(std::fabs(f.voxels[at(8, 12, 4)] - smooth(8, 12, 4)), 1e-7);
    EXPECT_LT(worst_inside, 1.5e-7);
    EXPECT_LT(worst_hole, 3e-7);
}

TEST(FieldConditioningTest, FillTakesTheNearestInsideVoxelsAndSmoothingKeepsAConstant) {
    Image f;
    f.grid = make_grid(7, 6, 5);
    f.voxels.assign(f.grid.voxel_count(), 0.0);
    std::vector<char> inside(f.voxels.size(), 0);
    const std::size_t centre = (2 * 6 + 3) * 7 + 3;
    inside[centre] = 1;
    f.voxels[centre] = 3e-6;
    fill_outside(f, inside);
    for (double v : f.voxels) EXPECT_EQ(v, 3e-6);
    smooth_field(f, 4.0, nullptr);
    for (double v : f.voxels) EXPECT_NEAR(v, 3e-6, 1e-18);
    // No inside voxel: nothing to fill from, nothing changes.
    Image g = f;
    fill_outside(g, std::vector<char>(f.voxels.size(), 0));
    EXPECT_EQ(g.voxels, f.voxels);
}

TEST(FieldConditioningTest, MaskOfAnotherSizeIsRefused) {
    Image mask;
    mask.grid = make_grid(4, 4, 4);
    mask.voxels.assign(64, 1.0);
    const auto flags = mask_flags(mask, make_grid(4, 4, 5));
    ASSERT_FALSE(flags.ok());
    EXPECT_NE(flags.error().message.find("4 x 4 x 5"), std::string::npos);
}

// A sigma in mm means the same smoothing whatever unit the spacing is stored in: a map of
// 2 x 2 x 3 mm stored in metres or microns smooths as the one stored in mm. A spacing far too
// small for any sigma to fit an int is held to the axis's length.
TEST(FieldConditioningTest, SmoothingTakesTheSpacingInMillimetresFromItsUnits) {
    Image mm = field_image();
    mm.grid.units = SpatialUnits::millimetre;
    Image metres = mm, microns = mm;
    metres.grid.units = SpatialUnits::metre;
    metres.grid.spacing = {0.002, 0.002, 0.003};
    microns.grid.units = SpatialUnits::micron;
    microns.grid.spacing = {2000.0, 2000.0, 3000.0};
    smooth_field(mm, 3.0, nullptr);
    smooth_field(metres, 3.0, nullptr);
    smooth_field(microns, 3.0, nullptr);
    const Image original = field_image();
    double changed = 0;
    for (std::size_t i = 0; i < mm.voxels.size(); ++i) {
        ASSERT_NEAR(metres.voxels[i], mm.voxels[i], 1e-18) << i;
        ASSERT_NEAR(microns.voxels[i], mm.voxels[i], 1e-18) << i;
        changed = std::max(changed, std::fabs(mm.voxels[i] - original.voxels[i]));
    }
    EXPECT_GT(changed, 1e-8);  // the smoothing did something, not a constant in every unit

    // A spacing of 1e-20: every voxel weighs alike, the mean of the whole map everywhere.
    Image tiny = field_image();
    tiny.grid.spacing = {1e-20, 1e-20, 1e-20};
    smooth_field(tiny, 3.0, nullptr);
    double mean = 0;
    for (double v : original.voxels) mean += v / static_cast<double>(original.voxels.size());
    for (double v : tiny.voxels) ASSERT_NEAR(v, mean, 1e-15);
}

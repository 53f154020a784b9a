// A field map brought onto another grid through the affines, and the largest displacement.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/constants.h"
#include "correct/study_correction.h"

using namespace fieldmend;

namespace {

Matrix4 affine(double sx, double sy, double sz, double ox, double oy, double oz) {
    Matrix4 m = identity_matrix();
    m[0][0] = sx;
    m[1][1] = sy;
    m[2][2] = sz;
    m[0][3] = ox;
    m[1][3] = oy;
    m[2][3] = oz;
    return m;
}

double world_field(double x, double y, double z) { return 2.0 + 0.3 * x - 0.2 * y + 0.1 * z; }

}  // namespace

TEST(FieldResampleTest, ALinearFieldComesThroughTrilinearExactlyAndHeldOutside) {
    // The map: 10 x 8 x 6 voxels of 4 mm; the target: 20 x 16 x 12 of 2 mm, shifted, some voxels outside.
    Image map;
    map.grid = make_grid(10, 8, 6);
    map.grid.voxel_to_world = affine(4, 4, 4, -20, -16, -12);
    map.voxels.resize(map.grid.voxels_per_volume());
    std::size_t n = 0;
    for (int k = 0; k < 6; ++k)
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 10; ++i) map.voxels[n++] = world_field(-20 + 4 * i, -16 + 4 * j, -12 + 4 * k);
    Grid target = make_grid(24, 16, 12, 3);
    target.voxel_to_world = affine(2, 2, 2, -22, -15, -11);
    const auto out = resample_field_to_grid(map, target);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->voxels.size(), target.voxels_per_volume());
    EXPECT_EQ(out->grid.volumes(), 1);
    n = 0;
    int inside = 0;
    for (int k = 0; k < 12; ++k)
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 24; ++i, ++n) {
                const double x = -22 + 2 * i, y = -15 + 2 * j, z = -11 + 2 * k;
                // Outside the map: the value at the nearest point of the map.
                const double cx = std::clamp(x, -20.0, 16.0), cy = std::clamp(y, -16.0, 12.0),
                             cz = std::clamp(z, -12.0, 8.0);
                inside += cx == x && cy == y && cz == z;
                ASSERT_NEAR(out->voxels[n], world_field(cx, cy, cz), 1e-12) << i << " " << j << " " << k;
            }
    EXPECT_GT(inside, 1000);
    EXPECT_LT(inside, 24 * 16 * 12);

    Image flat = map;
    flat.grid.voxel_to_world[2][2] = 0;
    EXPECT_FALSE(resample_field_to_grid(flat, target));
}

TEST(FieldResampleTest, LargestShiftIsFieldTimesReadoutTimesGamma) {
    Image f;
    f.grid = make_grid(3, 1, 1);
    f.voxels = {1e-7, -3e-7, 2e-7};
    PhaseEncoding pe;
    pe.sign = -1;
    pe.readout_time_s = 0.05;
    EXPECT_DOUBLE_EQ(largest_shift_voxels(f, pe), 3e-7 * 0.05 * gyromagnetic_hz_per_tesla);
}

// A transform with a NaN or an infinity, or a flat one, places a grid nowhere: the resampler
// refuses it (for either grid) instead of casting a NaN sample position to an index.
TEST(FieldResampleTest, NonFiniteOrSingularAffinesAreRefused) {
    Image map;
    map.grid = make_grid(6, 5, 4);
    map.grid.voxel_to_world = affine(3, 3, 3, -9, -7, -6);
    map.voxels.assign(map.grid.voxels_per_volume(), 1e-7);
    Grid target = make_grid(8, 8, 4, 2);
    target.voxel_to_world = affine(2, 2, 2, -8, -8, -4);
    ASSERT_TRUE(resample_field_to_grid(map, target));
    struct Bad {
        const char* name;
        int row, column;
        double value;
    };
    const Bad bad[] = {{"NaN on the diagonal", 1, 1, std::nan("")},
                       {"infinite offset", 0, 3, std::numeric_limits<double>::infinity()},
                       {"a flat axis", 2, 2, 0.0},
                       {"a last row that is not 0 0 0 1", 3, 0, 1.0}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        Grid bent = target;
        bent.voxel_to_world[static_cast<std::size_t>(b.row)][static_cast<std::size_t>(b.column)] = b.value;
        const auto onto_bad = resample_field_to_grid(map, bent);
        ASSERT_FALSE(onto_bad);
        EXPECT_NE(onto_bad.error().message.find("the series' voxel-to-world transform"), std::string::npos);
        Image bad_map = map;
        bad_map.grid.voxel_to_world = bent.voxel_to_world;
        const auto from_bad = resample_field_to_grid(bad_map, target);
        ASSERT_FALSE(from_bad);
        EXPECT_NE(from_bad.error().message.find("the field map's voxel-to-world transform"), std::string::npos);
    }
    // Finite entries, invertible, yet positions that overflow (inf - inf: NaN): held to the map's
    // voxels, never an index cast from a NaN.
    Grid huge = target;
    huge.voxel_to_world = affine(1e308, 1e-200, 1e-100, 0, 0, 0);
    huge.voxel_to_world[0][1] = -1e308;
    const auto held = resample_field_to_grid(map, huge);
    ASSERT_TRUE(held) << held.error().message;
    for (double v : held->voxels) EXPECT_EQ(v, 1e-7);
}

// The two affines meet in millimetres: a map stored in metres lands where the same map in mm
// does on a series stored in mm.
TEST(FieldResampleTest, AMapInMetresMeetsASeriesInMillimetres) {
    Image map;
    map.grid = make_grid(10, 8, 6);
    map.grid.units = SpatialUnits::millimetre;
    map.grid.voxel_to_world = affine(4, 4, 4, -20, -16, -12);
    map.voxels.resize(map.grid.voxels_per_volume());
    for (std::size_t n = 0; n < map.voxels.size(); ++n) map.voxels[n] = 1e-7 * static_cast<double>(n % 17);
    Image in_metres = map;
    in_metres.grid.units = SpatialUnits::metre;
    in_metres.grid.voxel_to_world = affine(0.004, 0.004, 0.004, -0.020, -0.016, -0.012);
    Grid target = make_grid(12, 10, 7);
    target.units = SpatialUnits::millimetre;
    target.voxel_to_world = affine(3, 3, 3, -17, -14, -10);
    const auto a = resample_field_to_grid(map, target);
    const auto b = resample_field_to_grid(in_metres, target);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->voxels.size(), b->voxels.size());
    for (std::size_t i = 0; i < a->voxels.size(); ++i) ASSERT_NEAR(a->voxels[i], b->voxels[i], 1e-18) << i;
}

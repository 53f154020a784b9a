// A table whose directions are known: each diffusion-weighted volume finds its direction by its
// gradient (up to sign, within the tolerance), and its field is the direction's planes times the
// sign and sqrt(b / b_max), checked against the planes evaluated here.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "correct/volume_fields.h"

using namespace fieldmend;

namespace {

// Unit vectors whose indices 0 to 2 are the values Case::direction expects. The first two are 90
// degrees apart and the third lies 45 degrees from the second, so a gradient within 5 degrees of
// one cannot also be within 5 degrees of another.
const std::vector<std::array<double, 3>> directions{{1, 0, 0}, {0, 1, 0}, {0, std::sqrt(0.5), std::sqrt(0.5)}};

// Stores the vector as given, without normalising it, so a case can pass a length of 3 or no
// direction at all.
GradientDirection gradient(double b, double x, double y, double z) {
    GradientDirection g;
    g.b_value = b;
    g.direction = {x, y, z};
    return g;
}

double degrees(double d) { return d * std::acos(-1.0) / 180; }

}  // namespace

// Each case is put behind a b=0 volume, so its match is read at index 1, while a refusal counts
// from one and names it "volume 2".
TEST(TableDirectionsTest, EachVolumeTakesTheDirectionItsGradientPointsAlong) {
    struct Case {
        const char* what;
        GradientDirection g;
        int direction;  // -1: b=0, -2: refused
        double sign;
        const char* refusal;
    };
    // Turns the third direction further from y towards z: it stands at 45 degrees in the y-z
    // plane, so the case's gradient is (0, cos 49, sin 49) and must still match index 2.
    const double off = degrees(4);  // inside the 5 degrees
    const double far = degrees(7);
    const Case cases[] = {
        {"b=0", gradient(0, 0, 0, 0), -1, 1, ""},
        {"under the b=0 threshold, no direction", gradient(40, 0, 0, 0), -1, 1, ""},
        {"exact, not unit length", gradient(1000, 0, 3, 0), 1, 1, ""},
        {"reversed", gradient(1000, -1, 0, 0), 0, -1, ""},
        {"4 degrees off",
         gradient(1000, 0, std::cos(off) * std::sqrt(0.5) - std::sin(off) * std::sqrt(0.5),
                  std::cos(off) * std::sqrt(0.5) + std::sin(off) * std::sqrt(0.5)),
         2, 1, ""},
        {"7 degrees off", gradient(1000, std::cos(far), std::sin(far), 0), -2, 1, "7.0 degrees off"},
        {"between two directions", gradient(1000, 1, 1, 0), -2, 1, "45.0 degrees off"},
        {"weighted without a direction", gradient(1000, 0, 0, 0), -2, 1, "no gradient direction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GradientTable table{gradient(0, 0, 0, 0), c.g};
        auto matches = match_table_directions(table, 50, directions, 5);
        // A refused table holds no matches to read, so the case ends after its message has been
        // checked for the volume and the reason.
        if (c.direction == -2) {
            ASSERT_FALSE(matches);
            EXPECT_NE(matches.error().message.find("volume 2"), std::string::npos) << matches.error().message;
            EXPECT_NE(matches.error().message.find(c.refusal), std::string::npos) << matches.error().message;
            continue;
        }
        ASSERT_TRUE(matches) << matches.error().message;
        EXPECT_EQ((*matches)[1].direction, c.direction);
        // The sign is compared only where a direction was matched; the 1 listed in the b=0 and
        // refused cases is never tested.
        if (c.direction >= 0) {
            EXPECT_EQ((*matches)[1].sign, c.sign);
        }
    }
}

TEST(TableDirectionsTest, MatchedFieldsAreTheDirectionsPlanesBySignAndAmplitude) {
    // Two shells and the volumes in another order than the table's directions.
    const int nx = 8, ny = 6, nz = 2;
    const Grid series = make_grid(nx, ny, nz, 4);
    Image b0;
    b0.grid = make_grid(nx, ny, nz);
    b0.voxels.assign(b0.grid.voxels_per_volume(), 0);
    // The pattern repeats every 7 voxels while a row has 8 and a slice 48, so a step of one in x,
    // y or z changes the value and a mixed-up index shows.
    for (std::size_t i = 0; i < b0.voxels.size(); ++i) b0.voxels[i] = 1e-7 * static_cast<double>(i % 7);
    CalibrationTable table;  // (x slope, centre, y slope, centre) per direction and slice
    // The direction runs slowest, then the slice, then the four values, 3 * 2 * 4 = 24 in all.
    // Both centres of a row are equal here.
    for (int k = 0; k < 3; ++k)
        for (int z = 0; z < nz; ++z)
            for (double v : {1e-8 * (k + 1), 2e-7 * (z + 1), -3e-8 * (k + 2), 2e-7 * (z + 1)}) table.push_back(v);
    const GradientTable gradients{gradient(0, 0, 0, 0), gradient(2000, 0, 0, 1), gradient(500, 0, -1, 0),
                                  gradient(2000, 1, 0, 0)};
    const std::vector<std::array<double, 3>> dirs{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    auto matches = match_table_directions(gradients, 50, dirs, 5);
    ASSERT_TRUE(matches) << matches.error().message;
    auto plan = plan_matched_table_fields(series, b0, table, *matches, gradients);
    ASSERT_TRUE(plan) << plan.error().message;
    const int expected_direction[] = {-1, 2, 1, 0};
    // Volume 2 has b=500 and points against (0, 1, 0): -sqrt(500 / 2000) = -0.5. The b=0 volume's
    // scale is 0, which leaves the b0 field alone.
    const double expected_scale[] = {0, 1, -0.5, 1};  // sign x sqrt(b / 2000)
    std::vector<double> work(series.voxels_per_volume());
    for (int v = 0; v < 4; ++v) {
        SCOPED_TRACE(v);
        const double* field = volume_field(*plan, v, work.data());
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                    double eddy = 0;
                    // The b=0 volume has direction -1, which would index before the start of the
                    // table.
                    if (expected_direction[v] >= 0) {
                        // Direction 2, slice 1 starts at 4 * (2 * 2 + 1) = 20.
                        const double* c = &table[4 * (static_cast<std::size_t>(expected_direction[v]) * nz + z)];
                        // Slopes count from voxel (4, 3), and the two centres are averaged. Volume
                        // 3 at voxel (0, 0, 0): 1e-8 * -4 - 6e-8 * -3 + 2e-7 = 3.4e-7.
                        eddy = c[0] * (x - nx / 2) + c[2] * (y - ny / 2) + (c[1] + c[3]) / 2;
                    }
                    ASSERT_NEAR(field[i], b0.voxels[i] + expected_scale[v] * eddy, 1e-20) << x << " " << y << " " << z;
                }
    }
}

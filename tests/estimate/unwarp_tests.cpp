// The unwarping step of the estimators undoes the forward model for either polarity.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/constants.h"
#include "correct/distortion.h"
#include "estimate/unwarp.h"
#include "support/test_support.h"
#include "support/whole_series.h"

using namespace fieldmend;

TEST(UnwarpTest, EitherPolarityComesBackFromTheForwardModel) {
    const std::array<int, 3> shape{12, 48, 2};
    const std::size_t n = 12 * 48 * 2;
    std::vector<double> object(n), hz(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double y = static_cast<double>((i / 12) % 48);
        object[i] = 100 + 80 * std::exp(-std::pow((y - 24) / 7.0, 2));
        // The field varies along y only and peaks at 40 Hz, which over the 0.05 s readout is a
        // shift of about 2 voxels.
        hz[i] = 40 * std::sin(0.08 * y);
    }
    for (const int sign : {1, -1}) {
        SCOPED_TRACE(sign);
        PhaseEncoding pe;
        pe.sign = sign;
        pe.readout_time_s = 0.05;
        Image distorted;
        distorted.grid = make_grid(12, 48, 2);
        distorted.voxels = object;
        Image tesla = distorted;
        // The forward model takes the field in tesla and unwarp_volume takes it in Hz, so both
        // must describe the same field through this constant.
        for (std::size_t i = 0; i < n; ++i) tesla.voxels[i] = hz[i] / gyromagnetic_hz_per_tesla;
        ASSERT_TRUE(
            distort_series(distorted, plan_for_field(distorted.grid, tesla, pe), Modulation::jacobian, null_reporter())
                .ok());
        auto back = unwarp_volume(distorted.voxels, shape, hz, pe);
        ASSERT_TRUE(back.ok());
        double worst = 0, moved = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int y = static_cast<int>((i / 12) % 48), x = static_cast<int>(i % 12);
            // Only rows 6 to 41 are compared, which keeps the 2-voxel shifts clear of the grid's
            // ends.
            if (y < 6 || y > 41 || x == 0 || x == 11) continue;
            worst = std::max(worst, std::fabs((*back)[i] - object[i]));
            moved = std::max(moved, std::fabs(distorted.voxels[i] - object[i]));
        }
        // The distortion has to be large enough to be worth undoing, since the next bound is
        // relative to it.
        EXPECT_GT(moved, 10.0);
        EXPECT_LT(worst, 0.05 * moved);
    }
    // The shape asks for 1728 voxels but object and hz hold 1152, so an error must come back.
    EXPECT_FALSE(unwarp_volume(object, {12, 48, 3}, hz, PhaseEncoding{}).ok());
}

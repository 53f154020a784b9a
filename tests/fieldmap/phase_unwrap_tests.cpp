// The Laplacian unwrapper gives back a smooth phase wrapped many times, to rounding,
// up to one whole turn over the volume.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "fieldmap/phase_unwrap.h"

using namespace fieldmend;

namespace {

struct UnwrapCase {
    const char* name;
    int nx, ny, nz;
    double amplitude;  // radians: the phase spans several turns
    bool masked;       // a ball inside the volume, the rest noise
};
std::ostream& operator<<(std::ostream& os, const UnwrapCase& c) { return os << c.name; }

class UnwrapTest : public testing::TestWithParam<UnwrapCase> {};

TEST_P(UnwrapTest, RecoversASmoothPhaseWrappedManyTimes) {
    const UnwrapCase& c = GetParam();
    const std::size_t n = static_cast<std::size_t>(c.nx) * c.ny * c.nz;
    std::vector<double> truth(n), wrapped(n), mask(n, 1.0);
    std::size_t i = 0;
    unsigned noise = 12345;
    for (int z = 0; z < c.nz; ++z)
        for (int y = 0; y < c.ny; ++y)
            for (int x = 0; x < c.nx; ++x, ++i) {
                const double u = (x - c.nx / 2.0) / c.nx, v = (y - c.ny / 2.0) / c.ny, w = (z - c.nz / 2.0) / c.nz;
                truth[i] = c.amplitude * (u * u + 0.6 * v - 0.4 * u * w + 0.3 * std::sin(3 * v + 2 * w));
                wrapped[i] = std::atan2(std::sin(truth[i]), std::cos(truth[i]));
                if (c.masked && u * u + v * v + w * w > 0.16) {
                    mask[i] = 0.0;
                    noise = noise * 1103515245u + 12345u;  // outside: phase of no signal
                    wrapped[i] = (noise % 6283) / 1000.0 - 3.14;
                }
            }
    const auto unwrapped = unwrap_phase_laplacian(wrapped.data(), c.nx, c.ny, c.nz, mask.data());
    ASSERT_TRUE(unwrapped.ok()) << unwrapped.error().message;
    // One whole turn over the volume is free: take it from the centre voxel.
    const std::size_t centre = (static_cast<std::size_t>(c.nz / 2) * c.ny + c.ny / 2) * c.nx + c.nx / 2;
    const double turns = std::round(((*unwrapped)[centre] - truth[centre]) / (2 * M_PI));
    double worst = 0;
    for (std::size_t k = 0; k < n; ++k)
        if (mask[k] >= 0.5) worst = std::max(worst, std::fabs((*unwrapped)[k] - 2 * M_PI * turns - truth[k]));
    EXPECT_LT(worst, 1e-6) << "radians, inside the mask";
}

INSTANTIATE_TEST_SUITE_P(Phases, UnwrapTest,
                         testing::Values(UnwrapCase{"volume", 32, 28, 20, 40.0, false},
                                         UnwrapCase{"single_slice", 48, 40, 1, 30.0, false},
                                         UnwrapCase{"masked_ball", 36, 36, 24, 40.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnwrapTest, RefusesEmptyGridsAndNonNumbers) {
    std::vector<double> phase(8, 0.5);
    EXPECT_FALSE(unwrap_phase_laplacian(phase.data(), 0, 2, 2).ok());
    phase[3] = std::nan("");
    const auto r = unwrap_phase_laplacian(phase.data(), 2, 2, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("not a number"), std::string::npos);
}

}  // namespace

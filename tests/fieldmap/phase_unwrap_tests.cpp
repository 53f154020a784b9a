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

namespace {

// A smooth phase of several turns on a disc (or ball) with a ring around it past a dark gap,
// and a blob far from both: the ring takes the turns that continue the disc, the blob is left
// out with its wrapped phase, and a mask of one part is unwrapped exactly as the whole mask.
struct IslandCase {
    const char* name;
    int nx, ny, nz;
    double gap;  // voxels of dark between disc and ring
    bool blob;   // a far part that no neighbour reaches
};
std::ostream& operator<<(std::ostream& os, const IslandCase& c) { return os << c.name; }
class IslandTest : public testing::TestWithParam<IslandCase> {};

TEST_P(IslandTest, PartsContinueTheirNeighboursAndFarOnesAreLeftOut) {
    const IslandCase& c = GetParam();
    const std::size_t n = static_cast<std::size_t>(c.nx) * c.ny * c.nz;
    std::vector<double> truth(n), wrapped(n), mask(n, 0.0), one(n, 0.0);
    std::vector<char> in_blob(n, 0);
    std::size_t i = 0, blob = 0;
    for (int z = 0; z < c.nz; ++z)
        for (int y = 0; y < c.ny; ++y)
            for (int x = 0; x < c.nx; ++x, ++i) {
                const double u = x - c.nx / 2.0, v = y - c.ny / 2.0, w = c.nz > 1 ? z - c.nz / 2.0 : 0.0;
                const double r = std::sqrt(u * u + v * v + 4 * w * w);
                truth[i] = 0.02 * u * u - 0.015 * v * v + 0.5 * v + 0.3 * w + 4.0;
                wrapped[i] = std::remainder(truth[i], 2 * M_PI);
                if (r <= 9) one[i] = mask[i] = 1.0;
                if (r > 9 + c.gap && r <= 12 + c.gap) mask[i] = 1.0;
                if (c.blob && (u + 17) * (u + 17) + (v - 19) * (v - 19) <= 4 && std::fabs(w) < 2) {
                    mask[i] = 1.0;
                    in_blob[i] = 1;
                    ++blob;
                }
            }
    const std::array<double, 3> mm{2, 2, 2};
    const auto got = unwrap_phase_islands(wrapped.data(), c.nx, c.ny, c.nz, mask.data(), mm, 12.0);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->parts, c.blob ? 3u : 2u);
    EXPECT_EQ(got->placed, 1u);
    EXPECT_EQ(got->left_out, c.blob ? 1u : 0u);
    EXPECT_EQ(got->left_out_voxels, blob);
    const std::size_t centre = (static_cast<std::size_t>(c.nz / 2) * c.ny + c.ny / 2) * c.nx + c.nx / 2;
    const double level = 2 * M_PI * std::round((got->phase[centre] - truth[centre]) / (2 * M_PI));
    std::size_t wrong = 0, moved = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!(mask[k] >= 0.5)) continue;
        if (in_blob[k]) {
            EXPECT_EQ(got->phase[k], wrapped[k]) << "a part left out keeps its wrapped phase";
            continue;
        }
        wrong += std::fabs(got->phase[k] - level - truth[k]) > 1e-9;
        moved += got->phase[k] != wrapped[k];
    }
    EXPECT_EQ(wrong, 0u) << "voxels off the true phase by whole turns";
    EXPECT_GT(moved, 0u);

    // One part: the whole-mask unwrapping, to the bit.
    const auto single = unwrap_phase_islands(wrapped.data(), c.nx, c.ny, c.nz, one.data(), mm, 12.0);
    const auto whole = unwrap_phase_laplacian(wrapped.data(), c.nx, c.ny, c.nz, one.data());
    ASSERT_TRUE(single.ok() && whole.ok());
    EXPECT_EQ(single->parts, 1u);
    EXPECT_EQ(single->phase, *whole);
}

INSTANTIATE_TEST_SUITE_P(Heads, IslandTest,
                         testing::Values(IslandCase{"ball_and_shell", 32, 32, 16, 3, false},
                                         IslandCase{"slice_with_far_blob", 40, 44, 1, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

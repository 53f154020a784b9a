#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reporter.h"
#include "fieldmap/object_mask.h"

using namespace fieldmend;

namespace {

// A width x height image: `border` on the outer ring, `inner` inside it.
std::vector<double> framed(int width, int height, double border, const std::vector<double>& inner) {
    std::vector<double> image(static_cast<std::size_t>(width) * height, border);
    std::size_t k = 0;
    for (int y = 1; y < height - 1; ++y)
        for (int x = 1; x < width - 1; ++x) image[static_cast<std::size_t>(y) * width + x] = inner[k++ % inner.size()];
    return image;
}

}  // namespace

// Ring 0 (value 255, immax) must stay out of the histogram and ring 1 (value 5) must be in it:
// the verbose line's gmin and gmax show the window is rows and columns 1..62, 62*62 = 3844 voxels.
TEST(ObjectMaskTest, WindowIsTheSliceInsetByOneVoxel) {
    const int n = 64;
    std::vector<double> image = framed(n, n, 255.0, {10.0, 200.0});
    for (int i = 1; i < n - 1; ++i) {
        image[n + i] = image[(n - 2) * n + i] = 5.0;
        image[i * n + 1] = image[i * n + n - 2] = 5.0;
    }
    CapturingReporter reporter;
    const double t = otsu_threshold(image.data(), n, n, 0, 0, n, n, 1, reporter);
    const std::string details = reporter.text(ReportLevel::detail);
    EXPECT_EQ(reporter.entries.size(), 2u) << reporter.text();
    EXPECT_NE(details.find("# OTSU: thresholdValue = 10. gmin=5, gmax=200."), std::string::npos) << details;
    EXPECT_NE(details.find("immax =    255.000,    thres =     10.000."), std::string::npos) << details;
    // Levels 5 (244), 10 and 200 (1800 each): splitting off 5 and 10 together wins.
    EXPECT_DOUBLE_EQ(t, 10.0);
}

struct OtsuCase {
    const char* name;
    std::vector<double> inner;  // window values, repeated over a 66 x 66 slice's window
    double border;              // ring outside the window
    double threshold;
};

void PrintTo(const OtsuCase& c, std::ostream* os) { *os << c.name; }

class OtsuTest : public testing::TestWithParam<OtsuCase> {};

TEST_P(OtsuTest, ThresholdAndMaskFollowTheLevelOnTheObjectSide) {
    const OtsuCase& c = GetParam();
    const int n = 66;  // a 64 x 64 window
    const std::vector<double> image = framed(n, n, c.border, c.inner);
    CapturingReporter reporter;
    EXPECT_DOUBLE_EQ(otsu_threshold(image.data(), n, n, 0, 0, n, n, 0, reporter), c.threshold);
    auto mask = object_mask(image.data(), n, n, 1, 1, reporter);
    ASSERT_TRUE(mask.ok());
    EXPECT_TRUE(reporter.entries.empty()) << reporter.text();
    for (std::size_t i = 0; i < image.size(); ++i)
        ASSERT_EQ((*mask)[i], image[i] > 0 && image[i] >= c.threshold ? 1.0 : 0.0) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, OtsuTest,
    testing::Values(
        // All grey levels 0: the search stops at once, t = 1, threshold 0; a voxel without signal is never object.
        OtsuCase{"zeros", {0.0}, 0.0, 0.0},
        // Levels 0 and 200 equally often: t = 0, threshold 0, the voxels of value 0 are background.
        OtsuCase{"two_levels", {0.0, 200.0}, 255.0, 0.0},
        // immax 255 makes a value's level its integer part: 10 | 11, 200 splits at t = 11 (threshold 11),
        // so 10.5 is background and 11.5 object.
        OtsuCase{"three_levels", {10.5, 11.5, 200.5}, 255.0, 11.0},
        // A value exactly at the threshold (immax*t/255 = 11) is object.
        OtsuCase{"value_at_threshold", {10.0, 11.0, 200.0}, 255.0, 11.0}),
    [](const testing::TestParamInfo<OtsuCase>& info) { return std::string(info.param.name); });

// A 2 x 2 slice has no voxel inside its one-voxel inset: level 160 of the largest value.
TEST(ObjectMaskTest, EmptyWindowFallsBackWithAWarning) {
    const std::vector<double> image{0.0, 51.0, 102.0, 255.0};
    CapturingReporter reporter;
    const double t = otsu_threshold(image.data(), 2, 2, 0, 0, 2, 2, 1, reporter);
    ASSERT_EQ(reporter.entries.size(), 1u) << reporter.text();
    EXPECT_EQ(reporter.entries[0].level, ReportLevel::warning);
    EXPECT_EQ(reporter.entries[0].text, "NOT NORMAL thresholdValue = 160");
    EXPECT_DOUBLE_EQ(t, 160.0);

    // The mask of such a slice gives the same warning, and 160 of 255 splits the values.
    CapturingReporter mask_reporter;
    auto mask = object_mask(image.data(), 2, 2, 1, 1, mask_reporter);
    ASSERT_TRUE(mask.ok());
    EXPECT_EQ(*mask, (std::vector<double>{0, 0, 0, 1}));
    EXPECT_EQ(mask_reporter.text(ReportLevel::warning), "NOT NORMAL thresholdValue = 160\n");
}

TEST(ObjectMaskTest, EachSliceOfTheMiddleEchoHasItsOwnThreshold) {
    // nx = ny = 4, nz = 2, nte = 3: echo 1 is read; echoes 0 and 2 would give other masks.
    const int nx = 4, ny = 4, nz = 2, nte = 3;
    std::vector<double> magnitude(nx * ny * nz * nte, 1000.0);
    double* echo1 = magnitude.data() + nx * ny * nz;
    // Slice 0 window (x, y in 1..2): 10, 10, 90, 90 with immax 100; slice 1 the same scaled by 10.
    const double slice0[16] = {100, 0, 0, 0, 0, 10, 10, 0, 0, 90, 90, 0, 0, 0, 0, 0};
    for (int s = 0; s < nz; ++s)
        for (int i = 0; i < 16; ++i) echo1[s * 16 + i] = slice0[i] * (s == 0 ? 1 : 10);
    auto mask = object_mask(magnitude.data(), nx, ny, nz, nte, null_reporter());
    ASSERT_TRUE(mask.ok());
    ASSERT_EQ(mask->size(), 32u);
    for (int s = 0; s < nz; ++s)
        for (int i = 0; i < 16; ++i) {
            // Levels 25 and 229: t = 25, threshold 25 (s = 0) or 250 (s = 1): 10 and 90 are object.
            const double expected = slice0[i] >= 10 ? 1.0 : 0.0;
            EXPECT_EQ((*mask)[s * 16 + i], expected) << s << " " << i;
        }
}

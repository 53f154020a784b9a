#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calib/calibration_table.h"
#include "support/calib_fixtures.h"
#include "support/test_support.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Size {
    int nx, ny, nz, directions;
};
std::ostream& operator<<(std::ostream& os, const Size& s) {
    return os << s.nx << "x" << s.ny << "x" << s.nz << "x" << s.directions;
}

class PlaneTableTest : public testing::TestWithParam<Size> {};

}  // namespace

// Known planes per direction and slice come back as the table rows, in the order
// direction outer, slice inner, about integer-half centres for odd and even sizes.
TEST_P(PlaneTableTest, RecoversThePlanes) {
    const auto [nx, ny, nz, directions] = GetParam();
    fmtest::TempDir dir;
    auto ph = fmtest::plane_phantom(nx, ny, nz, directions);
    const Volume original = ph.series;
    testing::internal::CaptureStdout();
    auto table = dti_calibration(ph.series, ph.params);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->size(), ph.planes.size());
    for (std::size_t i = 0; i < table->size(); ++i) {
        // Slopes ~1e-9 and intercepts ~1e-6 tesla, B0 ~2e-6 subtracted first: rounding is ~1e-21.
        EXPECT_NEAR((*table)[i], ph.planes[i], 1e-18) << "row " << i / 4 << " column " << i % 4;
    }
    // Volumes 1.. now hold their differences from the B0 map; the dump holds the input.
    const std::size_t V = static_cast<std::size_t>(nx) * ny * nz;
    for (std::size_t i = V; i < ph.series.size(); ++i) ASSERT_EQ(ph.series[i], original[i] - original[i % V]) << i;
    EXPECT_EQ(fmtest::read_doubles("dB_AllDir_rewrite.dat"), original);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlaneTableTest,
                         testing::Values(Size{16, 16, 2, 2}, Size{17, 15, 3, 3}, Size{64, 64, 1, 6}, Size{9, 12, 2, 1}));

TEST(CalibrationTableTest, NoisyPlanesComeBackClose) {
    fmtest::TempDir dir;
    const double sigma = 1e-9;
    auto ph = fmtest::plane_phantom(64, 64, 3, 4, sigma);
    testing::internal::CaptureStdout();
    auto table = dti_calibration(ph.series, ph.params);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table.has_value());
    // About 53 points per centre line over +-26 voxels: the slope's standard error is
    // sigma/sqrt(sum x^2) ~ sigma/110 and the centre value's sigma/sqrt(53) ~ sigma/7.
    for (std::size_t i = 0; i < table->size(); ++i) {
        const bool slope = i % 2 == 0;
        EXPECT_NEAR((*table)[i], ph.planes[i], slope ? 5 * sigma / 110 : 5 * sigma / 7) << i;
        EXPECT_NE((*table)[i], ph.planes[i]);
    }
}

// The log lines, with dTE printed as the zero the command leaves it, and the table dump.
TEST(CalibrationTableTest, LogsAndDumps) {
    fmtest::TempDir dir;
    auto ph = fmtest::plane_phantom(8, 6, 2, 3);
    testing::internal::CaptureStdout();
    auto table = dti_calibration(ph.series, ph.params);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table.has_value());
    const std::string log = fmtest::read_text("log.txt");
    std::size_t at = 0;
    for (const char* line : {"Enter dti_calibration.", "dim=[8,6,2,4], dTE=  0.0000e+00 \n",
                             "Before alloc Grad.", "Before calc Grad."}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in\n" << log;
    }
    EXPECT_TRUE(contains(out, " -- Writing to dB_AllDir_rewrite.dat \n")) << out;
    const std::string text = fmtest::read_text("grad_dti_calib.txt");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 6u) << text;  // (w-1)*nz rows
    double v[4];
    ASSERT_EQ(std::sscanf(lines[5].c_str(), "%lf,  %lf,  %lf,  %lf", &v[0], &v[1], &v[2], &v[3]), 4) << lines[5];
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(v[c], (*table)[20 + c], 1e-4 * std::fabs((*table)[20 + c]));
}

TEST(CalibrationTableTest, B0MapAloneGivesAnEmptyTable) {
    fmtest::TempDir dir;
    auto ph = fmtest::plane_phantom(8, 8, 2, 0);
    testing::internal::CaptureStdout();
    auto table = dti_calibration(ph.series, ph.params);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(table->empty());
    EXPECT_EQ(fmtest::read_text("grad_dti_calib.txt"), "");
}

TEST(CalibrationTableTest, NoVolumesIsAnAllocationFailure) {
    fmtest::TempDir dir;
    auto ph = fmtest::plane_phantom(8, 8, 2, 0);
    ph.params.w = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dti_calibration(ph.series, ph.params).has_value());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "Error: Memory allocation failed. \n")) << out;
    EXPECT_TRUE(contains(fmtest::read_text("log.txt"), "Before alloc Grad."));
}

// Differences of exactly 1e-15 are background; just above, object. A centre row with
// one object voxel fails the detection, and the whole estimation returns nothing.
TEST(CalibrationTableTest, BackgroundLevelBoundsTheObject) {
    fmtest::TempDir dir;
    const int nx = 8, ny = 8;
    struct Case {
        double level;
        bool found;
    };
    for (const Case c : {Case{1e-15, false}, Case{1.0000001e-15, true}}) {
        AcquisitionParams p{};
        p.nx = nx;
        p.ny = ny;
        p.nz = 1;
        p.w = 2;
        Volume series(2 * nx * ny, 0.0);
        // Object: the whole centre column, plus x = 2 and x = 6 on the centre row at `level`.
        for (int y = 0; y < ny; ++y) series[nx * ny + y * nx + nx / 2] = 1e-6;
        series[nx * ny + 4 * nx + 2] = c.level;
        series[nx * ny + 4 * nx + 6] = -c.level;
        testing::internal::CaptureStdout();
        auto table = dti_calibration(series, p);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(table.has_value(), c.found) << c.level;
        if (c.found) {
            // Row points x = 2..6: (+l, 0, 1e-6, 0, -l) against -2..2.
            EXPECT_NEAR((*table)[1], 1e-6 / 5, 1e-20);
            EXPECT_NEAR((*table)[2], 0.0, 1e-20);
            EXPECT_NEAR((*table)[3], 1e-6, 1e-20);
        } else {
            EXPECT_TRUE(contains(out, "Error: Edge detection on 1D failed. \n")) << out;
        }
    }
}

TEST(CalibrationTableTest, SeriesSmallerThanItsDimensionsIsRefused) {
    fmtest::TempDir dir;
    auto ph = fmtest::plane_phantom(8, 8, 2, 2);
    ph.series.resize(ph.series.size() - 8);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dti_calibration(ph.series, ph.params).has_value());
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "too few"));
}

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calib/calibration_table.h"
#include "core/reporter.h"
#include "support/calib_fixtures.h"

using namespace fieldmend;
using Kind = fmtest::RecordingDiagnostics::Kind;

namespace {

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
    auto ph = fmtest::plane_phantom(nx, ny, nz, directions);
    const std::vector<double> original = ph.series.voxels;
    fmtest::RecordingDiagnostics diag;
    auto table = dti_calibration(ph.series, null_reporter(), diag);
    ASSERT_TRUE(table.ok()) << table.error().message;
    ASSERT_EQ(table->size(), ph.planes.size());
    for (std::size_t i = 0; i < table->size(); ++i) {
        // Slopes ~1e-9 and intercepts ~1e-6 tesla, B0 ~2e-6 subtracted first: rounding is ~1e-21.
        EXPECT_NEAR((*table)[i], ph.planes[i], 1e-18) << "row " << i / 4 << " column " << i % 4;
    }
    // Volumes 1.. now hold their differences from the B0 map; the dump holds the input.
    const std::size_t V = static_cast<std::size_t>(nx) * ny * nz;
    for (std::size_t i = V; i < original.size(); ++i)
        ASSERT_EQ(ph.series.voxels[i], original[i] - original[i % V]) << i;
    const auto* dump = diag.find("dB_AllDir_rewrite.dat");
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(dump->data, original);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlaneTableTest,
                         testing::Values(Size{16, 16, 2, 2}, Size{17, 15, 3, 3}, Size{64, 64, 1, 6},
                                         Size{9, 12, 2, 1}));

TEST(CalibrationTableTest, NoisyPlanesComeBackClose) {
    const double sigma = 1e-9;
    auto ph = fmtest::plane_phantom(64, 64, 3, 4, sigma);
    auto table = dti_calibration(ph.series, null_reporter(), no_diagnostics());
    ASSERT_TRUE(table.ok()) << table.error().message;
    // About 53 points per centre line over +-26 voxels: the slope's standard error is
    // sigma/sqrt(sum x^2) ~ sigma/110 and the centre value's sigma/sqrt(53) ~ sigma/7.
    for (std::size_t i = 0; i < table->size(); ++i) {
        const bool slope = i % 2 == 0;
        EXPECT_NEAR((*table)[i], ph.planes[i], slope ? 5 * sigma / 110 : 5 * sigma / 7) << i;
        EXPECT_NE((*table)[i], ph.planes[i]);
    }
}

// The log lines, with dTE shown as zero as it always was for field maps, and the two dumps
// with their sizes: the input series and the table, four values a line.
TEST(CalibrationTableTest, LogsAndDumps) {
    auto ph = fmtest::plane_phantom(8, 6, 2, 3);
    fmtest::RecordingDiagnostics diag;
    CapturingReporter reporter;
    auto table = dti_calibration(ph.series, reporter, diag);
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_EQ(diag.log_lines, (std::vector<std::string>{"Enter dti_calibration.", "dim=[8,6,2,4], dTE=  0.0000e+00 \n",
                                                        "Before alloc Grad.", "Before calc Grad."}));
    ASSERT_EQ(diag.names(), (std::vector<std::string>{"dB_AllDir_rewrite.dat", "grad_dti_calib.txt"}));
    EXPECT_EQ(diag.dumps[0].kind, Kind::doubles);
    EXPECT_EQ(diag.dumps[0].sizes, (std::vector<int>{8, 6, 2, 4}));
    const auto& text = diag.dumps[1];
    EXPECT_EQ(text.kind, Kind::matrix_text);
    EXPECT_FALSE(text.append);
    EXPECT_EQ(text.sizes, (std::vector<int>{4, 6}));  // (w-1)*nz rows
    EXPECT_EQ(text.data, *table);
    EXPECT_TRUE(reporter.entries.empty()) << reporter.text();
}

TEST(CalibrationTableTest, B0MapAloneGivesAnEmptyTable) {
    auto ph = fmtest::plane_phantom(8, 8, 2, 0);
    fmtest::RecordingDiagnostics diag;
    auto table = dti_calibration(ph.series, null_reporter(), diag);
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_TRUE(table->empty());
    // The text dump is still made, and empty.
    const auto* text = diag.find("grad_dti_calib.txt");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->sizes, (std::vector<int>{4, 0}));
    EXPECT_TRUE(text->data.empty());
}

TEST(CalibrationTableTest, NoVolumesIsAnAllocationFailure) {
    auto ph = fmtest::plane_phantom(8, 8, 2, 0);
    ph.series.grid.size[3] = 0;
    fmtest::RecordingDiagnostics diag;
    auto table = dti_calibration(ph.series, null_reporter(), diag);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().message, "Error: Memory allocation failed. ");
    ASSERT_FALSE(diag.log_lines.empty());
    EXPECT_EQ(diag.log_lines.back(), "Before alloc Grad.");
    EXPECT_EQ(diag.find("grad_dti_calib.txt"), nullptr);
    // The input dump is made with a volume count of zero: nothing of the series.
    const auto* dump = diag.find("dB_AllDir_rewrite.dat");
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(dump->sizes, (std::vector<int>{8, 8, 2, 0}));
    EXPECT_TRUE(dump->data.empty());
}

// Differences of exactly 1e-15 are background; just above, object. A centre row with
// one object voxel fails the detection, and the whole estimation returns the error.
TEST(CalibrationTableTest, BackgroundLevelBoundsTheObject) {
    const int nx = 8, ny = 8;
    struct Case {
        double level;
        bool found;
    };
    for (const Case c : {Case{1e-15, false}, Case{1.0000001e-15, true}}) {
        Image series;
        series.grid = make_grid(nx, ny, 1, 2);
        series.voxels.assign(2 * nx * ny, 0.0);
        std::vector<double>& s = series.voxels;
        // Object: the whole centre column, plus x = 2 and x = 6 on the centre row at `level`.
        for (int y = 0; y < ny; ++y) s[nx * ny + y * nx + nx / 2] = 1e-6;
        s[nx * ny + 4 * nx + 2] = c.level;
        s[nx * ny + 4 * nx + 6] = -c.level;
        fmtest::RecordingDiagnostics diag;
        auto table = dti_calibration(series, null_reporter(), diag);
        ASSERT_EQ(table.ok(), c.found) << c.level;
        if (c.found) {
            // Row points x = 2..6: (+l, 0, 1e-6, 0, -l) against -2..2.
            EXPECT_NEAR((*table)[1], 1e-6 / 5, 1e-20);
            EXPECT_NEAR((*table)[2], 0.0, 1e-20);
            EXPECT_NEAR((*table)[3], 1e-6, 1e-20);
        } else {
            EXPECT_EQ(table.error().message, "Error: Edge detection on 1D failed. ");
            EXPECT_EQ(diag.find("grad_dti_calib.txt"), nullptr);
        }
    }
}

TEST(CalibrationTableTest, SeriesSmallerThanItsGridIsRefusedUntouched) {
    auto ph = fmtest::plane_phantom(8, 8, 2, 2);
    ph.series.voxels.resize(ph.series.voxels.size() - 8);
    const std::vector<double> before = ph.series.voxels;
    fmtest::RecordingDiagnostics diag;
    auto table = dti_calibration(ph.series, null_reporter(), diag);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().message, "Error: The series holds 376 values, too few for dim=[8,8,2,3]. ");
    EXPECT_EQ(ph.series.voxels, before);
    EXPECT_TRUE(diag.dumps.empty());
    EXPECT_TRUE(diag.log_lines.empty());
}

// fit_direction_slices on its own: the object is every voxel whose difference is not zero.
TEST(CalibrationTableTest, DirectionSlicesFromOneDifferenceVolume) {
    const int nx = 9, ny = 7, nz = 2;
    std::vector<double> field(static_cast<std::size_t>(nx) * ny * nz, 0.0);
    for (int z = 0; z < nz; ++z)
        for (int y = 1; y < ny - 1; ++y)
            for (int x = 2; x < nx - 1; ++x)
                field[(static_cast<std::size_t>(z) * ny + y) * nx + x] =
                    1e-7 * (z + 1) + 2e-9 * (x - 4) - 3e-9 * (y - 3);
    auto rows = fit_direction_slices(field.data(), nx, ny, nz);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), 8u);
    for (int z = 0; z < nz; ++z) {
        EXPECT_NEAR((*rows)[4 * z + 0], 2e-9, 1e-20);
        EXPECT_NEAR((*rows)[4 * z + 1], 1e-7 * (z + 1), 1e-20);
        EXPECT_NEAR((*rows)[4 * z + 2], -3e-9, 1e-20);
        EXPECT_NEAR((*rows)[4 * z + 3], 1e-7 * (z + 1), 1e-20);
    }
}

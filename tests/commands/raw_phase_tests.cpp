// The raw-phase pipeline end to end, on P-files synthesised from known fields.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/raw_phase.h"
#include "core/reporter.h"
#include "support/calib_fixtures.h"
#include "support/ge_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using fieldmend::calibration_from_pfile;
using fieldmend::CapturingReporter;
using fieldmend::SyntheticPfile;
using Kind = fmtest::RecordingDiagnostics::Kind;

namespace {

void expect_table_near(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double tolerance = i % 2 == 0 ? fmtest::ge_slope_tolerance : fmtest::ge_value_tolerance;
        EXPECT_NEAR(got[i], want[i], tolerance) << "row " << i / 4 << " column " << i % 4;
    }
}

bool inside_disc(int x, int y) { return (x - 32) * (x - 32) + (y - 32) * (y - 32) <= 24 * 24; }

}  // namespace

// A P-file made from known fields through the inverse of the reconstruction gives back each
// direction's plane, negated (tolerances in ge_fixtures.cpp), and nothing to report.
TEST(RawPhaseTest, TableHoldsTheNegatedPlanesOfTheKnownFields) {
    fmtest::TempDir dir;
    const SyntheticPfile phantom = fmtest::write_ge_phantom("scan.p");
    CapturingReporter reporter;
    auto table = calibration_from_pfile("scan.p", reporter, fieldmend::no_diagnostics());
    ASSERT_TRUE(table.ok()) << table.error().message;
    ASSERT_EQ(table->size(), 24u);  // six directions, one slice
    expect_table_near(*table, fmtest::expected_ge_table(phantom));
    EXPECT_TRUE(reporter.entries.empty()) << reporter.text();
}

TEST(RawPhaseTest, DumpsComeInOrderWithTheirSizesAndFields) {
    fmtest::TempDir dir;
    const SyntheticPfile phantom = fmtest::write_ge_phantom("scan.p");
    fmtest::RecordingDiagnostics diag;
    auto table = calibration_from_pfile("scan.p", fieldmend::null_reporter(), diag);
    ASSERT_TRUE(table.ok()) << table.error().message;

    ASSERT_EQ(diag.names(), (std::vector<std::string>{"phase5d.dat", "mag5d.dat", "dB_base_from_calib2Func.dat",
                                                      "dB_dwi_from_calib2Func.dat", "grad.txt"}));
    const std::vector<int> five{64, 64, 1, 64, 7}, three{64, 64, 1};
    for (int i = 0; i < 4; ++i) {
        const auto& dump = diag.dumps[static_cast<std::size_t>(i)];
        EXPECT_EQ(dump.kind, Kind::doubles) << dump.name;
        EXPECT_EQ(dump.sizes, i < 2 ? five : three) << dump.name;
    }
    // The byte counts of the dump files: 14680064 for the 5-D arrays, 32768 for the maps.
    EXPECT_EQ(diag.dumps[0].data.size() * sizeof(double), 14680064u);
    EXPECT_EQ(diag.dumps[2].data.size() * sizeof(double), 32768u);
    EXPECT_TRUE(diag.log_lines.empty());

    // The magnitudes after the row flip: the faint vial about (10, 10) of the phantom's orientation
    // (0.03 of the disc, about 2200 against sample noise of about 20) is there, not at its mirror row.
    const auto& magnitude = diag.dumps[1].data;
    for (std::size_t image = 0; image < 64 * 7; ++image) {
        ASSERT_GT(magnitude[image * 4096 + 10 * 64 + 10], 1000) << image;
        ASSERT_LT(magnitude[image * 4096 + 53 * 64 + 10], 200) << image;
    }

    // The reference map is the B0 field; volume 1's map is B0 plus the first plane, before the
    // subtraction. Per voxel the 16-bit samples allow about 1e-11 T (ge_fixtures.cpp): 1e-10 T is ten of that.
    const auto& base = diag.dumps[2].data;
    const auto& dwi = diag.dumps[3].data;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            if (!inside_disc(x, y)) continue;
            const std::size_t p = static_cast<std::size_t>(y) * 64 + x;
            ASSERT_NEAR(base[p], phantom.b0_field[p], 1e-10) << x << "," << y;
            ASSERT_NEAR(dwi[p], phantom.b0_field[p] + fieldmend::eddy_plane_value(phantom.eddy_planes[0], x, y), 1e-10)
                << x << "," << y;
        }

    // "grad.txt": the returned table, six lines of four values, written afresh.
    const auto& grad = diag.dumps[4];
    EXPECT_EQ(grad.kind, Kind::matrix_text);
    EXPECT_FALSE(grad.append);
    EXPECT_EQ(grad.sizes, (std::vector<int>{4, 6}));
    EXPECT_EQ(grad.data, *table);
}

TEST(RawPhaseTest, EdgeDetectionFailureLeavesTheDumpsButNoGradText) {
    fmtest::TempDir dir;
    fmtest::write_ge_bar_phantom("bar.p");
    fmtest::RecordingDiagnostics diag;
    auto table = calibration_from_pfile("bar.p", fieldmend::null_reporter(), diag);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().message,
              "Error: Edge detection on 1D failed. \nERROR: P-file, bar.p, gives no calibration table!");
    EXPECT_EQ(diag.names(), (std::vector<std::string>{"phase5d.dat", "mag5d.dat", "dB_base_from_calib2Func.dat",
                                                      "dB_dwi_from_calib2Func.dat"}));
}

// A missing or truncated P-file: the reader's line, then "Error: Data read in failed. ";
// no dump.
TEST(RawPhaseTest, UnreadablePfileDumpsNothing) {
    fmtest::TempDir dir;
    fmtest::write_ge_phantom("scan.p");
    fs::resize_file("scan.p", fs::file_size("scan.p") - 2);
    struct Case {
        const char* path;
        std::string message;
    };
    const Case cases[] = {{"absent.p", "ERROR: file: absent.p could not be opened.\nError: Data read in failed. "},
                          {"scan.p", "ERROR: file: scan.p holds 10111950 bytes; the acquisition needs at least "
                                     "10111952.\nError: Data read in failed. "}};
    for (const Case& c : cases) {
        fmtest::RecordingDiagnostics diag;
        CapturingReporter reporter;
        auto table = calibration_from_pfile(c.path, reporter, diag);
        ASSERT_FALSE(table.ok()) << c.path;
        EXPECT_EQ(table.error().message, c.message);
        EXPECT_TRUE(diag.dumps.empty()) << c.path;
        EXPECT_TRUE(reporter.entries.empty()) << reporter.text();
    }
}

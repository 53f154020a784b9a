/*
 * Checks the calibration chain end to end and from its middle. Synthetic P-files go through
 * calibration_from_pfile, and phases computed in memory go through calibration_from_phase; both
 * return a table of four values per row and write dump files as they run. Files are written and
 * read by bare name, so a test creates its TempDir before touching any file, and a listing of that
 * directory then shows exactly what a run left behind. Standard output is captured around the
 * calibration call, because message text and order are part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fieldmap/calibration_from_phase.h"
#include "fieldmap/field_fit.h"
#include "support/ge_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Columns alternate slope and value, so even indices take the slope tolerance and odd ones the
// value tolerance: index 6 is row 1, column 2, a slope. The size check must come first, since the
// loop indexes both vectors by the size of one. An ASSERT here leaves this helper but not the
// calling test.
void expect_table_near(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double tolerance = i % 2 == 0 ? fmtest::ge_slope_tolerance : fmtest::ge_value_tolerance;
        EXPECT_NEAR(got[i], want[i], tolerance) << "row " << i / 4 << " column " << i % 4;
    }
}

// A newline at the end of the text adds no empty last line, so the size of the result can be
// compared with the number of rows.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Directory iteration order is unspecified; sorting lets callers compare against a fixed list,
// which must itself be in sorted order.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The rim belongs to the disc: (56, 32) gives 24 * 24 = 576 and is inside, (57, 32) gives 625 and
// is not.
bool inside_disc(int x, int y) { return (x - 32) * (x - 32) + (y - 32) * (y - 32) <= 24 * 24; }

}  // namespace

// The end-to-end case: a P-file made from known fields through the inverse of the
// reconstruction gives back each direction's plane, negated (tolerances in ge_fixtures.cpp).
TEST(GePipelineTest, TableHoldsTheNegatedPlanesOfTheKnownFields) {
    fmtest::TempDir dir;
    const SyntheticPfile phantom = fmtest::write_ge_phantom("scan.p");
    AcquisitionParams params;
    testing::internal::CaptureStdout();
    auto table = calibration_from_pfile("scan.p", params);
    // The capture ends before the first ASSERT: an early return with it still active would leave
    // stdout redirected for later tests. The text then serves as the failure message.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table.has_value()) << out;
    expect_table_near(*table, fmtest::expected_ge_table(phantom));
    EXPECT_EQ(params.nx, 64);
    EXPECT_EQ(params.ny, 64);
    EXPECT_EQ(params.nz, 1);
    EXPECT_EQ(params.nte, 64);
    EXPECT_EQ(params.w, 7);
    EXPECT_DOUBLE_EQ(params.dte, 0.000704);
}

TEST(GePipelineTest, DumpsAreWrittenInOrderWithTheirSizesAndFields) {
    fmtest::TempDir dir;
    const SyntheticPfile phantom = fmtest::write_ge_phantom("scan.p");
    AcquisitionParams params;
    testing::internal::CaptureStdout();
    auto table = calibration_from_pfile("scan.p", params);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table.has_value()) << out;

    const char* order[] = {"phase5d.dat", "mag5d.dat", "dB_base_from_calib2Func.dat", "dB_dwi_from_calib2Func.dat",
                           "grad.txt"};
    // Each search starts where the previous name was found, so a name printed too early is not
    // found again and fails the test.
    std::size_t at = 0;
    for (const char* name : order) {
        const std::size_t found = out.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order in:\n" << out;
        at = found;
    }
    // 64 * 64 voxels * 1 slice * 64 echoes * 7 volumes * 8 bytes per double = 14680064; a field
    // map holds one volume without echoes, 64 * 64 * 8 = 32768.
    EXPECT_EQ(fs::file_size("phase5d.dat"), 14680064u);
    EXPECT_EQ(fs::file_size("mag5d.dat"), 14680064u);
    EXPECT_EQ(fs::file_size("dB_base_from_calib2Func.dat"), 32768u);
    EXPECT_EQ(fs::file_size("dB_dwi_from_calib2Func.dat"), 32768u);

    // The reference map is the B0 field; volume 1's map is B0 plus the first plane, before the
    // subtraction. Per voxel the 16-bit samples allow about 1e-11 T (ge_fixtures.cpp): 1e-10 T is ten of that.
    const auto base = fmtest::read_doubles("dB_base_from_calib2Func.dat");
    const auto dwi = fmtest::read_doubles("dB_dwi_from_calib2Func.dat");
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            // Voxels outside the disc are not compared with the known field.
            if (!inside_disc(x, y)) continue;
            const std::size_t p = static_cast<std::size_t>(y) * 64 + x;
            ASSERT_NEAR(base[p], phantom.b0_field[p], 1e-10) << x << "," << y;
            ASSERT_NEAR(dwi[p], phantom.b0_field[p] + eddy_plane_value(phantom.eddy_planes[0], x, y), 1e-10) << x << "," << y;
        }

    // "grad.txt": six lines of four values, the returned table to the four decimals of %12.4e.
    const auto lines = lines_of(fmtest::read_text("grad.txt"));
    // Six lines because volume 0 is the reference: (7 - 1) volumes times 1 slice.
    ASSERT_EQ(lines.size(), 6u);
    for (std::size_t r = 0; r < lines.size(); ++r) {
        std::istringstream in(lines[r]);
        for (int c = 0; c < 4; ++c) {
            double v;
            char comma;
            // A character must follow every value, the fourth included, or the extraction fails;
            // which character it is goes unchecked.
            ASSERT_TRUE(in >> v >> comma) << lines[r];
            const double want = (*table)[4 * r + c];
            // Four decimals of a mantissa of at least 1 round by at most 5e-5 of the value, so
            // 6e-5 leaves a little room. For a zero entry the tolerance is zero and the text must
            // read back as exactly 0.
            EXPECT_NEAR(v, want, 6e-5 * std::fabs(want)) << lines[r];
        }
    }
}

TEST(GePipelineTest, EdgeDetectionFailureLeavesTheDumpsButNoGradText) {
    fmtest::TempDir dir;
    fmtest::write_ge_bar_phantom("bar.p");
    AcquisitionParams params;
    // A marker unlike the phantom's own size: finding 3 afterwards shows that a failure after a
    // successful read still leaves the caller's record alone.
    params.nx = 3;
    testing::internal::CaptureStdout();
    auto table = calibration_from_pfile("bar.p", params);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(table.has_value());
    EXPECT_NE(out.find("Error: Edge detection on 1D failed. \n"), std::string::npos) << out;
    // Tells this failure apart from a read failure, which also returns no table.
    EXPECT_EQ(out.find("Data read in failed"), std::string::npos) << out;
    EXPECT_EQ(params.nx, 3);
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"bar.p", "dB_base_from_calib2Func.dat",
                                                              "dB_dwi_from_calib2Func.dat", "mag5d.dat",
                                                              "phase5d.dat"}));
}

// A missing or truncated P-file: the reader's line, then "Error: Data read in failed. \n";
// no dump, and the caller's record as it was.
TEST(GePipelineTest, UnreadablePfileWritesNothingAndLeavesTheRecord) {
    fmtest::TempDir dir;
    fmtest::write_ge_phantom("scan.p");
    // Two bytes short is enough to make the file unreadable, while it can still be opened; the
    // other case cannot be opened at all.
    fs::resize_file("scan.p", fs::file_size("scan.p") - 2);
    struct Case {
        const char* path;
        const char* first_line;
    };
    const Case cases[] = {{"absent.p", "ERROR: file: absent.p could not be opened.\n"},
                          {"scan.p", "ERROR: file: scan.p holds "}};
    for (const Case& c : cases) {
        AcquisitionParams params;
        params.nx = 5;
        params.w = 9;
        params.dte = 1.0;
        testing::internal::CaptureStdout();
        auto table = calibration_from_pfile(c.path, params);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(table.has_value());
        // rfind with position 0 can match only at the start, so this is a prefix test: the
        // reader's line has to be the first output.
        EXPECT_EQ(out.rfind(c.first_line, 0), 0u) << out;
        EXPECT_NE(out.find("\nError: Data read in failed. \n"), std::string::npos) << out;
        EXPECT_EQ(params.nx, 5);
        EXPECT_EQ(params.w, 9);
        EXPECT_EQ(params.dte, 1.0);
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"scan.p"});
    }
}

namespace {

// Phases of a small scan whose volume v sees the uniform field fields[v].
std::vector<double> uniform_field_phases(const AcquisitionParams& p, const std::vector<double>& fields,
                                         const std::vector<double>& echo_times) {
    const std::size_t voxels = static_cast<std::size_t>(p.nx) * p.ny * p.nz;
    std::vector<double> phase(voxels * p.nte * p.w);
    // The voxel index runs fastest, then echo, then volume. With 96 voxels and 8 echoes, voxel 50
    // of echo 1 in volume 1 lies at 50 + 96 * (1 + 8 * 1) = 914. Taking atan of tan folds the
    // phase into the half-turn around zero, the range an arctangent can deliver.
    for (int v = 0; v < p.w; ++v)
        for (int e = 0; e < p.nte; ++e)
            for (std::size_t i = 0; i < voxels; ++i)
                phase[i + voxels * (e + static_cast<std::size_t>(p.nte) * v)] =
                    std::atan(std::tan(gyromagnetic_ratio * fields[v] * echo_times[e]));
    return phase;
}

// 8 * 6 * 2 = 96 voxels per volume, which the mask sizes in the tests below must match. The count
// w includes the reference volume, so the table has (w - 1) * 2 rows.
AcquisitionParams small_scan(int w) {
    AcquisitionParams p;
    p.nx = 8;
    p.ny = 6;
    p.nz = 2;
    p.nte = 8;
    p.w = static_cast<std::int16_t>(w);
    p.dte = 0.001;
    return p;
}

}  // namespace

// Uniform fields: each difference map is a constant, so each row is (0, dB, 0, dB) whatever the
// mask's extent; the reference's map is the one dumped as "dB_base", volume 1's as "dB_dwi".
TEST(CalibrationFromPhaseTest, RowsPerVolumeAndSliceFromTheDifferenceMaps) {
    fmtest::TempDir dir;
    const AcquisitionParams p = small_scan(3);
    std::vector<double> te(8);
    // These times must equal e * p.dte, or the fitted fields would be scaled against the ones put
    // in.
    for (int e = 0; e < 8; ++e) te[e] = e * 0.001;
    const std::vector<double> fields{1e-7, 3e-7, 1e-7};  // volume 2 equals the reference
    const auto phase = uniform_field_phases(p, fields, te);
    std::vector<double> mask(8 * 6 * 2, 1.0);
    testing::internal::CaptureStdout();
    auto table = calibration_from_phase(phase.data(), p, mask.data());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->size(), 16u);  // (w-1)*nz rows of four
    for (int row = 0; row < 4; ++row) {
        const double d = row < 2 ? 2e-7 : 0.0;  // rows 0, 1: volume 1, slices 0, 1
        EXPECT_NEAR((*table)[4 * row + 0], 0.0, 1e-18);
        EXPECT_NEAR((*table)[4 * row + 1], d, 1e-18);
        EXPECT_NEAR((*table)[4 * row + 2], 0.0, 1e-18);
        EXPECT_NEAR((*table)[4 * row + 3], d, 1e-18);
    }
    const auto base = fmtest::read_doubles("dB_base_from_calib2Func.dat");
    const auto dwi = fmtest::read_doubles("dB_dwi_from_calib2Func.dat");
    ASSERT_EQ(base.size(), 96u);
    ASSERT_EQ(dwi.size(), 96u);
    // Voxel 50 lies in slice 1, which starts at 48, so the dump is seen to reach past the first
    // slice.
    EXPECT_NEAR(base[50], 1e-7, 1e-18);
    // 3e-7 is volume 1's field before the reference is subtracted (the table holds 2e-7), and it
    // differs from volume 2's 1e-7, so a dump of the wrong volume would show.
    EXPECT_NEAR(dwi[50], 3e-7, 1e-18);
}

// With nothing to subtract from the reference the result is a present but empty table, which
// callers can tell from the missing table of a failure.
TEST(CalibrationFromPhaseTest, OneVolumeGivesAnEmptyTableAndOnlyTheReferenceDump) {
    fmtest::TempDir dir;
    const AcquisitionParams p = small_scan(1);
    std::vector<double> te(8);
    for (int e = 0; e < 8; ++e) te[e] = e * 0.001;
    const auto phase = uniform_field_phases(p, {1e-7}, te);
    std::vector<double> mask(96, 1.0);
    testing::internal::CaptureStdout();
    auto table = calibration_from_phase(phase.data(), p, mask.data());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(table->empty());
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"dB_base_from_calib2Func.dat"});
}

// dTE <= 0: the record's own echo times (here uneven) are used.
TEST(CalibrationFromPhaseTest, WithoutAnEchoSpacingTheRecordsEchoTimesCount) {
    fmtest::TempDir dir;
    AcquisitionParams p = small_scan(2);
    p.dte = 0;
    // The gaps vary between 0.6 and 1.1 ms, so a fit that assumed even spacing would miss the
    // expected difference.
    const std::vector<double> te{0, 0.0007, 0.0015, 0.0021, 0.0032, 0.0040, 0.0047, 0.0061};
    std::copy(te.begin(), te.end(), p.echo_times.begin());
    const auto phase = uniform_field_phases(p, {-1e-7, 4e-7}, te);
    std::vector<double> mask(96, 1.0);
    testing::internal::CaptureStdout();
    auto table = calibration_from_phase(phase.data(), p, mask.data());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(table.has_value());
    // 4e-7 - (-1e-7) = 5e-7, read from column 1 of slice 0 and column 3 of slice 1.
    EXPECT_NEAR((*table)[1], 5e-7, 1e-18);
    EXPECT_NEAR((*table)[7], 5e-7, 1e-18);
}

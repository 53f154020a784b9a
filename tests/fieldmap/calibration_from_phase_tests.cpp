/*
 * Checks the calibration table computed from multi-echo phases, using fields that are uniform in
 * space so that the right answer is known exactly. One helper builds a small grid and acquisition,
 * another turns one field per volume into phases at given echo times, and both must be given
 * matching volume and echo counts. Volume 0 is the reference, so a later volume's rows hold its
 * own field minus that of volume 0. Recorded dumps and captured warnings show how far the
 * computation got, also when it fails or has nothing to do.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/reporter.h"
#include "fieldmap/calibration_from_phase.h"
#include "support/calib_fixtures.h"

using namespace fieldmend;

namespace {

// Phases of a small scan whose volume v sees the uniform field fields[v].
std::vector<double> uniform_field_phases(const RawPhaseScan& p, const std::vector<double>& fields,
                                         const std::vector<double>& echo_times) {
    const std::size_t voxels = p.grid.voxels_per_volume();
    const int nte = p.acquisition.nte;
    // The voxel index runs fastest, then the echo, then the volume. Nothing checks the inputs:
    // fields needs an entry for each volume and echo_times one for each echo.
    std::vector<double> phase(voxels * nte * p.grid.volumes());
    // Taking atan of tan folds the phase into -pi/2 to pi/2, so it repeats every pi and not every
    // 2 pi.
    for (int v = 0; v < p.grid.volumes(); ++v)
        for (int e = 0; e < nte; ++e)
            for (std::size_t i = 0; i < voxels; ++i)
                phase[i + voxels * (e + static_cast<std::size_t>(nte) * v)] =
                    std::atan(std::tan(gyromagnetic_rad_per_s_per_tesla * fields[v] * echo_times[e]));
    return phase;
}

// The w argument is the number of volumes. The positive dte selects even echo spacing; tests of
// listed echo times set it to 0 afterwards.
RawPhaseScan small_scan(int w, int nte = 8) {
    RawPhaseScan p;
    p.grid = make_grid(8, 6, 2, w);
    p.acquisition.nte = nte;
    p.acquisition.dte = 0.001;
    return p;
}

// Has to keep the 0.001 spacing that small_scan puts in dte, or the fitted fields would be scaled
// wrongly.
std::vector<double> spaced_echo_times(int nte) {
    std::vector<double> te(nte);
    for (int e = 0; e < nte; ++e) te[e] = e * 0.001;
    return te;
}

}  // namespace

// Uniform fields: each difference map is a constant, so each row is (0, dB, 0, dB) whatever the
// mask's extent; the reference's map is the one dumped as "dB_base", volume 1's as "dB_dwi".
TEST(CalibrationFromPhaseTest, RowsPerVolumeAndSliceFromTheDifferenceMaps) {
    const RawPhaseScan p = small_scan(3);
    const std::vector<double> fields{1e-7, 3e-7, 1e-7};  // volume 2 equals the reference
    const auto phase = uniform_field_phases(p, fields, spaced_echo_times(8));
    std::vector<double> mask(8 * 6 * 2, 1.0);
    fmtest::RecordingDiagnostics diag;
    CapturingReporter reporter;
    auto table = calibration_from_phase(phase.data(), p, mask.data(), diag, reporter);
    ASSERT_TRUE(table.ok()) << table.error().message;
    // Two volumes after the reference, two slices and four values: 2 * 2 * 4 = 16.
    ASSERT_EQ(table->size(), 16u);  // (w-1)*nz rows of four
    for (int row = 0; row < 4; ++row) {
        const double d = row < 2 ? 2e-7 : 0.0;  // rows 0, 1: volume 1, slices 0, 1
        EXPECT_NEAR((*table)[4 * row + 0], 0.0, 1e-18);
        EXPECT_NEAR((*table)[4 * row + 1], d, 1e-18);
        EXPECT_NEAR((*table)[4 * row + 2], 0.0, 1e-18);
        EXPECT_NEAR((*table)[4 * row + 3], d, 1e-18);
    }
    // Eight echoes are just enough for the fit not to warn.
    EXPECT_TRUE(reporter.entries.empty()) << reporter.text();
    EXPECT_TRUE(diag.log_lines.empty());
    // Volume 2 is fitted as well but leaves no dump; only the reference and volume 1 do.
    ASSERT_EQ(diag.names(), (std::vector<std::string>{"dB_base_from_calib2Func.dat", "dB_dwi_from_calib2Func.dat"}));
    for (const auto& dump : diag.dumps) {
        EXPECT_EQ(dump.kind, fmtest::RecordingDiagnostics::Kind::doubles);
        EXPECT_EQ(dump.sizes, (std::vector<int>{8, 6, 2})) << dump.name;
        ASSERT_EQ(dump.data.size(), 96u);
    }
    // The dumps hold each volume's own field, not the difference: volume 1 shows 3e-7 here
    // although its table rows say 2e-7.
    for (std::size_t i = 0; i < 96; ++i) {
        ASSERT_NEAR(diag.dumps[0].data[i], 1e-7, 1e-18) << i;
        ASSERT_NEAR(diag.dumps[1].data[i], 3e-7, 1e-18) << i;
    }
}

// With no volume to compare, (1 - 1) * 2 gives no rows, yet the reference is still fitted and
// dumped.
TEST(CalibrationFromPhaseTest, OneVolumeGivesAnEmptyTableAndOnlyTheReferenceDump) {
    const RawPhaseScan p = small_scan(1);
    const auto phase = uniform_field_phases(p, {1e-7}, spaced_echo_times(8));
    std::vector<double> mask(96, 1.0);
    fmtest::RecordingDiagnostics diag;
    auto table = calibration_from_phase(phase.data(), p, mask.data(), diag);
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_TRUE(table->empty());
    EXPECT_EQ(diag.names(), std::vector<std::string>{"dB_base_from_calib2Func.dat"});
}

// dte <= 0: the acquisition's own echo times (here uneven) are used.
TEST(CalibrationFromPhaseTest, WithoutAnEchoSpacingTheListedEchoTimesCount) {
    RawPhaseScan p = small_scan(2);
    p.acquisition.dte = 0;
    p.acquisition.echo_times = {0, 0.0007, 0.0015, 0.0021, 0.0032, 0.0040, 0.0047, 0.0061};
    // The reference's field is negative, so the difference is 4e-7 - (-1e-7) = 5e-7; a sum or a
    // swapped order would give another number.
    const auto phase = uniform_field_phases(p, {-1e-7, 4e-7}, p.acquisition.echo_times);
    std::vector<double> mask(96, 1.0);
    auto table = calibration_from_phase(phase.data(), p, mask.data(), no_diagnostics());
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_NEAR((*table)[1], 5e-7, 1e-18);
    // Index 7 is the last value of slice 1's row, while index 1 above belongs to slice 0, so both
    // slices and both centre columns are covered.
    EXPECT_NEAR((*table)[7], 5e-7, 1e-18);

    // The same phases read with an even spacing give another field: the list was used.
    RawPhaseScan spaced = small_scan(2);
    auto other = calibration_from_phase(phase.data(), spaced, mask.data(), no_diagnostics());
    ASSERT_TRUE(other.ok());
    // Phase built up over 6.1 ms is now read as if it took 7 ms, so the fitted field comes out
    // different.
    EXPECT_GT(std::fabs((*other)[1] - 5e-7), 1e-9);
}

TEST(CalibrationFromPhaseTest, FewerEchoTimesThanEchoesIsRefusedBeforeAnyDump) {
    RawPhaseScan p = small_scan(2);
    p.acquisition.dte = 0;
    p.acquisition.echo_times = {0, 0.001, 0.002};
    // The phases and mask have their full size, so the short echo list is the only thing to
    // refuse.
    const std::vector<double> phase(96 * 8 * 2, 0.0), mask(96, 1.0);
    fmtest::RecordingDiagnostics diag;
    auto table = calibration_from_phase(phase.data(), p, mask.data(), diag);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().message, "Error: 8 echoes but only 3 echo times.");
    EXPECT_TRUE(diag.dumps.empty());
}

// No object on the centre lines: the edge detection's error, after both field maps were dumped.
TEST(CalibrationFromPhaseTest, EdgeDetectionFailureIsTheError) {
    const RawPhaseScan p = small_scan(3);
    const auto phase = uniform_field_phases(p, {1e-7, 2e-7, 3e-7}, spaced_echo_times(8));
    // The phases are valid and both fits succeed; only the all-zero mask can cause the error.
    const std::vector<double> mask(96, 0.0);
    fmtest::RecordingDiagnostics diag;
    auto table = calibration_from_phase(phase.data(), p, mask.data(), diag);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().message, "Error: Edge detection on 1D failed. ");
    EXPECT_EQ(diag.names(), (std::vector<std::string>{"dB_base_from_calib2Func.dat", "dB_dwi_from_calib2Func.dat"}));
}

// Fewer than eight echoes: the fit of each volume warns through the reporter, and still fits.
TEST(CalibrationFromPhaseTest, FewEchoesWarnPerVolume) {
    const RawPhaseScan p = small_scan(2, 6);
    const auto phase = uniform_field_phases(p, {1e-7, 4e-7}, spaced_echo_times(6));
    std::vector<double> mask(96, 1.0);
    CapturingReporter reporter;
    auto table = calibration_from_phase(phase.data(), p, mask.data(), no_diagnostics(), reporter);
    ASSERT_TRUE(table.ok());
    EXPECT_NEAR((*table)[1], 3e-7, 1e-18);
    // One warning for each fitted volume, the reference included, and not one for each voxel or
    // slice.
    ASSERT_EQ(reporter.entries.size(), 2u);
    for (const auto& e : reporter.entries) {
        EXPECT_EQ(e.level, ReportLevel::warning);
        EXPECT_NE(e.text.find("Warning: Number of phase images at different TEs is less than 8."), std::string::npos);
    }
}

TEST(CalibrationFromPhaseTest, EmptyScanGivesAnEmptyTableWithoutDumps) {
    // The scan is empty in two ways: no volumes, or one volume without slices. Unlike the
    // one-volume scan above, the second has no voxels, so even the reference is not dumped.
    for (const int w : {0, 1}) {
        RawPhaseScan p = small_scan(w);
        if (w == 1) p.grid.size[2] = 0;
        fmtest::RecordingDiagnostics diag;
        // A single element gives a valid pointer but far less than the 96 mask values of an 8 x 6
        // x 2 grid, so the call has to return before reading the data.
        const std::vector<double> none(1, 0.0);
        auto table = calibration_from_phase(none.data(), p, none.data(), diag);
        ASSERT_TRUE(table.ok()) << w;
        EXPECT_TRUE(table->empty());
        EXPECT_TRUE(diag.dumps.empty());
    }
}

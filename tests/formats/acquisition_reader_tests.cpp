// The one reader of a series' acquisition: FSL gradients turned into the scanner frame as
// MRtrix3 turns them (checked against mrinfo's own reading of the same files), the phase
// encoding and readout time from the sidecar or the command line, and the time of acquisition.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "formats/acquisition_reader.h"
#include "formats/image_io.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

// Rotation about x, y and z by the given angles (radians), times the diagonal of spacings.
Matrix4 oblique_affine(double flip_x) {
    // Three different nonzero angles leave no zero in the rotation, so a transposed matrix or two
    // swapped axes would change the gradients the tests compare.
    const double a = 0.2, b = -0.1, c = 0.3;
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
    const double ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
    const double rz[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
    double ryx[3][3] = {}, r[3][3] = {};
    // The products are built as rz * (ry * rx), so a voxel vector is turned about x first, then y,
    // then z. Both accumulators start at zero because the loops only add to them.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) ryx[i][j] += ry[i][k] * rx[k][j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += rz[i][k] * ryx[k][j];
    // A rotation has determinant 1, so the whole matrix has 2 * flip_x * 2 * 2.5, that is +10 or
    // -10. The sign of flip_x alone picks the handedness.
    const double spacing[3] = {2.0 * flip_x, 2.0, 2.5};
    Matrix4 m = identity_matrix();
    // Scaling by spacing[j] works on columns: column j is the world step, in mm, for one voxel
    // along axis j.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) m[i][j] = r[i][j] * spacing[j];
    m[0][3] = -30;
    m[1][3] = -20;
    m[2][3] = 10;
    return m;
}

// ASSERT_TRUE needs a void function and leaves only this helper, so callers still check the file
// through read_image_info.
void write_series(const std::string& path, const Matrix4& affine, int volumes) {
    Image image;
    image.grid = make_grid(8, 8, 4, volumes);
    // Spacings stay positive even when the affine flips x; the direction of the axis is held in
    // the matrix alone.
    image.grid.spacing = {2, 2, 2.5};
    image.grid.voxel_to_world = affine;
    image.grid.transform_source = TransformSource::sform;
    image.voxels.assign(image.grid.voxel_count(), 1.0);
    ASSERT_TRUE(write_image(path, image).ok());
}

// mrinfo's gradient table in the scanner frame, one row of four numbers a volume; empty without MRtrix3.
std::vector<std::vector<double>> mrtrix_gradients(const std::string& image, const std::string& stem) {
    // Error output is dropped, so a failing mrinfo gives an empty table here, and the caller's
    // check for five rows reports it. The single quotes hold as long as the names contain none.
    const std::string command =
        "mrinfo -quiet '" + image + "' -fslgrad '" + stem + ".bvec' '" + stem + ".bval' -dwgrad 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<std::vector<double>> rows;
    if (!pipe) return rows;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream words(line);
        std::vector<double> row;
        double v;
        while (words >> v) row.push_back(v);
        // Only lines of exactly four numbers (x, y, z, b) are gradients; anything else mrinfo
        // prints is passed over.
        if (row.size() == 4) rows.push_back(row);
    }
    pclose(pipe);
    return rows;
}

// The same files are read by read_acquisition and by mrinfo, and the two tables are compared
// volume by volume. The test is skipped where mrinfo cannot be run.
TEST(AcquisitionReaderTest, FslGradientsAreTurnedIntoTheScannerFrameAsMrtrix3ReadsThem) {
    if (std::system("mrinfo -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "MRtrix3's mrinfo is not installed";
    fmtest::TempDir dir;
    // The directions stand in columns, one per volume: the fourth is (0.6, 0.8, 0) and the last
    // (-0.48, 0.36, 0.8), both of unit length. The first volume has b = 0 and no direction.
    const std::string bvec = "0 1 0 0.6 -0.48\n0 0 1 0.8 0.36\n0 0 0 0 0.8\n", bval = "0 1000 1000 2000 3000\n";
    struct Case {
        const char* what;
        double flip_x;  // +1: determinant > 0 (x flipped in the file); -1: determinant < 0
    };
    for (const Case c : {Case{"oblique, positive determinant", 1}, Case{"oblique, negative determinant", -1}}) {
        SCOPED_TRACE(c.what);
        const std::string stem = c.flip_x > 0 ? "ras" : "las";
        write_series(stem + ".nii", oblique_affine(c.flip_x), 5);
        fmtest::write_text(stem + ".bvec", bvec);
        fmtest::write_text(stem + ".bval", bval);
        auto info = read_image_info(stem + ".nii");
        ASSERT_TRUE(info.ok());
        AcquisitionSources sources;
        // Only the image path is given, so the reader has to find the .bvec and .bval with the
        // same stem by itself.
        sources.image_path = stem + ".nii";
        CapturingReporter reporter;
        auto read = read_acquisition(sources, info->grid, info->format, reporter);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read->acquisition.gradient_source, GradientSource::fsl);
        const auto expected = mrtrix_gradients(stem + ".nii", stem);
        ASSERT_EQ(expected.size(), 5u);
        for (std::size_t v = 0; v < 5; ++v) {
            const GradientDirection& g = read->acquisition.volumes[v].gradient;
            for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(g.direction[k], expected[v][k], 1e-6) << v << "," << k;
            // The tolerance is relative to the b-value, so for the b = 0 volume it is zero and the
            // value must match exactly.
            EXPECT_NEAR(g.b_value, expected[v][3], 1e-9 * expected[v][3]) << v;
        }
    }
}

// The expected vectors are compared with ==, so on these grids neither the voxel size nor a
// normalisation may leave any rounding behind.
TEST(AcquisitionReaderTest, WithoutAPlacementTheGradientsAreTheFilesAndAnAxisAlignedGridKeepsEveryBit) {
    // This vector has squared length 0.59, not 1; getting it back unchanged shows that the
    // conversion does not rescale directions.
    const GradientTable stored{{1000, {0.1, -0.7, 0.3}}};
    Grid analyze = make_grid(4, 4, 2, 1);
    analyze.transform_source = TransformSource::voxel_size;
    analyze.voxel_to_world[0][0] = 2;
    EXPECT_EQ(fsl_gradients_in_scanner_frame(stored, analyze)[0].direction, stored[0].direction);

    struct Case {
        const char* what;
        double sx, sy;
        std::array<double, 3> expected;
    };
    // With a positive determinant the file's x is negated before the axes are applied. RAS: 0.1
    // becomes -0.1. LAS has a negative determinant, so x is kept, and the axis pointing to -x
    // makes it -0.1. LPS has two negative axes and so a positive determinant: x is negated twice
    // and ends at 0.1, while y goes from -0.7 to 0.7.
    for (const Case c : {Case{"RAS: x flipped back", 2, 2, {-0.1, -0.7, 0.3}},
                         Case{"LAS: the file's x already points left", -2, 2, {-0.1, -0.7, 0.3}},
                         Case{"LPS", -2, -2, {0.1, 0.7, 0.3}}}) {
        SCOPED_TRACE(c.what);
        Grid g = analyze;
        g.transform_source = TransformSource::sform;
        g.voxel_to_world = identity_matrix();
        g.voxel_to_world[0][0] = c.sx;
        g.voxel_to_world[1][1] = c.sy;
        g.voxel_to_world[2][2] = 2.5;
        EXPECT_EQ(fsl_gradients_in_scanner_frame(stored, g)[0].direction, c.expected);
    }
}

// Each case after the first overrides one setting and expects the other to stay the sidecar's:
// giving "j" turns the sign to +1 but leaves 0.05 s.
TEST(AcquisitionReaderTest, PhaseEncodingAndReadoutTimeComeFromTheSidecarUnlessOverridden) {
    fmtest::TempDir dir;
    write_series("s.nii", oblique_affine(-1), 2);
    fmtest::write_text("s.json", R"({"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.05})");
    auto info = read_image_info("s.nii");
    ASSERT_TRUE(info.ok());
    struct Case {
        const char* what;
        std::optional<std::string> pe;
        std::optional<double> readout;
        bool tacq_given;
        int sign;
        double seconds;
        const char* said;  // a line the reader says
    };
    const Case cases[] = {
        {"the sidecar's", std::nullopt, std::nullopt, false, -1, 0.05, "Readout time 0.05 s from s.json"},
        {"--pe-dir over it", std::string("j"), std::nullopt, false, 1, 0.05, "overrides the sidecar's"},
        {"--readout-time over it", std::nullopt, 0.06, false, -1, 0.06, "The readout time given, 0.06 s, overrides"},
        {"--tacq over it", std::nullopt, std::nullopt, true, -1, 0.044, "The time of acquisition, 44 ms, overrides"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AcquisitionSources sources;
        sources.image_path = "s.nii";
        sources.pe_direction = c.pe;
        sources.readout_time_s = c.readout;
        // Only the flag is set and no time is assigned, so the 0.044 s expected in the last case
        // is the 44 ms that AcquisitionSources starts with.
        sources.acquisition_time_given = c.tacq_given;
        CapturingReporter reporter;
        auto read = read_acquisition(sources, info->grid, info->format, reporter);
        ASSERT_TRUE(read.ok()) << read.error().message;
        ASSERT_EQ(read->acquisition.volumes.size(), 2u);
        for (const VolumeAcquisition& v : read->acquisition.volumes) {
            // "j" is the second voxel axis, index 1; the minus in "j-" goes into the sign.
            EXPECT_EQ(v.pe.axis, 1);
            EXPECT_EQ(v.pe.sign, c.sign);
            EXPECT_DOUBLE_EQ(v.pe.readout_time_s, c.seconds);
        }
        EXPECT_TRUE(reporter.contains(c.said)) << reporter.text();
        // The sidecar is listed as a file read even when one of its values is overridden.
        EXPECT_EQ(read->files, std::vector<std::string>{"s.json"});
    }
}

TEST(AcquisitionReaderTest, TimesOfAcquisitionTooShortFallBackTo44864MicrosecondsWithAWarning) {
    for (double t : {0.001, 0.0005, 0.0, -3.0}) {
        CapturingReporter reporter;
        EXPECT_EQ(acquisition_seconds(t, reporter), 44.864 / 1000.0) << t;
        ASSERT_EQ(reporter.entries.size(), 1u) << t;
        EXPECT_EQ(reporter.entries[0].level, ReportLevel::warning);
        EXPECT_EQ(reporter.entries[0].text, "Warning: Acq time is toooo short.");
    }
    CapturingReporter reporter;
    EXPECT_EQ(acquisition_seconds(0.0011, reporter), 0.0011 / 1000.0);
    EXPECT_EQ(acquisition_seconds(44.0, reporter), 0.044);
    // One reporter serves both accepted times, so a warning from either of them would show here.
    EXPECT_TRUE(reporter.entries.empty());
}

}  // namespace

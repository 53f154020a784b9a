// The acquisition as every command reads it, checked on physics: the eddy field of a volume
// follows its gradient in the scanner frame however the series is stored, and distort takes the
// sidecar's phase encoding and readout time as correct does, so that distort-then-correct
// gives the object back.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "commands/correct_command.h"
#include "commands/distort_command.h"
#include "core/constants.h"
#include "correct/distortion.h"
#include "formats/image_io.h"
#include "support/test_support.h"
#include "support/whole_series.h"

using namespace fieldmend;

namespace {

// Builds distorted images from a known object and known fields, runs the commands on files written
// to disk, and judges the result by its RMS distance from the object. The first test distorts in
// memory with scanner-frame gradients and gives the correct command the same directions as
// FSL-style text, so a wrong frame or sign shows up as leftover error. The second runs distort and
// then correct, with the phase encoding, readout time and field units taken from JSON sidecars.
// The images share one grid stored with x fastest, then y, z and volume, and the index sums rely
// on that order.
constexpr int nx = 24, ny = 40, nz = 3;
constexpr std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;

// `values` must hold nx * ny * nz * volumes numbers, one volume after another. The spacing repeats
// the column lengths of the matrices the tests get from affine_of (2, 2 and 2.5), so the two have
// to change together.
Image placed(std::vector<double> values, int volumes, const Matrix4& affine) {
    Image image;
    image.grid = make_grid(nx, ny, nz, volumes);
    image.grid.spacing = {2, 2, 2.5};
    image.grid.voxel_to_world = affine;
    image.grid.transform_source = TransformSource::sform;
    image.voxels = std::move(values);
    return image;
}

// A smooth object: the interpolation's own error stays far below the distortion's.
double object(int x, int y, int z) {
    const double r2 = std::pow((x - nx / 2.0) / 8.0, 2) + std::pow((y - ny / 2.0) / 11.0, 2);
    // The base of 50 outweighs the ripple's 40, so values stay above 10. At the centre (12, 20, 0)
    // the sum is 50 + 700 + 40 sin(3.6), about 732.
    return 50 + 700 * std::exp(-r2) + 40 * std::sin(0.3 * x + 0.3 * z);
}

// RMS of a against b over every volume, away from the ends of the lines the correction keeps.
double interior_rms(const Image& a, const Image& b) {
    double sum = 0;
    std::size_t n = 0;
    // The volume count comes from `a`, so `b` needs at least as many on the same grid. The margins
    // leave 20 x 30 x 3 = 1800 voxels a volume, so one volume is enough to keep n above zero.
    for (int v = 0; v < a.grid.volumes(); ++v)
        for (int z = 0; z < nz; ++z)
            for (int y = 5; y < ny - 5; ++y)
                for (int x = 2; x < nx - 2; ++x) {
                    const std::size_t i = static_cast<std::size_t>(v) * voxels + (z * ny + y) * nx + x;
                    sum += (a.voxels[i] - b.voxels[i]) * (a.voxels[i] - b.voxels[i]);
                    ++n;
                }
    return std::sqrt(sum / static_cast<double>(n));
}

// Rotates the x and y axes by `angle` radians and scales their columns. The determinant is 2.5 *
// sx * sy: a negative sx alone turns its sign, and the angle has no effect on it.
Matrix4 affine_of(double sx, double sy, double angle) {
    Matrix4 m = identity_matrix();
    const double c = std::cos(angle), s = std::sin(angle);
    m[0][0] = c * sx;
    m[0][1] = -s * sy;
    m[1][0] = s * sx;
    m[1][1] = c * sy;
    m[2][2] = 2.5;
    return m;
}

// The scanner-frame direction as FSL's .bvec stores it for this affine.
std::array<double, 3> fsl_bvec(const std::array<double, 3>& g, const Matrix4& a) {
    std::array<double, 3> voxel{};
    for (std::size_t c = 0; c < 3; ++c) {
        // Dividing by the column's length leaves a unit axis, so the dot product gives the
        // gradient's component along that voxel axis without the voxel size stretching it.
        const double norm = std::sqrt(a[0][c] * a[0][c] + a[1][c] * a[1][c] + a[2][c] * a[2][c]);
        for (std::size_t r = 0; r < 3; ++r) voxel[c] += a[r][c] / norm * g[r];
    }
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // FSL negates x when the determinant is positive. For g = (1, 0, 0), the affine with sx = 2
    // projects to x = 1 and is flipped to -1; with sx = -2 the projection is already -1 and stays.
    // Both storages therefore write the same number for one scanner direction.
    if (det > 0) voxel[0] = -voxel[0];
    return voxel;
}

TEST(StudyAcquisitionTest, TheEddyFieldFollowsTheScannerGradientHoweverTheSeriesIsStored) {
    // Volume 0 has no gradient and carries the B0 distortion alone. The last direction has unit
    // length (0.36 + 0.64 = 1) and mixes two maps with opposite signs.
    const std::vector<std::array<double, 3>> scanner = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6, -0.8, 0}};
    const int nw = static_cast<int>(scanner.size());
    // ECIF maps: the x gradient's field is the strong one, so its sign shows at once.
    std::vector<double> maps(4 * voxels, 0.0), b0(voxels), truth(voxels * nw);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                maps[i] = 8e-7 * (1 + 0.5 * std::sin(0.15 * y + 0.1 * x));
                maps[voxels + i] = 1e-7 * std::cos(0.1 * y);
                maps[2 * voxels + i] = 5e-8;
                b0[i] = 1e-7 * std::sin(0.12 * y + 0.05 * x);
                // Every volume holds the same object, so differences between the acquired volumes
                // come from their fields alone.
                for (int v = 0; v < nw; ++v) truth[static_cast<std::size_t>(v) * voxels + i] = object(x, y, z);
            }
    struct Storage {
        const char* what;
        Matrix4 affine;
    };
    const Storage storages[] = {{"RAS (positive determinant)", affine_of(2, 2, 0)},
                                {"LAS (negative determinant)", affine_of(-2, 2, 0)},
                                {"oblique RAS", affine_of(2, 2, 0.35)}};
    for (const Storage& s : storages) {
        SCOPED_TRACE(s.what);
        fmtest::TempDir dir;
        PhaseEncoding pe;
        pe.readout_time_s = 0.05;
        // The acquisition, made with the scanner-frame gradients themselves.
        Image acquired = placed(truth, nw, s.affine);
        std::vector<double> field(voxels);
        for (int v = 0; v < nw; ++v) {
            // The whole field is rewritten for each volume, so one buffer serves them all. The
            // fourth ECIF map stays zero and is left out of the sum.
            for (std::size_t i = 0; i < voxels; ++i)
                field[i] = b0[i] + scanner[v][0] * maps[i] + scanner[v][1] * maps[voxels + i] +
                           scanner[v][2] * maps[2 * voxels + i];
            distort_along(acquired.volume(v), field.data(), {nx, ny, nz}, pe, Modulation::none);
        }
        ASSERT_TRUE(write_image("dwi.nii", acquired).ok());
        ASSERT_TRUE(write_image("b0.nii", placed(b0, 1, s.affine)).ok());
        ASSERT_TRUE(write_image("ecif.nii", placed(maps, 4, s.affine)).ok());
        std::string rows[3], bvals;
        for (int v = 0; v < nw; ++v) {
            // One column per volume, one row per component, in the same order as the b-values
            // below.
            const auto b = fsl_bvec(scanner[v], s.affine);
            for (int r = 0; r < 3; ++r) rows[r] += std::to_string(b[r]) + " ";
            bvals += v == 0 ? "0 " : "1000 ";
        }
        fmtest::write_text("dwi.bvec", rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\n");
        fmtest::write_text("dwi.bval", bvals + "\n");

        CorrectRequest request;
        request.dti_path = "dwi.nii";
        request.b0_path = "b0.nii";
        request.use_calibration = true;
        request.calibration_path = "ecif.nii";
        // These match the simulation: the maps were weighted by the bare directions, hence
        // amplitude 1, and 50 ms is the 0.05 s of pe.readout_time_s.
        request.gradient_amplitude = 1;
        request.acquisition_time_ms = 50;
        fmtest::FakeDialogs dialogs({std::string("out.nii")});
        CapturingReporter reporter;
        ASSERT_EQ(run_correct_command(request, {dialogs, reporter, no_diagnostics()}).status, CommandStatus::written)
            << reporter.text();
        auto corrected = read_image("out.nii");
        ASSERT_TRUE(corrected.ok());
        const Image want = placed(truth, nw, s.affine);
        const double before = interior_rms(acquired, want), after = interior_rms(*corrected, want);
        EXPECT_GT(before, 20.0) << "the eddy fields move the signal";
        EXPECT_LT(after, 0.05 * before) << "before " << before << ", after " << after;
    }
}

TEST(StudyAcquisitionTest, DistortReadsTheSidecarAndFieldUnitsAsCorrectDoes) {
    fmtest::TempDir dir;
    std::vector<double> truth(voxels), hz(voxels);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                truth[i] = object(x, y, z);
                // The field runs from about -20 to 40 Hz, which over a 0.05 s readout is a shift
                // of about -1 to 2 voxels. That keeps it well inside the 5 lines interior_rms
                // drops at each end.
                hz[i] = 30 * std::sin(0.11 * y + 0.07 * x) + 10;
            }
    const Matrix4 affine = affine_of(-2, 2, 0);
    ASSERT_TRUE(write_image("truth.nii", placed(truth, 1, affine)).ok());
    ASSERT_TRUE(write_image("hz.nii", placed(hz, 1, affine)).ok());
    fmtest::write_text("truth.json", R"({"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.05})");
    fmtest::write_text("hz.json", R"({"Units": "Hz"})");

    DistortRequest distort;
    distort.input_path = "truth.nii";
    distort.b0_path = "hz.nii";
    // With no time given here or in the correct request below, the 0.05 s has to come from
    // truth.json.
    distort.acquisition_time_given = false;
    fmtest::FakeDialogs distort_dialogs({std::string("distorted.nii")});
    CapturingReporter reporter;
    ASSERT_EQ(run_distort_command(distort, {distort_dialogs, reporter, no_diagnostics()}).status,
              CommandStatus::written)
        << reporter.text();
    EXPECT_TRUE(reporter.contains("Readout time 0.05 s from truth.json")) << reporter.text();
    EXPECT_TRUE(reporter.contains("in Hz: converted to tesla")) << reporter.text();

    const Image want = placed(truth, 1, affine);
    auto distorted = read_image("distorted.nii");
    ASSERT_TRUE(distorted.ok());
    struct Case {
        const char* what;
        const char* pe;  // "" for the sidecar's j-
        bool close;
    };
    // The second case guards the first. If both commands ignored the sidecar and used j, the first
    // would still pass, but the second would then come out close as well and fail its check.
    for (const Case c :
         {Case{"the sidecar's j-, as distort took it", "", true}, Case{"j, the other way", "j", false}}) {
        SCOPED_TRACE(c.what);
        CorrectRequest request;
        request.dti_path = "distorted.nii";
        request.json_path = "truth.json";
        request.b0_path = "hz.nii";
        request.acquisition_time_given = false;
        request.pe_direction = c.pe;
        // An empty `pe` is falsy at its first character and gives corrected_sidecar.nii; the other
        // case writes corrected_j.nii, so neither run reads back the other's output.
        const std::string out = std::string("corrected_") + (*c.pe ? c.pe : "sidecar") + ".nii";
        fmtest::FakeDialogs dialogs({out});
        CapturingReporter correct_reporter;
        ASSERT_EQ(run_correct_command(request, {dialogs, correct_reporter, no_diagnostics()}).status,
                  CommandStatus::written)
            << correct_reporter.text();
        auto corrected = read_image(out);
        ASSERT_TRUE(corrected.ok());
        const double before = interior_rms(*distorted, want), after = interior_rms(*corrected, want);
        EXPECT_GT(before, 20.0);
        if (c.close)
            EXPECT_LT(after, 0.1 * before) << "before " << before << ", after " << after;
        else
            EXPECT_GT(after, before) << "correcting the wrong way doubles the error";
    }
}

}  // namespace

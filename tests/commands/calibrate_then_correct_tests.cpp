// A table made by the Calibrate command undoes, through the Correct command, the
// distortion that the same planes put into a DTI series.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "commands/calibrate_command.h"
#include "commands/correct_command.h"
#include "core/constants.h"
#include "support/calib_fixtures.h"
#include "support/test_support.h"

using namespace fieldmend;

namespace {

// Undistorted image of volume v at (x, y): cubic along y, so the 8-point resampling
// reproduces it exactly wherever the distortion maps rows affinely.
double image(int v, int x, double y) {
    return (1 + 0.01 * x) * (v + 1) * (1 + 0.02 * y + 0.001 * y * y - 1e-5 * y * y * y);
}

}  // namespace

TEST(CalibrateThenCorrectTest, TableUndoesThePlanesItWasMadeFrom) {
    fmtest::TempDir dir;
    const int nx = 32, ny = 32, nz = 2, directions = 3;
    const double tacq_ms = 44;
    auto ph = fmtest::plane_phantom(nx, ny, nz, directions);
    fmtest::write_analyze_pair("calib", {nx, ny, nz, directions + 1}, ph.series.voxels);

    fmtest::FakeDialogs calibrate_dialogs({"planes"});
    CapturingReporter reporter;
    const CommandContext calibrate_context{calibrate_dialogs, reporter, no_diagnostics()};
    ASSERT_EQ(run_calibrate_command({"calib.hdr", "", 4}, calibrate_context).status, CommandStatus::written)
        << reporter.text();

    // B0 map: a plane of its own. Volume v is displaced by B0 plus direction v's plane,
    // which maps row j of a column to (1 + a) j + beta: the distorted column at u is
    // the true one at (u - beta) / (1 + a).
    const double K = gyromagnetic_hz_per_tesla * tacq_ms * 1e-3;
    const int cx = nx / 2, cy = ny / 2;
    const auto b0 = [&](int x, int y) { return 3e-7 + 2e-9 * (x - cx) - 1e-9 * (y - cy); };
    const std::size_t V = static_cast<std::size_t>(nx) * ny * nz;
    std::vector<double> b0_map(V), dti(V * (directions + 1));
    std::vector<double> a(static_cast<std::size_t>(directions + 1) * nz), beta(a.size() * nx);
    for (int v = 0; v <= directions; ++v)
        for (int z = 0; z < nz; ++z) {
            const double* plane = v ? &ph.planes[4 * ((v - 1) * nz + z)] : nullptr;  // (sx, c, sy, c)
            const auto field = [&](int x, int y) {
                return b0(x, y) + (plane ? plane[0] * (x - cx) + plane[2] * (y - cy) + plane[1] : 0.0);
            };
            for (int x = 0; x < nx; ++x) {
                const double slope = K * (field(x, 1) - field(x, 0));
                const double offset = K * field(x, 0);
                for (int y = 0; y < ny; ++y) {
                    const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                    if (v == 0) b0_map[i] = b0(x, y);
                    dti[v * V + i] = image(v, x, (y - offset) / (1 + slope));
                }
            }
        }
    fmtest::write_analyze_pair("dti", {nx, ny, nz, directions + 1}, dti);
    fmtest::write_analyze_pair("b0", {nx, ny, nz}, b0_map);

    CorrectRequest request;
    request.dti_path = "dti.hdr";
    request.b0_path = "b0.hdr";
    request.use_calibration = true;
    request.calibration_path = "planes.calb";
    request.acquisition_time_ms = tacq_ms;
    fmtest::FakeDialogs correct_dialogs({"corrected"});
    const CorrectResult corrected = run_correct_command(request, {correct_dialogs, reporter, no_diagnostics()});
    ASSERT_EQ(corrected.status, CommandStatus::written) << reporter.text();

    const std::vector<double> result = fmtest::read_doubles("corrected.img");
    ASSERT_EQ(result.size(), dti.size());
    double worst = 0, moved = 0;
    int past_the_ends = 0;
    for (int v = 0; v <= directions; ++v)
        for (int z = 0; z < nz; ++z)
            for (int y = 1; y < ny - 1; ++y)  // the edge rows and columns keep their values
                for (int x = 1; x < nx - 1; ++x) {
                    const std::size_t i = v * V + (static_cast<std::size_t>(z) * ny + y) * nx + x;
                    // Where the field points past the column, the correction takes the end row.
                    const double* plane = v ? &ph.planes[4 * ((v - 1) * nz + z)] : nullptr;
                    const double field =
                        b0(x, y) + (plane ? plane[0] * (x - cx) + plane[2] * (y - cy) + plane[1] : 0.0);
                    const double p = y + K * field;
                    if (p < 0 || p > ny - 1) {
                        const int end = p < 0 ? 0 : ny - 1;
                        ASSERT_EQ(result[i], dti[v * V + (static_cast<std::size_t>(z) * ny + end) * nx + x]);
                        ++past_the_ends;
                        continue;
                    }
                    worst = std::max(worst, std::fabs(result[i] - image(v, x, y)) / std::fabs(image(v, x, y)));
                    moved = std::max(moved, std::fabs(dti[i] - image(v, x, y)) / std::fabs(image(v, x, y)));
                }
    // The ".calb" file keeps six digits of each plane: about 1e-6 voxel of displacement error.
    EXPECT_LT(worst, 1e-6) << "distortion before correction: " << moved;
    EXPECT_GT(moved, 1e-2);
    EXPECT_LT(past_the_ends, (directions + 1) * nz * (nx - 2) * (ny - 2) / 4);
}

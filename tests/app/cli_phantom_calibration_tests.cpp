// The demo phantom's two calibration routes: `calibrate` on its field maps and `ge` on
// its P-file each give back the eddy-current planes that made the data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "formats/calibration_files.h"
#include "formats/image_io.h"
#include "report/volume_compare.h"
#include "sim/phantom.h"
#include "support/ge_fixtures.h"
#include "support/test_support.h"

using namespace fieldmend;

using fmtest::run_cli;

namespace {

CalibrationTable read_table(const std::string& path, int count) {
    int read = 0;
    const CalibrationTable table = read_calibration_table(path, count, &read).value();
    EXPECT_EQ(read, count) << path;
    return table;
}

// A ".calb" keeps six significant digits: a value and its reading differ by at most
// half a unit of the sixth digit, 5e-6 of the value.
constexpr double text_rounding = 5e-6;

}  // namespace

TEST(PhantomCalibrationTest, FieldMapTableAndGeTableGiveBackThePlanes) {
    fmtest::TempDir dir;
    PhantomOptions options;  // the demo's sizes and seed
    const auto phantom = make_phantom(options);
    ASSERT_TRUE(phantom);
    const int nx = phantom->nx, nz = phantom->nz, directions = phantom->nw - 1;
    const std::string work = dir.path().string();

    ASSERT_EQ(run_cli({"phantom", "--output", "demo"}, work).exit_code, 0);
    const auto calibrate =
        run_cli({"calibrate", "--fieldmaps", "demo/fieldmaps.hdr", "--output", "fieldmaps.calb"}, work);
    ASSERT_EQ(calibrate.exit_code, 0) << calibrate.out << calibrate.err;
    const auto ge = run_cli({"ge", "--pfile", "demo/calibration.p", "--output", "ge.calb"}, work);
    ASSERT_EQ(ge.exit_code, 0) << ge.out << ge.err;

    // From the field maps: each direction's map minus the B0 map is exactly its plane, so
    // the line fits along the centre row and column reproduce it; only the file's six
    // digits remain.
    const auto table = read_table(dir.file("fieldmaps.calb"), 4 * directions * nz);
    ASSERT_EQ(phantom->table.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_NEAR(table[i], phantom->table[i], text_rounding * std::abs(phantom->table[i]) + 1e-22) << "value " << i;

    // From the P-file: the 16-bit samples limit the fields to the accuracy worked out with
    // the GE fixtures (about five standard deviations of the quantisation noise; our object
    // is a little larger, which only helps), plus the file's six digits.
    const auto ge_table = read_table(dir.file("ge.calb"), 4 * directions);
    for (int k = 0; k < directions; ++k) {
        const PlaneCoefficients& p = phantom->pfile.eddy_planes[static_cast<std::size_t>(k)];
        const double* row = &ge_table[static_cast<std::size_t>(4 * k)];
        const double expected[4] = {p.slope_x, p.value, p.slope_y, p.value};
        for (int c = 0; c < 4; ++c) {
            const double tolerance = (c % 2 == 0 ? fmtest::ge_slope_tolerance : fmtest::ge_value_tolerance) +
                                     text_rounding * std::abs(expected[c]);
            EXPECT_NEAR(row[c], expected[c], tolerance) << "direction " << k + 1 << ", column " << c;
        }
        // The two routes describe one field: the P-file's 64 x 64 grid covers the same field
        // of view as the series' middle slice, so its slopes per voxel are nx/64 times larger.
        const double* fm = &table[static_cast<std::size_t>(4 * (k * nz + nz / 2))];
        const double grid = static_cast<double>(nx) / PhantomPfileFields::size;
        EXPECT_NEAR(row[0], fm[0] * grid, 2 * fmtest::ge_slope_tolerance) << "direction " << k + 1;
        EXPECT_NEAR(row[1], fm[1], 2 * fmtest::ge_value_tolerance) << "direction " << k + 1;
    }
}

TEST(PhantomCalibrationTest, EcifMapFromTheFieldMapsIsThePhantomsCoefficients) {
    fmtest::TempDir dir;
    PhantomOptions options;
    options.nx = 48;
    options.ny = 40;
    options.nz = 3;
    const auto ph = make_phantom(options);
    ASSERT_TRUE(ph);
    const std::string work = dir.path().string();
    ASSERT_EQ(run_cli({"phantom", "--output", "demo", "--nx", "48", "--ny", "40", "--nz", "3"}, work).exit_code, 0);
    const auto run = run_cli({"calibrate", "--fieldmaps", "demo/fieldmaps.hdr", "--scheme", "demo/scheme.txt",
                              "--amplitude", "4", "--output", "ecif.hdr"},
                             work);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto map = read_image(dir.file("ecif.hdr"));
    ASSERT_TRUE(map.ok());
    ASSERT_EQ(map->grid.size, (std::array<int, 4>{48, 40, 3, 4}));
    // Six directions fit four coefficients that describe the fields exactly: what is left
    // is the solver's rounding, far below the fields' 1e-7 T.
    const std::size_t nv = 48 * 40 * 3;
    double largest = 0, worst = 0;
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 48; ++x) {
                const std::size_t i = (static_cast<std::size_t>(z) * 40 + y) * 48 + x;
                for (std::size_t c = 0; c < 4; ++c) {
                    const double expected =
                        ph->support[i] == 1.0 ? ph->ecif[static_cast<std::size_t>(z)].c[c].at(x, y, 48, 40) : 0.0;
                    largest = std::max(largest, std::abs(expected));
                    worst = std::max(worst, std::abs(map->voxels[c * nv + i] - expected));
                }
            }
    EXPECT_GT(largest, 1e-8);
    EXPECT_LT(worst, 1e-6 * largest);
}

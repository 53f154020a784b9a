// The corrections of a whole series. Columns that are linear in y are reproduced exactly by
// the resampling, so the corrected value at row j is j + L*field: the field each volume was
// corrected for can be read back voxel by voxel and compared with the hand-computed one.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "correct/correction.h"
#include "correct/resample.h"
#include "support/test_support.h"

namespace {

constexpr int nx = 5, ny = 12, nz = 2;
constexpr std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;

std::size_t at(int x, int y, int z) { return (static_cast<std::size_t>(z) * ny + y) * nx + x; }

AcquisitionParams params_for(int nw, double tacq_ms) {
    AcquisitionParams p;
    p.nx = nx, p.ny = ny, p.nz = nz, p.w = static_cast<std::int16_t>(nw), p.tacq_ms = tacq_ms;
    return p;
}

// Every column of every volume is y itself.
Volume ramp_series(int nw) {
    Volume s(voxels * static_cast<std::size_t>(nw));
    for (int v = 0; v < nw; ++v)
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) s[v * voxels + at(x, y, z)] = y;
    return s;
}

// A B0 map shifting by fractions of a row to a couple of rows at 10 ms.
Volume smooth_b0() {
    Volume b0(voxels);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) b0[at(x, y, z)] = 1e-6 * (0.5 + 0.3 * x - 0.1 * y + 0.4 * z);
    return b0;
}

// Checks that volume v of the corrected ramp series was moved by L * field(x, y, z) rows.
void expect_displacement(const Volume& corrected, int v, double tacq_s,
                         const std::function<double(int, int, int)>& field) {
    const double L = tacq_s * gyromagnetic_hz_per_tesla;
    for (int z = 0; z < nz; ++z)
        for (int y = 1; y <= ny - 2; ++y)
            for (int x = 1; x <= nx - 2; ++x)
                ASSERT_NEAR(corrected[v * voxels + at(x, y, z)] - y, L * field(x, y, z), 1e-9)
                    << "volume " << v << " voxel " << x << "," << y << "," << z;
}

bool correct_quietly(Volume& series, const Volume& b0, const CalibrationTable* table, AcquisitionParams p,
                     std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    const bool ok = dti_correction(series, b0, table, p);
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return ok;
}

}  // namespace

TEST(EcifPlaneFieldTest, PlanesAboutTheIntegerCentre) {
    // nx = 5, ny = 4: centre column 2, centre row 2. Slice 1 has only its centre values.
    const double rows[] = {1.0, 2.0, 10.0, 4.0, 0.0, 6.0, 0.0, 0.0};
    std::vector<double> out(5 * 4 * 2);
    ecif_plane_field(out.data(), rows, 5, 4, 2);
    auto f = [&](int x, int y, int z) { return out[(static_cast<std::size_t>(z) * 4 + y) * 5 + x]; };
    EXPECT_EQ(f(2, 2, 0), 3.0);                   // (2 + 4) / 2
    EXPECT_EQ(f(0, 0, 0), -2.0 - 20.0 + 3.0);     // x - 2 = -2, y - 2 = -2
    EXPECT_EQ(f(4, 3, 0), 2.0 + 10.0 + 3.0);
    EXPECT_EQ(f(0, 3, 1), 3.0);                   // (0, 6, 0, 0) adds 6/2 everywhere
    EXPECT_EQ(f(4, 0, 1), 3.0);
    // nx = 64 and nx = 65 share the centre column 32.
    const double slope_x[] = {1.0, 0.0, 0.0, 0.0};
    for (int width : {64, 65}) {
        std::vector<double> line(static_cast<std::size_t>(width));
        ecif_plane_field(line.data(), slope_x, width, 1, 1);
        EXPECT_EQ(line[32], 0.0) << width;
        EXPECT_EQ(line[0], -32.0) << width;
    }
}

TEST(DtiCorrectionTest, TableBranchMovesEachVolumeByB0PlusItsPlane) {
    fmtest::TempDir dir;
    const int nw = 3;
    Volume series = ramp_series(nw);
    const Volume b0 = smooth_b0();
    // Rows (v-1)*nz + z: distinct slopes and centres per direction and slice.
    const CalibrationTable table = {
        1e-7, 2e-6, -5e-8, 0.0,     // v1 z0
        0.0, 1e-6, 0.0, 1e-6,       // v1 z1: uniform 1e-6
        -2e-7, 0.0, 1e-7, -1e-6,    // v2 z0
        0.0, -3e-6, 0.0, 0.0,       // v2 z1: uniform -1.5e-6
    };
    ASSERT_TRUE(correct_quietly(series, b0, &table, params_for(nw, 10)));
    const double tacq = 0.01;
    auto b0_at = [&](int x, int y, int z) { return b0[at(x, y, z)]; };
    expect_displacement(series, 0, tacq, b0_at);  // never an eddy field
    auto plane = [&](int v, int x, int y, int z) {
        const double* c = &table[4 * ((v - 1) * nz + z)];
        return c[0] * (x - 2) + c[2] * (y - 6) + (c[1] + c[3]) / 2;  // centre column 5/2 = 2, row 12/2 = 6
    };
    for (int v = 1; v < nw; ++v)
        expect_displacement(series, v, tacq, [&](int x, int y, int z) { return b0_at(x, y, z) + plane(v, x, y, z); });
}

TEST(DtiCorrectionTest, WithoutATableEveryVolumeGetsB0AndZeroRowsGiveTheSame) {
    fmtest::TempDir dir;
    const int nw = 3;
    const Volume b0 = smooth_b0();
    Volume plain = ramp_series(nw), zero_rows = ramp_series(nw);
    ASSERT_TRUE(correct_quietly(plain, b0, nullptr, params_for(nw, 10)));
    for (int v = 0; v < nw; ++v) expect_displacement(plain, v, 0.01, [&](int x, int y, int z) { return b0[at(x, y, z)]; });
    const CalibrationTable zeros(4 * (nw - 1) * nz, 0.0);
    ASSERT_TRUE(correct_quietly(zero_rows, b0, &zeros, params_for(nw, 10)));
    EXPECT_EQ(zero_rows, plain);
}

TEST(DtiCorrectionTest, AcquisitionTimesTooShortFallBackTo44864Microseconds) {
    fmtest::TempDir dir;
    const Volume b0 = smooth_b0();
    for (double t : {0.001, 0.0005, 0.0, -3.0}) {
        Volume series = ramp_series(1);
        std::string out;
        ASSERT_TRUE(correct_quietly(series, b0, nullptr, params_for(1, t), &out));
        EXPECT_NE(out.find("Warning: Acq time is toooo short.\n"), std::string::npos) << t;
        expect_displacement(series, 0, 0.044864, [&](int x, int y, int z) { return b0[at(x, y, z)]; });
    }
    Volume series = ramp_series(1);
    std::string out;
    ASSERT_TRUE(correct_quietly(series, b0, nullptr, params_for(1, 0.0011), &out));
    EXPECT_EQ(out.find("Warning"), std::string::npos);
}

TEST(DtiCorrectionTest, DumpsItsInputsAndResultAndLogsTheTime) {
    fmtest::TempDir dir;
    const int nw = 2;
    const Volume original = ramp_series(nw), b0 = smooth_b0();
    Volume series = original;
    const CalibrationTable table(4 * (nw - 1) * nz, 1e-7);
    std::string out;
    ASSERT_TRUE(correct_quietly(series, b0, &table, params_for(nw, 44), &out));
    EXPECT_EQ(fmtest::read_doubles("dti_orig.dat"), original);
    EXPECT_EQ(fmtest::read_doubles("dB_base_in_dti_correction.dat"), b0);
    EXPECT_EQ(fmtest::read_doubles("dti_corrected.dat"), series);
    EXPECT_EQ(std::filesystem::file_size("dti_orig.dat"), voxels * nw * 8);
    EXPECT_EQ(std::filesystem::file_size("dB_base_in_dti_correction.dat"), voxels * 8);
    const std::string entry = "\n ------- start appending ------ \nP.Tacq=  4.4000e-02 =       0.0440 before 1/1000 \n \n";
    EXPECT_EQ(fmtest::read_text("log.txt"), entry);
    // Slices are announced once per volume.
    EXPECT_NE(out.find("  kk= 0 \n  kk= 1 \n  kk= 0 \n  kk= 1 \n"), std::string::npos) << out;
    // A second run appends a second entry.
    ASSERT_TRUE(correct_quietly(series, b0, &table, params_for(nw, 44)));
    EXPECT_EQ(fmtest::read_text("log.txt"), entry + entry);
}

TEST(DtiCorrectionTest, OneVolumeIsCorrectedWithoutConsultingTheTable) {
    fmtest::TempDir dir;
    Volume series = ramp_series(1);
    const Volume b0 = smooth_b0();
    const CalibrationTable empty;
    ASSERT_TRUE(correct_quietly(series, b0, &empty, params_for(1, 10)));
    expect_displacement(series, 0, 0.01, [&](int x, int y, int z) { return b0[at(x, y, z)]; });
    EXPECT_EQ(std::filesystem::file_size("dti_corrected.dat"), voxels * 8);
}

TEST(DtiCorrectionTest, RefusesArraysSmallerThanTheRecordSays) {
    fmtest::TempDir dir;
    const Volume b0 = smooth_b0();
    Volume series = ramp_series(2);
    const Volume original = series;
    const CalibrationTable short_table(4 * nz - 1, 0.0);
    const Volume short_b0(voxels - 1, 0.0);
    EXPECT_FALSE(correct_quietly(series, b0, &short_table, params_for(2, 10)));
    EXPECT_FALSE(correct_quietly(series, short_b0, nullptr, params_for(2, 10)));
    EXPECT_FALSE(correct_quietly(series, b0, nullptr, params_for(3, 10)));
    EXPECT_EQ(series, original);
    EXPECT_FALSE(std::filesystem::exists("dti_orig.dat"));
}

TEST(DtiCorrectionEcifTest, MovesEachVolumeByB0PlusTheSchemeWeightedMap) {
    fmtest::TempDir dir;
    const int nw = 4;
    Volume series = ramp_series(nw);
    const Volume b0 = smooth_b0();
    // M0 varies along x, M1 along y, M2 by slice, M3 is a constant.
    Volume ecif(4 * voxels);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                ecif[0 * voxels + at(x, y, z)] = 1e-7 * x;
                ecif[1 * voxels + at(x, y, z)] = -5e-8 * y;
                ecif[2 * voxels + at(x, y, z)] = 2e-7 * (z + 1);
                ecif[3 * voxels + at(x, y, z)] = 3e-7;
            }
    GradientScheme scheme;
    scheme.rows[0] = {4, 0, 0};
    scheme.rows[1] = {0, 2, 0};
    scheme.rows[2] = {1, -1, 3};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(dti_correction_ecif(series, b0, ecif, scheme, params_for(nw, 10)));
    testing::internal::GetCapturedStdout();
    auto b0_at = [&](int x, int y, int z) { return b0[at(x, y, z)]; };
    expect_displacement(series, 0, 0.01, b0_at);
    for (int v = 1; v < nw; ++v) {
        const auto& g = scheme.rows[static_cast<std::size_t>(v - 1)];
        expect_displacement(series, v, 0.01, [&](int x, int y, int z) {
            return b0_at(x, y, z) + g[0] * 1e-7 * x + g[1] * -5e-8 * y + g[2] * 2e-7 * (z + 1) + 3e-7;
        });
    }
    // No dumps and no log line.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DtiCorrectionEcifTest, ZeroMapMatchesTheB0OnlyCorrection) {
    fmtest::TempDir dir;
    const int nw = 3;
    const Volume b0 = smooth_b0();
    Volume with_map = ramp_series(nw), b0_only = ramp_series(nw);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(dti_correction_ecif(with_map, b0, Volume(4 * voxels, 0.0), GradientScheme{}, params_for(nw, 0.0005)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Warning: Acq time is toooo short.\n"), std::string::npos);
    ASSERT_TRUE(correct_quietly(b0_only, b0, nullptr, params_for(nw, 44.864)));
    EXPECT_EQ(with_map, b0_only);
}

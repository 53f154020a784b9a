// The corrections of a whole series. Lines that are linear along the phase-encode axis are
// reproduced exactly by the resampling, so the corrected value at sample j is j + L*field:
// the field each volume was corrected for can be read back voxel by voxel and compared with
// the hand-computed one. A smooth phantom distorted by an independent forward model along x
// is corrected back; the reports and the diagnostics are checked through recording sinks.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/parallel.h"
#include "correct/correction.h"
#include "correct/resample.h"
#include "support/test_support.h"
#include "support/whole_series.h"

namespace fieldmend {
namespace {

constexpr int nx = 5, ny = 12, nz = 2;
constexpr std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;

std::size_t at(int x, int y, int z) { return (static_cast<std::size_t>(z) * ny + y) * nx + x; }

// Keeps every diagnostic it is handed.
class RecordingDiagnostics : public Diagnostics {
public:
    struct Dump {
        std::string name;
        std::vector<double> values;
        std::vector<int> sizes;
    };
    std::vector<Dump> dumps;
    std::vector<std::string> tables;
    std::vector<std::string> lines;

    void doubles(const std::string& name, const double* data, const std::vector<int>& sizes) override {
        std::size_t n = 1;
        for (int s : sizes) n *= static_cast<std::size_t>(s);
        dumps.push_back({name, std::vector<double>(data, data + n), sizes});
    }
    void matrix_text(const std::string& name, const double*, const std::vector<int>&, bool) override {
        tables.push_back(name);
    }
    void log(const std::string& line) override { lines.push_back(line); }
    bool empty() const { return dumps.empty() && tables.empty() && lines.empty(); }
};

PhaseEncoding along(int axis, int sign, double readout_s) {
    PhaseEncoding pe;
    pe.axis = axis;
    pe.sign = sign;
    pe.readout_time_s = readout_s;
    return pe;
}

PhaseEncoding along_y(double readout_s) { return along(1, 1, readout_s); }

Image image_of(int x, int y, int z, int w, std::vector<double> values) {
    Image image;
    image.grid = make_grid(x, y, z, w);
    image.voxels = std::move(values);
    return image;
}

// Every column of every volume is y itself.
Image ramp_series(int nw) {
    std::vector<double> s(voxels * static_cast<std::size_t>(nw));
    for (int v = 0; v < nw; ++v)
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) s[v * voxels + at(x, y, z)] = y;
    return image_of(nx, ny, nz, nw, std::move(s));
}

// A B0 map shifting by fractions of a row to a couple of rows at 10 ms.
Image smooth_b0() {
    std::vector<double> b0(voxels);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) b0[at(x, y, z)] = 1e-6 * (0.5 + 0.3 * x - 0.1 * y + 0.4 * z);
    return image_of(nx, ny, nz, 1, std::move(b0));
}

// A position along a line of n samples, taken onto the line: past the ends the end samples.
double onto_line(double p, int n) { return std::min(std::max(p, 0.0), n - 1.0); }

// Checks that volume v of the corrected ramp series was moved by L * field(x, y, z) rows
// (to the first or last row where that points past the column).
void expect_displacement(const Image& corrected, int v, double tacq_s,
                         const std::function<double(int, int, int)>& field) {
    const double L = tacq_s * gyromagnetic_hz_per_tesla;
    for (int z = 0; z < nz; ++z)
        for (int y = 1; y <= ny - 2; ++y)
            for (int x = 1; x <= nx - 2; ++x)
                ASSERT_NEAR(corrected.voxels[v * voxels + at(x, y, z)] - y, onto_line(y + L * field(x, y, z), ny) - y,
                            1e-9)
                    << "volume " << v << " voxel " << x << "," << y << "," << z;
}

Status correct(Image& series, const Image& b0, const CalibrationTable* table, double tacq_s) {
    return dti_correction(series, b0, table, along_y(tacq_s), null_reporter(), no_diagnostics());
}

// The per-slice lines a run of nw volumes of nslices slices reports: every slice of every volume.
std::vector<std::string> slice_lines(int nw, int nslices) {
    std::vector<std::string> lines;
    for (int v = 0; v < nw; ++v)
        for (int k = 0; k < nslices; ++k) lines.push_back(format("  kk= %d ", k));
    return lines;
}

std::vector<std::string> texts(const CapturingReporter& reporter, ReportLevel level) {
    std::vector<std::string> out;
    for (const auto& e : reporter.entries)
        if (e.level == level) out.push_back(e.text);
    return out;
}

}  // namespace

TEST(EcifPlaneFieldTest, PlanesAboutTheIntegerCentre) {
    // nx = 5, ny = 4: centre column 2, centre row 2. Slice 1 has only its centre values.
    const double rows[] = {1.0, 2.0, 10.0, 4.0, 0.0, 6.0, 0.0, 0.0};
    std::vector<double> out(5 * 4 * 2);
    ecif_plane_field(out.data(), rows, 5, 4, 2);
    auto f = [&](int x, int y, int z) { return out[(static_cast<std::size_t>(z) * 4 + y) * 5 + x]; };
    EXPECT_EQ(f(2, 2, 0), 3.0);                // (2 + 4) / 2
    EXPECT_EQ(f(0, 0, 0), -2.0 - 20.0 + 3.0);  // x - 2 = -2, y - 2 = -2
    EXPECT_EQ(f(4, 3, 0), 2.0 + 10.0 + 3.0);
    EXPECT_EQ(f(0, 3, 1), 3.0);  // (0, 6, 0, 0) adds 6/2 everywhere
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
    const int nw = 3;
    Image series = ramp_series(nw);
    const Image b0 = smooth_b0();
    // Rows (v-1)*nz + z: distinct slopes and centres per direction and slice.
    const CalibrationTable table = {
        1e-7,  2e-6,  -5e-8, 0.0,    // v1 z0
        0.0,   1e-6,  0.0,   1e-6,   // v1 z1: uniform 1e-6
        -2e-7, 0.0,   1e-7,  -1e-6,  // v2 z0
        0.0,   -3e-6, 0.0,   0.0,    // v2 z1: uniform -1.5e-6
    };
    ASSERT_TRUE(correct(series, b0, &table, 0.01).ok());
    const double tacq = 0.01;
    auto b0_at = [&](int x, int y, int z) { return b0.voxels[at(x, y, z)]; };
    expect_displacement(series, 0, tacq, b0_at);  // never an eddy field
    auto plane = [&](int v, int x, int y, int z) {
        const double* c = &table[4 * ((v - 1) * nz + z)];
        return c[0] * (x - 2) + c[2] * (y - 6) + (c[1] + c[3]) / 2;  // centre column 5/2 = 2, row 12/2 = 6
    };
    for (int v = 1; v < nw; ++v)
        expect_displacement(series, v, tacq, [&](int x, int y, int z) { return b0_at(x, y, z) + plane(v, x, y, z); });
}

TEST(DtiCorrectionTest, WithoutATableEveryVolumeGetsB0AndZeroRowsGiveTheSame) {
    const int nw = 3;
    const Image b0 = smooth_b0();
    Image plain = ramp_series(nw), zero_rows = ramp_series(nw);
    ASSERT_TRUE(correct(plain, b0, nullptr, 0.01).ok());
    for (int v = 0; v < nw; ++v)
        expect_displacement(plain, v, 0.01, [&](int x, int y, int z) { return b0.voxels[at(x, y, z)]; });
    const CalibrationTable zeros(4 * (nw - 1) * nz, 0.0);
    ASSERT_TRUE(correct(zero_rows, b0, &zeros, 0.01).ok());
    EXPECT_EQ(zero_rows.voxels, plain.voxels);
}

TEST(DtiCorrectionTest, DumpsItsInputsAndResultAndLogsTheTime) {
    fmtest::TempDir dir;
    const int nw = 2;
    const Image original = ramp_series(nw), b0 = smooth_b0();
    Image series = original;
    const CalibrationTable table(4 * (nw - 1) * nz, 1e-7);
    RecordingDiagnostics diag;
    CapturingReporter reporter;
    ASSERT_TRUE(dti_correction(series, b0, &table, along_y(0.044), reporter, diag).ok());
    ASSERT_EQ(diag.dumps.size(), 3u);
    EXPECT_EQ(diag.dumps[0].name, "dti_orig.dat");
    EXPECT_EQ(diag.dumps[0].values, original.voxels);
    EXPECT_EQ(diag.dumps[0].sizes, (std::vector<int>{nx, ny, nz, nw}));
    EXPECT_EQ(diag.dumps[1].name, "dB_base_in_dti_correction.dat");
    EXPECT_EQ(diag.dumps[1].values, b0.voxels);
    EXPECT_EQ(diag.dumps[1].sizes, (std::vector<int>{nx, ny, nz}));
    EXPECT_EQ(diag.dumps[2].name, "dti_corrected.dat");
    EXPECT_EQ(diag.dumps[2].values, series.voxels);
    EXPECT_EQ(diag.dumps[2].sizes, (std::vector<int>{nx, ny, nz, nw}));
    EXPECT_NE(series.voxels, original.voxels);
    // The log line carries its own line end, as the log has always shown it.
    const std::string line = "P.Tacq=  4.4000e-02 =       0.0440 before 1/1000 \n";
    EXPECT_EQ(diag.lines, std::vector<std::string>{line});
    EXPECT_TRUE(diag.tables.empty());
    // Slices are announced once per volume.
    EXPECT_EQ(texts(reporter, ReportLevel::detail), slice_lines(nw, nz));
    // A second run logs a second line.
    ASSERT_TRUE(dti_correction(series, b0, &table, along_y(0.044), reporter, diag).ok());
    EXPECT_EQ(diag.lines, (std::vector<std::string>{line, line}));
    // Everything went to the sinks: no file of its own.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DtiCorrectionTest, OneVolumeIsCorrectedWithoutConsultingTheTable) {
    Image series = ramp_series(1);
    const Image b0 = smooth_b0();
    const CalibrationTable empty;
    RecordingDiagnostics diag;
    ASSERT_TRUE(dti_correction(series, b0, &empty, along_y(0.01), null_reporter(), diag).ok());
    expect_displacement(series, 0, 0.01, [&](int x, int y, int z) { return b0.voxels[at(x, y, z)]; });
    ASSERT_EQ(diag.dumps.size(), 3u);
    EXPECT_EQ(diag.dumps[2].values.size(), voxels);
    EXPECT_EQ(diag.dumps[2].sizes, (std::vector<int>{nx, ny, nz, 1}));
}

// Every volume reports its slices and its step, narrow volumes (nothing to resample) included,
// in both corrections.
TEST(DtiCorrectionTest, ReportsEverySliceOfEveryVolumeAndTheProgress) {
    struct Case {
        int x, y, z, w;
    };
    for (const Case& c : {Case{5, 12, 2, 3}, Case{2, 10, 3, 1}, Case{10, 2, 2, 2}, Case{4, 4, 1, 4}}) {
        SCOPED_TRACE(format("%d x %d x %d x %d", c.x, c.y, c.z, c.w));
        const std::size_t n = static_cast<std::size_t>(c.x) * c.y * c.z;
        const Image b0 = image_of(c.x, c.y, c.z, 1, std::vector<double>(n, 1e-7));
        const Image ecif = image_of(c.x, c.y, c.z, 4, std::vector<double>(4 * n, 1e-8));
        const GradientTable gradients(static_cast<std::size_t>(c.w));
        for (bool with_map : {false, true}) {
            Image series = image_of(c.x, c.y, c.z, c.w, std::vector<double>(n * c.w, 1.0));
            CapturingReporter reporter;
            const Status status = with_map
                                      ? dti_correction_ecif(series, b0, ecif, gradients, along_y(0.01), reporter)
                                      : dti_correction(series, b0, nullptr, along_y(0.01), reporter, no_diagnostics());
            ASSERT_TRUE(status.ok()) << status.error().message;
            EXPECT_EQ(texts(reporter, ReportLevel::detail), slice_lines(c.w, c.z));
            EXPECT_EQ(reporter.entries.size(), static_cast<std::size_t>(c.w * c.z));
            ASSERT_EQ(reporter.steps.size(), static_cast<std::size_t>(c.w));
            for (int v = 0; v < c.w; ++v) {
                EXPECT_EQ(reporter.steps[v].step, format("Correcting volume %d of %d", v + 1, c.w));
                EXPECT_EQ(reporter.steps[v].done, v + 1);
                EXPECT_EQ(reporter.steps[v].total, c.w);
            }
        }
    }
}

// Refusals say why, leave the series as it was and hand nothing to the sinks.
TEST(DtiCorrectionTest, RefusesArraysSmallerThanTheGridSays) {
    struct Case {
        std::string name;
        int volumes;  // of the ramp series handed to run
        std::function<Status(Image&, Reporter&, Diagnostics&)> run;
        std::string message;
    };
    const Image b0 = smooth_b0();
    const Image short_b0 = image_of(nx, ny, nz, 1, std::vector<double>(voxels - 1, 0.0));
    const CalibrationTable short_table(4 * nz - 1, 0.0);
    const Image map = image_of(nx, ny, nz, 4, std::vector<double>(4 * voxels, 0.0));
    const Image short_map = image_of(nx, ny, nz, 4, std::vector<double>(4 * voxels - 1, 0.0));
    const GradientTable two(2), three(3);
    const PhaseEncoding pe = along_y(0.01);
    const std::vector<Case> cases = {
        {"short table", 2,
         [&](Image& s, Reporter& r, Diagnostics& d) { return dti_correction(s, b0, &short_table, pe, r, d); },
         "ERROR: dti_correction: the calibration table holds 7 values; 8 are needed."},
        {"short B0 map", 2,
         [&](Image& s, Reporter& r, Diagnostics& d) { return dti_correction(s, short_b0, nullptr, pe, r, d); },
         "ERROR: dti_correction: the series holds 240 values and the B0 map 119; 5 x 12 x 2 x 2 needs 240 and 120."},
        {"grid of more volumes", 2,
         [&](Image& s, Reporter& r, Diagnostics& d) {
             s.grid.size[3] = 3;
             return dti_correction(s, b0, nullptr, pe, r, d);
         },
         "ERROR: dti_correction: the series holds 240 values and the B0 map 120; 5 x 12 x 2 x 3 needs 360 and 120."},
        {"no slices", 2,
         [&](Image& s, Reporter& r, Diagnostics& d) {
             s.grid.size[2] = 0;
             return dti_correction(s, b0, nullptr, pe, r, d);
         },
         "ERROR: dti_correction: dimensions 5 x 12 x 0 x 2 cannot be corrected."},
        {"ECIF, short B0 map", 2,
         [&](Image& s, Reporter& r, Diagnostics&) { return dti_correction_ecif(s, short_b0, map, two, pe, r); },
         "ERROR: dti_correction_ecif: the series holds 240 values and the B0 map 119; 5 x 12 x 2 x 2 needs 240 and "
         "120."},
        {"ECIF, no volumes", 2,
         [&](Image& s, Reporter& r, Diagnostics&) {
             s.grid.size[3] = 0;
             return dti_correction_ecif(s, b0, map, two, pe, r);
         },
         "ERROR: dti_correction_ecif: dimensions 5 x 12 x 2 x 0 cannot be corrected."},
        {"ECIF, too few gradients", 3,
         [&](Image& s, Reporter& r, Diagnostics&) { return dti_correction_ecif(s, b0, map, two, pe, r); },
         "ERROR: dti_correction_ecif: the gradient table holds 2 entries; the series has 3 volumes."},
        {"ECIF, short map", 2,
         [&](Image& s, Reporter& r, Diagnostics&) { return dti_correction_ecif(s, b0, short_map, three, pe, r); },
         "ERROR: dti_correction_ecif: the ECIF map holds 479 values; 480 are needed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image series = ramp_series(c.volumes);
        CapturingReporter reporter;
        RecordingDiagnostics diag;
        const Status status = c.run(series, reporter, diag);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message, c.message);
        EXPECT_EQ(series.voxels, ramp_series(c.volumes).voxels);
        EXPECT_TRUE(reporter.entries.empty());
        EXPECT_TRUE(reporter.steps.empty());
        EXPECT_TRUE(diag.empty());
    }
    // A short map does not matter for a single volume: it is never read.
    Image one = ramp_series(1);
    EXPECT_TRUE(dti_correction_ecif(one, b0, short_map, GradientTable(1), pe, null_reporter()).ok());
}

TEST(DtiCorrectionEcifTest, MovesEachVolumeByB0PlusTheGradientWeightedMap) {
    fmtest::TempDir dir;
    const int nw = 4;
    Image series = ramp_series(nw);
    const Image b0 = smooth_b0();
    // M0 varies along x, M1 along y, M2 by slice, M3 is a constant.
    std::vector<double> m(4 * voxels);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                m[0 * voxels + at(x, y, z)] = 1e-7 * x;
                m[1 * voxels + at(x, y, z)] = -5e-8 * y;
                m[2 * voxels + at(x, y, z)] = 2e-7 * (z + 1);
                m[3 * voxels + at(x, y, z)] = 3e-7;
            }
    const Image ecif = image_of(nx, ny, nz, 4, m);
    // Entry 0 belongs to the volume without diffusion weighting: never used.
    GradientTable gradients(nw);
    gradients[0].direction = {100, 100, 100};
    gradients[1].direction = {4, 0, 0};
    gradients[2].direction = {0, 2, 0};
    gradients[3].direction = {1, -1, 3};
    ASSERT_TRUE(dti_correction_ecif(series, b0, ecif, gradients, along_y(0.01), null_reporter()).ok());
    auto b0_at = [&](int x, int y, int z) { return b0.voxels[at(x, y, z)]; };
    expect_displacement(series, 0, 0.01, b0_at);
    for (int v = 1; v < nw; ++v) {
        const auto& g = gradients[static_cast<std::size_t>(v)].direction;
        expect_displacement(series, v, 0.01, [&](int x, int y, int z) {
            return b0_at(x, y, z) + g[0] * 1e-7 * x + g[1] * -5e-8 * y + g[2] * 2e-7 * (z + 1) + 3e-7;
        });
    }
    // No dumps and no log line.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DtiCorrectionEcifTest, ZeroMapMatchesTheB0OnlyCorrection) {
    const int nw = 3;
    const Image b0 = smooth_b0();
    Image with_map = ramp_series(nw), b0_only = ramp_series(nw);
    CapturingReporter reporter;
    const double seconds = 44.864 / 1000.0;
    const Image zero_map = image_of(nx, ny, nz, 4, std::vector<double>(4 * voxels, 0.0));
    ASSERT_TRUE(dti_correction_ecif(with_map, b0, zero_map, GradientTable(nw), along_y(seconds), reporter).ok());
    ASSERT_TRUE(correct(b0_only, b0, nullptr, 44.864 / 1000.0).ok());
    EXPECT_EQ(with_map.voxels, b0_only.voxels);
}

// The corrections along every axis and with both signs: a series linear along the axis,
// corrected for B0 plus its planes, reads back sign * L * field along that axis (the end
// sample where that points past the line); the end
// samples of every line and the edge lines across keep their values.
struct AxisSign {
    int axis;
    int sign;
};

class DtiCorrectionAlongTest : public testing::TestWithParam<AxisSign> {};

TEST_P(DtiCorrectionAlongTest, MovesLinesAlongTheAxisBySignTimesTheField) {
    const AxisSign c = GetParam();
    const std::array<int, 3> shape{9, 10, 8};
    const int nw = 2;
    const std::size_t n = static_cast<std::size_t>(shape[0]) * shape[1] * shape[2];
    auto index = [&](int x, int y, int z) { return (static_cast<std::size_t>(z) * shape[1] + y) * shape[0] + x; };
    std::vector<double> s(n * nw), f(n);
    for (int z = 0; z < shape[2]; ++z)
        for (int y = 0; y < shape[1]; ++y)
            for (int x = 0; x < shape[0]; ++x) {
                const std::array<int, 3> p{x, y, z};
                for (int v = 0; v < nw; ++v) s[v * n + index(x, y, z)] = p[static_cast<std::size_t>(c.axis)];
                f[index(x, y, z)] = 1e-6 * (0.5 + 0.3 * x - 0.1 * y + 0.2 * z);
            }
    Image series = image_of(shape[0], shape[1], shape[2], nw, s);
    const Image b0 = image_of(shape[0], shape[1], shape[2], 1, f);
    std::vector<double> table(4 * static_cast<std::size_t>(shape[2]));
    for (int z = 0; z < shape[2]; ++z) {
        table[4 * z + 0] = 1e-7, table[4 * z + 1] = 2e-7 * z, table[4 * z + 2] = -5e-8, table[4 * z + 3] = 1e-7;
    }
    const double tacq = 0.01, L = tacq * gyromagnetic_hz_per_tesla;
    ASSERT_TRUE(
        dti_correction(series, b0, &table, along(c.axis, c.sign, tacq), null_reporter(), no_diagnostics()).ok());
    const int across = c.axis == 0 ? 1 : 0;
    int moved = 0;
    for (int v = 0; v < nw; ++v)
        for (int z = 0; z < shape[2]; ++z)
            for (int y = 0; y < shape[1]; ++y)
                for (int x = 0; x < shape[0]; ++x) {
                    const std::array<int, 3> p{x, y, z};
                    const int j = p[static_cast<std::size_t>(c.axis)], a = p[static_cast<std::size_t>(across)];
                    const double got = series.voxels[v * n + index(x, y, z)] - j;
                    if (j == 0 || j == shape[static_cast<std::size_t>(c.axis)] - 1 || a == 0 ||
                        a == shape[static_cast<std::size_t>(across)] - 1) {
                        ASSERT_EQ(got, 0.0) << v << ": " << x << "," << y << "," << z;
                        continue;
                    }
                    const double* row = &table[4 * z];
                    const double plane = v == 0 ? 0.0 : row[0] * (x - 4) + row[2] * (y - 5) + (row[1] + row[3]) / 2;
                    const double moved_to = onto_line(j + c.sign * L * (f[index(x, y, z)] + plane),
                                                      shape[static_cast<std::size_t>(c.axis)]);
                    ASSERT_NEAR(got, moved_to - j, 1e-9) << v << ": " << x << "," << y << "," << z;
                    ++moved;
                }
    EXPECT_GT(moved, 0);
}

INSTANTIATE_TEST_SUITE_P(AxesAndSigns, DtiCorrectionAlongTest,
                         testing::Values(AxisSign{0, 1}, AxisSign{0, -1}, AxisSign{1, 1}, AxisSign{1, -1},
                                         AxisSign{2, 1}, AxisSign{2, -1}),
                         [](const testing::TestParamInfo<AxisSign>& info) {
                             return std::string("xyz").substr(static_cast<std::size_t>(info.param.axis), 1) +
                                    (info.param.sign > 0 ? "_plus" : "_minus");
                         });

// A smooth object distorted along x with sign -1 by an independent forward model: the signal
// of true column u lands at u - L*field(u) (L*field being the shift in columns for sign +1),
// so the distorted image at column r is the object at the u that solves u - L*field(u) = r,
// found by bisection. Volume 1 also carries its table plane. Corrected along x with sign -1,
// the object comes back to within the accuracy of the 8-point window; the other sign or the
// other axis leaves it distorted.
TEST(DtiCorrectionTest, CorrectsAPhantomDistortedAlongXWithReversedSign) {
    const int sx = 64, sy = 6, sz = 3, nw = 2;
    const double tacq = 0.03, L = tacq * gyromagnetic_hz_per_tesla;
    const std::size_t n = static_cast<std::size_t>(sx) * sy * sz;
    auto index = [&](int x, int y, int z) { return (static_cast<std::size_t>(z) * sy + y) * sx + x; };
    // Table rows of volume 1, slice z: a slope along x, a small one along y, a centre value.
    std::vector<double> table(4 * static_cast<std::size_t>(sz));
    for (int z = 0; z < sz; ++z) {
        table[4 * z + 0] = 1e-8 * (1 + z);
        table[4 * z + 1] = 3e-7;
        table[4 * z + 2] = 2e-8;
        table[4 * z + 3] = 5e-7;
    }
    // The field in tesla at any column u: up to about two columns of shift, gentle slopes.
    auto field = [&](int v, double u, int y, int z) {
        double f = (1.6 * std::sin(0.15 * u + 0.5 * y + 0.3 * z) + 0.4) / L;
        if (v > 0) {
            const double* c = &table[4 * z];
            f += c[0] * (u - sx / 2) + c[2] * (y - sy / 2) + (c[3] + c[1]) * 0.5;
        }
        return f;
    };
    auto object = [](int v, double u, int y) {
        // A wave of 16 columns (2 pi / 16 a column) and a bump five columns wide.
        return 100.0 + 40.0 * std::sin(0.39269908169872414 * u + y + v) +
               25.0 * std::exp(-std::pow((u - 30.0) / 5.0, 2));
    };

    std::vector<double> truth(n * nw), distorted(n * nw), b0(n);
    for (int v = 0; v < nw; ++v)
        for (int z = 0; z < sz; ++z)
            for (int y = 0; y < sy; ++y)
                for (int x = 0; x < sx; ++x) {
                    if (v == 0) b0[index(x, y, z)] = field(0, x, y, z);
                    truth[v * n + index(x, y, z)] = object(v, x, y);
                    double lo = -20.0, hi = sx + 20.0;
                    for (int it = 0; it < 80; ++it) {
                        const double mid = 0.5 * (lo + hi);
                        (mid - L * field(v, mid, y, z) < x ? lo : hi) = mid;
                    }
                    distorted[v * n + index(x, y, z)] = object(v, 0.5 * (lo + hi), y);
                }
    const Image b0_image = image_of(sx, sy, sz, 1, b0);

    // Largest error over the samples whose window of eight columns lies inside the line.
    auto worst_inside = [&](const std::vector<double>& values) {
        double worst = 0;
        for (int v = 0; v < nw; ++v)
            for (int z = 0; z < sz; ++z)
                for (int y = 1; y < sy - 1; ++y)
                    for (int x = 7; x < sx - 7; ++x)
                        worst =
                            std::max(worst, std::fabs(values[v * n + index(x, y, z)] - truth[v * n + index(x, y, z)]));
        return worst;
    };
    auto corrected_with = [&](const PhaseEncoding& pe) {
        Image series = image_of(sx, sy, sz, nw, distorted);
        const Status status = dti_correction(series, b0_image, &table, pe, null_reporter(), no_diagnostics());
        EXPECT_TRUE(status.ok());
        return series.voxels;
    };

    const double before = worst_inside(distorted);
    const double after = worst_inside(corrected_with(along(0, -1, tacq)));
    EXPECT_GT(before, 20.0);  // the distortion is real
    // The window's own error on a wave of 16 columns seen through the distortion: a few thousandths.
    EXPECT_LT(after, 1e-2) << "worst before " << before << ", after " << after;
    EXPECT_GT(worst_inside(corrected_with(along(0, 1, tacq))), before);
    EXPECT_GT(worst_inside(corrected_with(along(1, -1, tacq))), 10.0);
}

// Slices go to different threads: the corrected series is the same to the bit for any count,
// along every axis and with modulation.
TEST(DtiCorrectionThreadsTest, TheSeriesDoesNotDependOnTheNumberOfThreads) {
    const int nx = 19, ny = 17, nz = 11, nw = 3;
    Image series;
    series.grid = make_grid(nx, ny, nz, nw);
    series.voxels.resize(series.grid.voxel_count());
    for (std::size_t i = 0; i < series.voxels.size(); ++i)
        series.voxels[i] = std::sin(0.37 * static_cast<double>(i)) * 100;
    Image b0;
    b0.grid = make_grid(nx, ny, nz);
    b0.voxels.resize(b0.grid.voxel_count());
    for (std::size_t i = 0; i < b0.voxels.size(); ++i) b0.voxels[i] = 2e-7 * std::cos(0.05 * static_cast<double>(i));
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<std::vector<double>> results;
        for (const int threads : {1, 4, 11}) {
            set_thread_count(threads);
            Image s = series;
            PhaseEncoding pe;
            pe.axis = axis;
            pe.sign = axis == 1 ? 1 : -1;
            pe.readout_time_s = 0.05;
            ASSERT_TRUE(
                dti_correction(s, b0, nullptr, pe, null_reporter(), no_diagnostics(), Modulation::jacobian).ok());
            results.push_back(s.voxels);
        }
        EXPECT_EQ(results[0], results[1]) << "axis " << axis;
        EXPECT_EQ(results[0], results[2]) << "axis " << axis;
    }
    set_thread_count(0);
}

}  // namespace fieldmend

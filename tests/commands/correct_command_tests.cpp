// The Correct command's flow with a fake front end: which correction each choice runs, the
// save dialog and the output pair, and the inputs it refuses before correcting anything.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands/correct_command.h"
#include "core/constants.h"
#include "formats/analyze.h"
#include "formats/dump.h"
#include "formats/image_io.h"
#include "support/test_support.h"
#include "support/whole_series.h"

namespace fs = std::filesystem;
using namespace fieldmend;

namespace {

constexpr int nx = 5, ny = 10, nz = 2, nw = 3;
constexpr std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;
constexpr double tacq_ms = 10;
const double rows_per_tesla = 0.01 * gyromagnetic_hz_per_tesla;

std::size_t at(int x, int y, int z) { return (static_cast<std::size_t>(z) * ny + y) * nx + x; }

// A series whose every column is y: the corrected value at row j is j + L*field.
std::vector<double> ramp_series(int volumes = nw) {
    std::vector<double> s(voxels * static_cast<std::size_t>(volumes));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<double>((i / nx) % ny);
    return s;
}

double b0_field(int x, int y, int z) { return 1e-6 * (0.5 + 0.2 * x - 0.05 * y + 0.3 * z); }

std::vector<double> b0_map() {
    std::vector<double> b0(voxels);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) b0[at(x, y, z)] = b0_field(x, y, z);
    return b0;
}

// The DTI series (shorts, as a scanner writes them) and the B0 map in the working folder.
void write_inputs() {
    fmtest::write_analyze_pair("dti", {nx, ny, nz, nw}, ramp_series(), 4, false, {2.0f, 2.5f, 3.0f});
    fmtest::write_analyze_pair("b0", {nx, ny, nz}, b0_map());
}

CorrectRequest request_for(bool use_calibration = false, const std::string& calibration = "",
                           const std::string& scheme = "") {
    CorrectRequest r;
    r.dti_path = "dti.hdr";
    r.b0_path = "b0.hdr";
    r.use_calibration = use_calibration;
    r.calibration_path = calibration;
    r.scheme_path = scheme;
    r.acquisition_time_ms = tacq_ms;
    return r;
}

CorrectResult run_quietly(const CorrectRequest& request, fmtest::FakeDialogs& dialogs, std::string* out = nullptr) {
    // The window's sink: dumps and log.txt in the working folder (the test's own).
    CapturingReporter reporter;
    DumpFolder dumps(".", reporter);
    const CorrectResult result = run_correct_command(request, {dialogs, reporter, dumps});
    if (out) *out = reporter.text();
    return result;
}

// Volume v of the written output was moved by L * field rows.
void expect_output_displacement(const std::string& image, int v, const std::function<double(int, int, int)>& field) {
    const auto data = fmtest::read_doubles(image);
    ASSERT_EQ(data.size(), voxels * nw);
    for (int z = 0; z < nz; ++z)
        for (int y = 1; y <= ny - 2; ++y)
            for (int x = 1; x <= nx - 2; ++x)
                ASSERT_NEAR(data[v * voxels + at(x, y, z)] - y, rows_per_tesla * field(x, y, z), 1e-9)
                    << "volume " << v << " voxel " << x << "," << y << "," << z;
}

}  // namespace

TEST(CorrectCommandTest, B0OnlyWritesDoublesUnderTheChosenNameAndKeepsTheHeader) {
    fmtest::TempDir dir;
    write_inputs();
    fmtest::FakeDialogs dialogs({std::string("result")});
    // "Use:" off: the calibration fields are not read, whatever they hold.
    CorrectRequest request = request_for(false, "missing.calb", "missing.txt");
    request.gradient_amplitude = -1;
    std::string out;
    const CorrectResult result = run_quietly(request, dialogs, &out);
    EXPECT_EQ(result.status, CommandStatus::written) << out;
    EXPECT_EQ(result.dti_image_name, "dti.img");
    EXPECT_EQ(result.b0_image_name, "b0.img");
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_EQ(dialogs.requests[0].kind, ChooserKind::save_new);
    EXPECT_EQ(dialogs.requests[0].title, "Save Corrected DTI File");
    EXPECT_EQ(dialogs.requests[0].filter, "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t");
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Correction finished!"});

    // Header: datatype and bitpix 64, every other byte as in the input.
    const auto in = fmtest::read_bytes("dti.hdr"), written = fmtest::read_bytes("result.hdr");
    ASSERT_EQ(written.size(), 348u);
    AnalyzeHeader h;
    std::memcpy(&h, written.data(), 348);
    EXPECT_EQ(h.datatype, 64);
    EXPECT_EQ(h.bitpix, 64);
    for (std::size_t i = 0; i < 348; ++i)
        if (i < 70 || i >= 74) {
            EXPECT_EQ(written[i], in[i]) << "header byte " << i;
        }
    // A short input becomes an image of 8 bytes per voxel, the corrected series as dumped.
    EXPECT_EQ(fs::file_size("result.img"), voxels * nw * 8);
    EXPECT_EQ(fmtest::read_doubles("result.img"), fmtest::read_doubles("dti_corrected.dat"));
    EXPECT_EQ(fmtest::read_doubles("dti_orig.dat"), ramp_series());
    EXPECT_EQ(fmtest::read_doubles("dB_base_in_dti_correction.dat"), b0_map());
    EXPECT_NE(fmtest::read_text("log.txt").find("P.Tacq=  1.0000e-02 =       0.0100 before 1/1000 \n"),
              std::string::npos);
    for (int v = 0; v < nw; ++v) expect_output_displacement("result.img", v, b0_field);
}

TEST(CorrectCommandTest, TableBranchAddsEachDirectionsPlane) {
    fmtest::TempDir dir;
    write_inputs();
    // Directions 1 and 2, slices 0 and 1: uniform fields k = (c1 + c3) / 2 and one slope along y.
    const double uniform[2][2] = {{1e-6, 1e-6}, {0.0, -2e-6}};
    // Any name that is no image name is a table, whatever it ends in.
    for (const std::string name : {"table.calb", "table.txt", "table.hdr.old"}) {
        SCOPED_TRACE(name);
        fmtest::write_text(name, "# made by hand\n0 2e-6 0 0\n0 1e-6 0 1e-6\n0 0 1e-7 0\n0 -4e-6 0 0\n");
        fmtest::FakeDialogs dialogs({std::string("out.hdr")});
        ASSERT_EQ(run_quietly(request_for(true, name), dialogs).status, CommandStatus::written);
        expect_output_displacement("out.img", 0, b0_field);
        for (int v = 1; v < nw; ++v)
            expect_output_displacement("out.img", v, [&](int x, int y, int z) {
                const double slope = v == 2 && z == 0 ? 1e-7 * (y - ny / 2) : 0.0;
                return b0_field(x, y, z) + uniform[v - 1][z] + slope;
            });
    }
}

TEST(CorrectCommandTest, EcifBranchScalesTheSchemeByTheAmplitudeAndWritesNoDumps) {
    fmtest::TempDir dir;
    write_inputs();
    std::vector<double> map(4 * voxels);
    for (std::size_t i = 0; i < voxels; ++i) {
        map[i] = 1e-7;                 // M0
        map[voxels + i] = -2e-7;       // M1
        map[2 * voxels + i] = 0.5e-7;  // M2
        map[3 * voxels + i] = 3e-7;    // M3
    }
    fmtest::write_analyze_pair("ecif", {nx, ny, nz, 4}, map, 16, true);
    fmtest::write_text("scheme.txt", "1 0 0\n0.5 1 2 trailing words\n");
    fmtest::FakeDialogs dialogs({std::string("out")});
    CorrectRequest request = request_for(true, "ecif.hdr", "scheme.txt");
    request.gradient_amplitude = 2;
    std::string out;
    ASSERT_EQ(run_quietly(request, dialogs, &out).status, CommandStatus::written) << out;
    // The map was stored as floats: compare with what they hold.
    const double m0 = static_cast<float>(1e-7), m1 = static_cast<float>(-2e-7), m2 = static_cast<float>(0.5e-7),
                 m3 = static_cast<float>(3e-7);
    expect_output_displacement("out.img", 0, b0_field);
    expect_output_displacement("out.img", 1, [&](int x, int y, int z) { return b0_field(x, y, z) + 2 * m0 + m3; });
    expect_output_displacement("out.img", 2,
                               [&](int x, int y, int z) { return b0_field(x, y, z) + 1 * m0 + 2 * m1 + 4 * m2 + m3; });
    EXPECT_FALSE(fs::exists("dti_orig.dat"));
    EXPECT_FALSE(fs::exists("dti_corrected.dat"));
    EXPECT_FALSE(fs::exists("log.txt"));
}

TEST(CorrectCommandTest, OutputNamesGetHdrAndTheImageNeverReplacesTheHeader) {
    fmtest::TempDir dir;
    write_inputs();
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases{
        {"plain", {"plain.hdr", "plain.img"}},
        {"given.hdr", {"given.hdr", "given.img"}},
        {"UPPER.HDR", {"UPPER.HDR", "UPPER.IMG"}},
        {"Mixed.Hdr", {"Mixed.Hdr", "Mixed.Img"}},
        {"old.hdr.bak", {"old.hdr.bak.hdr", "old.hdr.bak.img"}},
    };
    for (const auto& [chosen, names] : cases) {
        fmtest::FakeDialogs dialogs({chosen});
        EXPECT_EQ(run_quietly(request_for(), dialogs).status, CommandStatus::written) << chosen;
        EXPECT_EQ(fs::file_size(names.first), 348u) << chosen;
        EXPECT_EQ(fs::file_size(names.second), voxels * nw * 8) << chosen;
    }
}

TEST(CorrectCommandTest, CancellingTheSaveDialogWritesNothing) {
    fmtest::TempDir dir;
    write_inputs();
    fmtest::FakeDialogs dialogs({std::nullopt});
    EXPECT_EQ(run_quietly(request_for(), dialogs).status, CommandStatus::cancelled);
    EXPECT_TRUE(dialogs.messages.empty());
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.path())) files.insert(entry.path().filename().string());
    // The name is asked before the work: a cancelled question leaves no dumps either.
    const std::set<std::string> inputs{"dti.hdr", "dti.img", "b0.hdr", "b0.img"};
    EXPECT_EQ(files, inputs);
}

TEST(CorrectCommandTest, AThreeDimensionalSeriesIsOneVolumeAndKeepsItsDimensions) {
    fmtest::TempDir dir;
    fmtest::write_analyze_pair("dti", {nx, ny, nz}, ramp_series(1));
    fmtest::write_analyze_pair("b0", {nx, ny, nz}, b0_map());
    fmtest::write_text("empty.calb", "");
    fmtest::FakeDialogs dialogs({std::string("out")});
    // No diffusion volume: the table is opened but asked for no values.
    ASSERT_EQ(run_quietly(request_for(true, "empty.calb"), dialogs).status, CommandStatus::written);
    const auto info = read_volume_info("out.hdr");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->dim_count, 3);
    EXPECT_EQ(fmtest::read_doubles("out.img").size(), voxels);
}

// A series whose name is of no image format (here one named like a dump, which the run would
// replace) is refused before anything is read or written.
TEST(CorrectCommandTest, ASeriesOfNoKnownFormatIsRefused) {
    fmtest::TempDir dir;
    const std::vector<int> sizes{3, 3, 1, 4};
    auto header = fmtest::make_header(sizes, 2);
    std::vector<char> bytes(348);
    std::memcpy(bytes.data(), &header, 348);
    fmtest::write_bytes("dti_orig.dat", bytes);
    fmtest::write_analyze_pair("b0", {3, 3, 1}, std::vector<double>(9, 0.0));
    CorrectRequest request = request_for();
    request.dti_path = "dti_orig.dat";
    fmtest::FakeDialogs dialogs({std::string("out")});
    std::string out;
    EXPECT_EQ(run_quietly(request, dialogs, &out).status, CommandStatus::failed);
    EXPECT_NE(out.find("ERROR: File, dti_orig.dat, has no known image format"), std::string::npos) << out;
    EXPECT_EQ(fmtest::read_bytes("dti_orig.dat"), bytes);
    EXPECT_TRUE(dialogs.requests.empty());
    EXPECT_FALSE(fs::exists("out.hdr") || fs::exists("out.img"));
}

// NaN the series brought with it is the user's data and is kept; the correction is still saved.
TEST(CorrectCommandTest, ASeriesWithNaNOfItsOwnIsStillCorrected) {
    fmtest::TempDir dir;
    std::vector<double> series = ramp_series();
    series[at(2, 4, 1)] = std::nan("");
    fmtest::write_analyze_pair("dti", {nx, ny, nz, nw}, series, 64);
    fmtest::write_analyze_pair("b0", {nx, ny, nz}, b0_map());
    fmtest::FakeDialogs dialogs({std::string("out")});
    std::string out;
    EXPECT_EQ(run_quietly(request_for(), dialogs, &out).status, CommandStatus::written) << out;
}

// The volume-by-volume correction: for every route (B0 map alone, table, ECIF map, FSL gradients),
// output format and number of threads, the very files the correction wrote before it became
// the one path (their sha256 below), and the dumps of the whole-series reference.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/correct_command.h"
#include "core/parallel.h"
#include "formats/dump.h"
#include "formats/image_io.h"
#include "formats/volume_stream.h"
#include "support/test_support.h"
#include "support/whole_series.h"

namespace fs = std::filesystem;
using namespace fieldmend;

namespace {

constexpr int nx = 24, ny = 32, nz = 5, nw = 5;
constexpr std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;

std::vector<double> series_values() {
    std::vector<double> s(voxels * nw);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double x = static_cast<double>(i % nx), y = static_cast<double>((i / nx) % ny);
        const double v = static_cast<double>(i / voxels);
        s[i] = std::round(800 + 300 * std::sin(0.3 * x + 0.2 * y + v) + 40 * std::cos(1.7 * y));
    }
    return s;
}

std::vector<double> b0_values() {
    std::vector<double> b(voxels);
    for (std::size_t i = 0; i < voxels; ++i) {
        const double x = static_cast<double>(i % nx), y = static_cast<double>((i / nx) % ny), z = double(i / (nx * ny));
        b[i] = 2e-6 * std::sin(0.2 * x + 0.15 * y + 0.4 * z);
    }
    return b;
}

Image image_of(std::vector<int> sizes, std::vector<double> values) {
    Image image;
    image.grid.dimensions = static_cast<int>(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) image.grid.size[i] = sizes[i];
    image.grid.spacing = {2, 2, 2.5};
    image.voxels = std::move(values);
    return image;
}

// Analyze inputs (the series as shorts), their NIfTI twins with FSL gradients, a table and an ECIF map.
void write_inputs() {
    fmtest::write_analyze_pair("dti", {nx, ny, nz, nw}, series_values(), 4);
    fmtest::write_analyze_pair("b0", {nx, ny, nz}, b0_values());
    ASSERT_TRUE(write_image("dti.nii", image_of({nx, ny, nz, nw}, series_values())).ok());
    ASSERT_TRUE(write_image("dti.nii.gz", image_of({nx, ny, nz, nw}, series_values())).ok());
    ASSERT_TRUE(write_image("b0.nii", image_of({nx, ny, nz}, b0_values())).ok());
    std::string table;
    for (int r = 0; r < (nw - 1) * nz; ++r)
        table += std::to_string(1e-8 * (r % 3)) + "\t" + std::to_string(2e-7 * r) + "\t" + std::to_string(-3e-8) +
                 "\t" + std::to_string(1e-7) + "\n";
    fmtest::write_text("table.calb", table);
    std::vector<double> maps(4 * voxels);
    for (std::size_t i = 0; i < maps.size(); ++i) maps[i] = 1e-7 * std::cos(0.001 * static_cast<double>(i));
    ASSERT_TRUE(write_image("ecif.hdr", image_of({nx, ny, nz, 4}, maps)).ok());
    fmtest::write_text("scheme.txt", "1 0 0\n0 1 0\n0 0 1\n0.6 0.8 0\n0 0.6 0.8\n");
    // b=0 in the middle: the study routes place each direction where the bvals say.
    fmtest::write_text("dti.bvec", "1 0 0 0.6 0\n0 1 0 0.8 0.6\n0 0 0 0 0.8\n");
    fmtest::write_text("dti.bval", "1000 1000 0 1000 2000\n");
}

struct Route {
    const char* what;
    const char* sha256;  // the first 16 hex digits of each output file's sha256, in name order
    const char* series;
    const char* field_map;
    const char* calibration;  // "" for none
    const char* output;
    bool jacobian;
    bool extras;
    const char* pe = "";  // "" for j
};

CorrectRequest request_for(const Route& r, const std::string& output) {
    CorrectRequest request;
    request.dti_path = r.series;
    request.b0_path = r.field_map;
    request.use_calibration = *r.calibration != 0;
    request.calibration_path = r.calibration;
    request.scheme_path = "scheme.txt";
    request.acquisition_time_ms = 30;
    request.plausibility_guard = false;  // along k the fixture's field moves voxels by half its 5 slices
    if (r.jacobian) request.modulation = Modulation::jacobian;
    request.pe_direction = r.pe;
    if (r.extras) {
        request.save_shift_path = output + "_shift";
        request.save_field_path = output + "_hz";
    }
    return request;
}

std::vector<std::string> files_of(const std::string& output) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator("."))
        if (entry.path().filename().string().rfind(output, 0) == 0) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The leading 16 hex digits of each file's sha256, in the order given, separated by spaces.
std::string sha256_prefixes(const std::vector<std::string>& files) {
    std::string command = "sha256sum";
    for (const std::string& f : files) command += " '" + f + "'";
    std::string out, line;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "no sha256sum";
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        line = buffer;
        if (!out.empty()) out += ' ';
        out += line.substr(0, 16);
    }
    pclose(pipe);
    return out;
}

TEST(CorrectStreamTest, EveryRouteWritesTheFilesItAlwaysWroteOnAnyNumberOfThreads) {
    fmtest::TempDir dir;
    write_inputs();
    const Route routes[] = {
        {"B0 map alone, Analyze", "81ccc99d81c965ff fd20e4f564263ef9", "dti.hdr", "b0.hdr", "", ".hdr", false, false},
        {"table, Analyze, Jacobian, displacement outputs",
         "81ccc99d81c965ff b50df5603d5afa52 81ccc99d81c965ff 8c900f29b2e3a02d 81ccc99d81c965ff 3b0df9685cde02c8",
         "dti.hdr", "b0.hdr", "table.calb", ".hdr", true, true},
        {"ECIF map and scheme", "81ccc99d81c965ff 827fbf9383dd4e10", "dti.hdr", "b0.hdr", "ecif.hdr", ".hdr", false,
         false},
        {"table into NIfTI", "27901961f269fcc7", "dti.hdr", "b0.hdr", "table.calb", ".nii", false, false},
        {"FSL gradients and a table", "fb5f2138c618084d 12f4f950cf3099d1 df7f84383d132656", "dti.nii", "b0.nii",
         "table.calb", ".nii", true, true},
        {"FSL gradients and an ECIF map", "8384326adde1a05c", "dti.nii", "b0.nii", "ecif.hdr", ".nii", false, false},
        {"FSL gradients, B0 map alone", "0add00a59504d8b5", "dti.nii", "b0.nii", "", ".nii", false, false},
        {"along i-, Jacobian, displacement outputs", "1cd2f03443e6169b e5476ff767f9122a 9de3b79eee6dac71", "dti.nii",
         "b0.nii", "", ".nii", true, true, "i-"},
        {"along k, Jacobian, displacement outputs",
         "81ccc99d81c965ff 76da948062cde61a 81ccc99d81c965ff b229efa779b3a35b 81ccc99d81c965ff 8f9ba466ae4ecbe6",
         "dti.hdr", "b0.hdr", "", ".hdr", true, true, "k"},
        {"compressed series in and out", "ee871c29236ede6d", "dti.nii.gz", "b0.nii", "table.calb", ".nii.gz", false,
         false},
    };
    int n = 0;
    for (const Route& r : routes) {
        SCOPED_TRACE(r.what);
        for (const int threads : {1, 4}) {
            set_thread_count(threads);
            const std::string output = "out" + std::to_string(n++) + "_";
            CorrectRequest request = request_for(r, output);
            request.sync_outputs = threads == 1;  // not waiting for the disk changes no byte
            fmtest::FakeDialogs dialogs({output + r.output});
            CapturingReporter reporter;
            const CorrectResult result = run_correct_command(request, {dialogs, reporter, no_diagnostics()});
            ASSERT_EQ(result.status, CommandStatus::written) << reporter.text();
            const std::vector<std::string> files = files_of(output);
            ASSERT_EQ(files.size(), (r.extras ? 3u : 1u) * (std::string(r.output) == ".hdr" ? 2u : 1u));
            EXPECT_EQ(sha256_prefixes(files), r.sha256) << threads << " thread(s)";
        }
        set_thread_count(0);
    }
}

// The original dumps and output come out of the volume-by-volume run as out of the whole-series reference.
TEST(CorrectStreamTest, TheDumpsAreTheWholeSeriesReferenceDumps) {
    fmtest::TempDir dir;
    write_inputs();
    const char* dumped[] = {"dti_orig.dat", "dB_base_in_dti_correction.dat", "dti_corrected.dat", "log.txt"};
    CorrectRequest request = request_for({"", "", "dti.hdr", "b0.hdr", "table.calb", ".hdr", false, false}, "out");
    fmtest::FakeDialogs dialogs({std::string("streamed_out.hdr")});
    CapturingReporter reporter;
    DumpFolder streamed("streamed", reporter);
    ASSERT_EQ(run_correct_command(request, {dialogs, reporter, streamed}).status, CommandStatus::written)
        << reporter.text();

    auto series = read_image("dti.hdr");
    auto b0 = read_image("b0.hdr");
    ASSERT_TRUE(series.ok() && b0.ok());
    CalibrationTable table;
    for (int r = 0; r < (nw - 1) * nz; ++r)
        for (double c : {1e-8 * (r % 3), 2e-7 * r, -3e-8, 1e-7}) table.push_back(std::stod(std::to_string(c)));
    PhaseEncoding pe;
    pe.readout_time_s = 0.03;
    DumpFolder whole("whole", reporter);
    ASSERT_TRUE(dti_correction(*series, *b0, &table, pe, reporter, whole).ok());
    for (const char* name : dumped)
        EXPECT_TRUE(fmtest::read_bytes(std::string("streamed/") + name) ==
                    fmtest::read_bytes(std::string("whole/") + name))
            << name;
    EXPECT_EQ(fmtest::read_bytes("whole/dti_corrected.dat").size(), voxels * nw * sizeof(double));
}

// A volume's own NaN is kept; values the correction turns infinite are refused, volume by volume.
TEST(CorrectStreamTest, NonFiniteVoxelsAreKeptOrRefusedVolumeByVolume) {
    fmtest::TempDir dir;
    write_inputs();
    std::vector<double> values = series_values();
    values[voxels * 1 + 5 * nx + 7] = std::nan("");  // volume 1's own
    fmtest::write_analyze_pair("own_nan", {nx, ny, nz, nw}, values);
    // Alternating near the largest double along y: the window's weights carry them past it.
    for (std::size_t i = 0; i < voxels; ++i) values[voxels * 3 + i] = ((i / nx) % 2 ? 1.7e308 : -1.7e308);
    fmtest::write_analyze_pair("overflow", {nx, ny, nz, nw}, values);
    {
        for (const char* series : {"own_nan.hdr", "overflow.hdr"}) {
            CorrectRequest request = request_for({"", "", series, "b0.hdr", "table.calb", ".hdr", false, false}, "");
            const std::string out = std::string("s_") + series;
            fmtest::FakeDialogs dialogs({out});
            CapturingReporter reporter;
            const CorrectResult result = run_correct_command(request, {dialogs, reporter, no_diagnostics()});
            if (std::string(series) == "own_nan.hdr") {
                EXPECT_EQ(result.status, CommandStatus::written) << reporter.text();
                continue;
            }
            EXPECT_EQ(result.status, CommandStatus::failed);
            EXPECT_NE(reporter.text().find("The corrected series holds"), std::string::npos) << reporter.text();
            EXPECT_NE(reporter.text().find("volume 3!"), std::string::npos) << reporter.text();
            EXPECT_FALSE(fs::exists(out));
        }
    }
    auto own = read_image("s_own_nan.hdr");
    ASSERT_TRUE(own.ok());
    EXPECT_TRUE(std::any_of(own->volume(1), own->volume(2), [](double v) { return std::isnan(v); }))
        << "the volume's own NaN is kept";
}

// Every stored type and byte order reads as read_image reads it, volume by volume.
TEST(CorrectStreamTest, TheReaderGivesReadImagesVoxels) {
    fmtest::TempDir dir;
    const std::vector<double> values = series_values();
    struct Case {
        int datatype;
        bool big_endian;
    };
    for (const Case c : {Case{2, false}, Case{4, true}, Case{8, false}, Case{16, true}, Case{64, false}}) {
        SCOPED_TRACE(c.datatype);
        std::vector<double> stored = values;
        for (double& v : stored) v = std::fmod(v, 250.0);
        const std::string header =
            fmtest::write_analyze_pair("typed", {nx, ny, nz, nw}, stored, c.datatype, c.big_endian);
        auto info = read_image_info(header);
        ASSERT_TRUE(info.ok());
        auto whole = read_image(*info);
        ASSERT_TRUE(whole.ok());
        auto reader = VolumeReader::open(*info);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        std::vector<double> volume(voxels);
        for (int v = 0; v < nw; ++v) {
            ASSERT_TRUE((*reader)->read_next(volume.data()).ok());
            EXPECT_TRUE(std::equal(volume.begin(), volume.end(), whole->volume(v)));
        }
        EXPECT_FALSE((*reader)->read_next(volume.data()).ok()) << "a volume past the last";
    }
}

// A file cut short after it was opened (another program truncating it mid-run): the volumes
// read before are whole, the cut one is an error naming the file, never zeros taken for voxels.
TEST(CorrectStreamTest, AFileCutShortWhileReadIsAnError) {
    fmtest::TempDir dir;
    const std::string header = fmtest::write_analyze_pair("cut", {nx, ny, nz, nw}, series_values(), 16);
    auto info = read_image_info(header);
    ASSERT_TRUE(info.ok());
    auto reader = VolumeReader::open(*info);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    fs::resize_file("cut.img", voxels * 4 * 2 + 100);  // two volumes and a little of the third
    std::vector<double> volume(voxels);
    for (int v = 0; v < 2; ++v) ASSERT_TRUE((*reader)->read_next(volume.data()).ok()) << v;
    const Status third = (*reader)->read_next(volume.data());
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().message,
              "ERROR: Image file, cut.img, ended before volume 3 of 5 (the file is truncated or corrupt)!");
    // Converted part by part, as the correction does: the same refusal, once.
    ASSERT_TRUE((*reader)->fetch_next().ok());
    (*reader)->convert(0, voxels / 2, volume.data());
    (*reader)->convert(voxels / 2, voxels - voxels / 2, volume.data() + voxels / 2);
    EXPECT_FALSE((*reader)->converted().ok());
    EXPECT_TRUE((*reader)->converted().ok()) << "said once";
}

// A data file shorter than its header says is refused before a volume is corrected or written.
TEST(CorrectStreamTest, AShortSeriesIsRefusedAndNothingIsWritten) {
    fmtest::TempDir dir;
    write_inputs();
    auto bytes = fmtest::read_bytes("dti.img");
    bytes.resize(bytes.size() - 10);
    fmtest::write_bytes("dti.img", bytes);
    CorrectRequest request = request_for({"", "", "dti.hdr", "b0.hdr", "table.calb", ".hdr", false, false}, "out");
    fmtest::FakeDialogs dialogs({std::string("out.hdr")});
    CapturingReporter reporter;
    EXPECT_EQ(run_correct_command(request, {dialogs, reporter, no_diagnostics()}).status, CommandStatus::failed);
    EXPECT_NE(reporter.text().find("is too short"), std::string::npos) << reporter.text();
    EXPECT_FALSE(fs::exists("out.hdr") || fs::exists("out.img"));
}

}  // namespace

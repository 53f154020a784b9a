// The volume-by-volume correction against the series held whole: the same files for every
// route (B0 map alone, table, ECIF map, FSL gradients), output format and number of threads.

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

TEST(CorrectStreamTest, TheStreamWritesTheFilesOfTheWholeSeriesForAnyNumberOfThreads) {
    fmtest::TempDir dir;
    write_inputs();
    const Route routes[] = {
        {"B0 map alone, Analyze", "dti.hdr", "b0.hdr", "", ".hdr", false, false},
        {"table, Analyze, Jacobian, displacement outputs", "dti.hdr", "b0.hdr", "table.calb", ".hdr", true, true},
        {"ECIF map and scheme", "dti.hdr", "b0.hdr", "ecif.hdr", ".hdr", false, false},
        {"table into NIfTI", "dti.hdr", "b0.hdr", "table.calb", ".nii", false, false},
        {"FSL gradients and a table", "dti.nii", "b0.nii", "table.calb", ".nii", true, true},
        {"FSL gradients and an ECIF map", "dti.nii", "b0.nii", "ecif.hdr", ".nii", false, false},
        {"FSL gradients, B0 map alone", "dti.nii", "b0.nii", "", ".nii", false, false},
        {"along i-, Jacobian, displacement outputs", "dti.nii", "b0.nii", "", ".nii", true, true, "i-"},
        {"along k, Jacobian, displacement outputs", "dti.hdr", "b0.hdr", "", ".hdr", true, true, "k"},
        {"compressed series in and out", "dti.nii.gz", "b0.nii", "table.calb", ".nii.gz", false, false},
    };
    int n = 0;
    for (const Route& r : routes) {
        SCOPED_TRACE(r.what);
        std::vector<std::vector<std::vector<char>>> runs;
        for (const auto& [stream, threads] : {std::pair{false, 1}, std::pair{true, 1}, std::pair{true, 4}}) {
            set_thread_count(threads);
            const std::string output = "out" + std::to_string(n++) + "_";
            CorrectRequest request = request_for(r, output);
            request.stream = stream;
            request.sync_outputs = threads == 1;  // not waiting for the disk changes no byte
            fmtest::FakeDialogs dialogs({output + r.output});
            CapturingReporter reporter;
            const CorrectResult result = run_correct_command(request, {dialogs, reporter, no_diagnostics()});
            ASSERT_EQ(result.status, CommandStatus::written) << reporter.text();
            std::vector<std::vector<char>> bytes;
            for (const std::string& f : files_of(output)) bytes.push_back(fmtest::read_bytes(f));
            ASSERT_EQ(bytes.size(), (r.extras ? 3u : 1u) * (std::string(r.output) == ".hdr" ? 2u : 1u));
            runs.push_back(std::move(bytes));
        }
        set_thread_count(0);
        EXPECT_TRUE(runs[1] == runs[0]) << "the stream differs from the whole series";
        EXPECT_TRUE(runs[2] == runs[1]) << "four threads differ from one";
    }
}

// The seed's dumps come out of the stream as out of the whole series.
TEST(CorrectStreamTest, TheDumpsOfTheStreamAreTheWholeSeriesDumps) {
    fmtest::TempDir dir;
    write_inputs();
    const char* dumped[] = {"dti_orig.dat", "dB_base_in_dti_correction.dat", "dti_corrected.dat", "log.txt"};
    std::vector<std::vector<char>> runs[2];
    for (const bool stream : {false, true}) {
        const std::string folder = stream ? "streamed" : "whole";
        CorrectRequest request = request_for({"", "dti.hdr", "b0.hdr", "table.calb", ".hdr", false, false}, "out");
        request.stream = stream;
        fmtest::FakeDialogs dialogs({folder + "_out.hdr"});
        CapturingReporter reporter;
        DumpFolder dumps(folder, reporter);
        ASSERT_EQ(run_correct_command(request, {dialogs, reporter, dumps}).status, CommandStatus::written)
            << reporter.text();
        for (const char* name : dumped) runs[stream].push_back(fmtest::read_bytes(folder + "/" + name));
        runs[stream].push_back(fmtest::read_bytes(folder + "_out.img"));
    }
    ASSERT_EQ(runs[0][0].size(), voxels * nw * sizeof(double));
    for (std::size_t i = 0; i < runs[0].size(); ++i) EXPECT_TRUE(runs[0][i] == runs[1][i]) << i;
}

// A volume's own NaN is kept; values the correction turns infinite are refused, in both paths alike.
TEST(CorrectStreamTest, NonFiniteVoxelsAreKeptOrRefusedVolumeByVolume) {
    fmtest::TempDir dir;
    write_inputs();
    std::vector<double> values = series_values();
    values[voxels * 1 + 5 * nx + 7] = std::nan("");  // volume 1's own
    fmtest::write_analyze_pair("own_nan", {nx, ny, nz, nw}, values);
    // Alternating near the largest double along y: the window's weights carry them past it.
    for (std::size_t i = 0; i < voxels; ++i) values[voxels * 3 + i] = ((i / nx) % 2 ? 1.7e308 : -1.7e308);
    fmtest::write_analyze_pair("overflow", {nx, ny, nz, nw}, values);
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "whole series");
        const std::string tag = stream ? "s" : "w";
        for (const char* series : {"own_nan.hdr", "overflow.hdr"}) {
            CorrectRequest request = request_for({"", series, "b0.hdr", "table.calb", ".hdr", false, false}, "");
            request.stream = stream;
            const std::string out = tag + "_" + series;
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
    EXPECT_EQ(fmtest::read_bytes("s_own_nan.img"), fmtest::read_bytes("w_own_nan.img"));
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

// A data file shorter than its header says is refused before a volume is corrected or written.
TEST(CorrectStreamTest, AShortSeriesIsRefusedAndNothingIsWritten) {
    fmtest::TempDir dir;
    write_inputs();
    auto bytes = fmtest::read_bytes("dti.img");
    bytes.resize(bytes.size() - 10);
    fmtest::write_bytes("dti.img", bytes);
    CorrectRequest request = request_for({"", "dti.hdr", "b0.hdr", "table.calb", ".hdr", false, false}, "out");
    fmtest::FakeDialogs dialogs({std::string("out.hdr")});
    CapturingReporter reporter;
    EXPECT_EQ(run_correct_command(request, {dialogs, reporter, no_diagnostics()}).status, CommandStatus::failed);
    EXPECT_NE(reporter.text().find("is too short"), std::string::npos) << reporter.text();
    EXPECT_FALSE(fs::exists("out.hdr") || fs::exists("out.img"));
}

}  // namespace

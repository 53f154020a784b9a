/*
 * These tests run the calibrate command end to end on phantom field maps and judge it by what it
 * leaves behind: the returned status, the reported text, the dialog requests and messages, and the
 * files in the working folder. A request without a scheme path takes the table form and writes one
 * text file, while one with a scheme path takes the ECIF form and writes a header and image pair.
 * Names are relative throughout, so a temporary folder has to be set up before a test writes its
 * first input. Scripted dialogs supply the save name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "calib/ecif_estimate.h"
#include "commands/calibrate_command.h"
#include "formats/analyze.h"
#include "formats/calibration_files.h"
#include "formats/dump.h"
#include "support/calib_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace fieldmend;

namespace {

// Both message texts are compared whole and in order, so the line break and the spaces around it
// in the warning count.
const char* const finished = "Calibration finished!";
const char* const amplitude_warning = "Warning: Keep the same diffusion \n weighting gradient amplitude.";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The three voxel sizes differ, so a test that reads them back notices swapped axes. The returned
// header path goes straight into a request.
std::string write_series(const std::string& stem, const Image& series) {
    const Grid& g = series.grid;
    return fmtest::write_analyze_pair(stem, {g.nx(), g.ny(), g.nz(), g.volumes()}, series.voxels, 64, false,
                                      {1.5f, 2.0f, 4.0f});
}

// The reported text is kept beside the status so that a failing check can print why the command
// ended as it did.
struct CommandRun {
    CommandStatus status;
    std::string out;
};
// The reporter and dump folder are new for each call, so the text holds only this run's lines even
// when a test loops over several runs.
CommandRun run(const CalibrateRequest& request, fmtest::FakeDialogs& dialogs) {
    // The window's sink: dumps and log.txt in the working folder (the test's own).
    CapturingReporter reporter;
    // The dump folder is given the reporter, so the reporter is declared first and outlives it.
    DumpFolder dumps(".", reporter);
    const CommandStatus status = run_calibrate_command(request, {dialogs, reporter, dumps}).status;
    return {status, reporter.text()};
}

}  // namespace

// The table form: ".calb" appended unless present (any case), the file reads back
// as the planes to six significant digits, and the amplitude is not looked at.
TEST(CalibrateCommandTest, TableFormWritesTheCalbFile) {
    fmtest::TempDir dir;
    auto ph = fmtest::plane_phantom(16, 15, 2, 3);
    const std::string hdr = write_series("maps", ph.series);
    // The second name keeps its own capitals, as the extension is matched without regard to case.
    // The third has ".calb" only in the middle, which does not count, so a further one is
    // appended.
    for (const auto& [answer, file] : std::vector<std::pair<std::string, std::string>>{
             {"table", "table.calb"}, {"Table.CALB", "Table.CALB"}, {"t.calb.txt", "t.calb.txt.calb"}}) {
        fmtest::FakeDialogs dialogs({answer});
        // In the ECIF form an amplitude of 0.0 would bring up a warning box. The check below for a
        // single message shows that the table form raises none.
        const CommandRun r = run({hdr, "", 0.0}, dialogs);
        ASSERT_EQ(r.status, CommandStatus::written) << r.out;
        ASSERT_EQ(dialogs.requests.size(), 1u);
        EXPECT_EQ(dialogs.requests[0].kind, ChooserKind::save_new);
        EXPECT_EQ(dialogs.requests[0].title, "Save Calibration File");
        EXPECT_EQ(dialogs.requests[0].filter, "Calibration Files (*.calb)\t");
        EXPECT_EQ(dialogs.messages, std::vector<std::string>{finished});
        ASSERT_TRUE(fs::exists(file)) << file;
        int read = 0;
        const int count = static_cast<int>(ph.planes.size());
        // The number of values found comes back through the last argument. It is compared with the
        // expected count before the values are, so a short file is not mistaken for a matching
        // one.
        const CalibrationTable table = read_calibration_table(file, count, &read).value();
        EXPECT_EQ(read, count);
        // Six significant digits leave an error of at most half a unit in the sixth. For 1.234565
        // that is 5e-6, within the 6.2e-6 allowed here; a plane value of exactly 0 has to come
        // back as 0.
        for (int i = 0; i < count; ++i) EXPECT_NEAR(table[i], ph.planes[i], 5e-6 * std::fabs(ph.planes[i])) << i;
    }
}

// With no direction volumes there is nothing to fit, yet this is a success: the status is written
// and the file has no content.
TEST(CalibrateCommandTest, B0MapAloneWritesAnEmptyTable) {
    fmtest::TempDir dir;
    auto ph = fmtest::plane_phantom(8, 8, 2, 0);
    fmtest::FakeDialogs dialogs({"empty"});
    const CommandRun r = run({write_series("maps", ph.series), "", 4}, dialogs);
    EXPECT_EQ(r.status, CommandStatus::written) << r.out;
    EXPECT_EQ(fmtest::read_text("empty.calb"), "");
}

// The ECIF form: the header keeps the grid and voxel sizes, holds four double volumes,
// and the image next to it is the map that the estimation gives.
TEST(CalibrateCommandTest, EcifFormWritesTheMapPair) {
    fmtest::TempDir dir;
    const int directions = 6;
    const fmtest::SchemeRows scheme = fmtest::spiral_scheme(directions);
    auto ph = fmtest::ecif_phantom(6, 5, 3, scheme, directions, 4);
    const std::string hdr = write_series("maps", ph.series);
    // The series has 7 volumes, the B0 map and 6 directions, so 6 of the 8 rows asked for here are
    // used.
    fmtest::write_scheme("scheme.txt", scheme, directions + 2);  // rows past w-1 are ignored
    fmtest::FakeDialogs dialogs({"ecif"});
    const CommandRun r = run({hdr, "scheme.txt", 4}, dialogs);
    ASSERT_EQ(r.status, CommandStatus::written) << r.out;
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_EQ(dialogs.requests[0].title, "Save Calibration File");
    EXPECT_EQ(dialogs.requests[0].filter, "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t");
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{finished});

    auto out = read_analyze_header("ecif.hdr");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->dim[0], 4);
    EXPECT_EQ(out->dim[1], 6);
    EXPECT_EQ(out->dim[2], 5);
    EXPECT_EQ(out->dim[3], 3);
    // The fourth dimension changes from the 7 input volumes to the 4 coefficients: x, y, z and the
    // constant term.
    EXPECT_EQ(out->dim[4], 4);
    EXPECT_EQ(out->datatype, 64);
    EXPECT_EQ(out->bitpix, 64);
    // Exact comparison is fine here, since 1.5, 2 and 4 have no rounding error as floats.
    EXPECT_EQ(out->pixdim[1], 1.5f);
    EXPECT_EQ(out->pixdim[2], 2.0f);
    EXPECT_EQ(out->pixdim[3], 4.0f);
    const std::vector<double> written = fmtest::read_doubles("ecif.img");
    // The sizes have to match before the loop, which uses one index for both arrays.
    ASSERT_EQ(written.size(), ph.coefficients.size());
    const std::size_t V = 6 * 5 * 3;
    for (std::size_t i = 0; i < written.size(); ++i) {
        double scale = 0;
        // Each coefficient is judged against the largest value in its own volume. Integer division
        // finds where that volume starts: with V = 90, i = 200 gives 200 / 90 * 90 = 180, so
        // voxels 180 to 269 are scanned.
        for (std::size_t j = 0; j < V; ++j) scale = std::max(scale, std::fabs(ph.coefficients[i / V * V + j]));
        ASSERT_NEAR(written[i], ph.coefficients[i], 1e-6 * scale) << i;
    }
}

// G below 1e-6 (zero, negative) warns once and works as G = 1; exactly 1e-6 does not warn.
TEST(CalibrateCommandTest, SmallAmplitudeWarnsAndUsesOne) {
    fmtest::TempDir dir;
    const fmtest::SchemeRows scheme = fmtest::spiral_scheme(6);
    // The phantom is made with amplitude 1, the value the command falls back to, so its data suit
    // the reference map below.
    auto ph = fmtest::ecif_phantom(4, 4, 2, scheme, 6, 1);
    const std::string hdr = write_series("maps", ph.series);
    fmtest::write_scheme("scheme.txt", scheme, 6);
    // The estimation overwrites the series with differences from the B0 map, so it gets a copy.
    Image series = ph.series;
    const auto at_one = estimate_ecif_map(series, fmtest::scheme_gradients(scheme), 1.0, null_reporter());
    ASSERT_TRUE(at_one.ok());
    for (const double G : {0.0, -3.0, 1e-6}) {
        fmtest::FakeDialogs dialogs({"ecif"});
        const CommandRun r = run({hdr, "scheme.txt", G}, dialogs);
        ASSERT_EQ(r.status, CommandStatus::written) << r.out;
        // The map is not compared for this amplitude, because it is used as given. The gradient
        // terms are amplitude times coefficient, so the same differences need x, y and z
        // coefficients a million times those at amplitude 1.
        if (G == 1e-6) {
            EXPECT_EQ(dialogs.messages, std::vector<std::string>{finished});
            continue;
        }
        EXPECT_EQ(dialogs.messages, (std::vector<std::string>{amplitude_warning, finished})) << G;
        // Equality is exact because both maps come from the same estimation and the image stores
        // doubles without rounding.
        EXPECT_EQ(fmtest::read_doubles("ecif.img"), *at_one) << G;
    }
}

TEST(CalibrateCommandTest, CancelledSaveWritesNothing) {
    fmtest::TempDir dir;
    auto ph = fmtest::plane_phantom(8, 8, 1, 2);
    const std::string hdr = write_series("maps", ph.series);
    const fmtest::SchemeRows scheme = fmtest::spiral_scheme(2);
    fmtest::write_scheme("scheme.txt", scheme, 2);
    // The empty path selects the table form and the other the ECIF form, so both save paths are
    // covered.
    for (const std::string scheme_path : {"", "scheme.txt"}) {
        // An answer without a value stands for a dismissed dialog. An empty name has to be treated
        // the same way.
        for (const std::optional<std::string>& answer :
             {std::optional<std::string>{}, std::optional<std::string>{""}}) {
            fmtest::FakeDialogs dialogs({answer});
            const CommandRun r = run({hdr, scheme_path, 4}, dialogs);
            EXPECT_EQ(r.status, CommandStatus::cancelled) << r.out;
            // One request shows that the run got as far as the save dialog, so the cancellation
            // came from the answer and not from an earlier stop.
            EXPECT_EQ(dialogs.requests.size(), 1u);
            EXPECT_TRUE(dialogs.messages.empty());
            // These are the names that would result from adding an extension to an empty answer.
            EXPECT_FALSE(fs::exists(".calb") || fs::exists(".hdr") || fs::exists(".img"));
        }
    }
}

// Inputs the command refuses: a line saying why, no save dialog, no message box, no output.
TEST(CalibrateCommandTest, BadInputsEndBeforeTheSaveDialog) {
    struct Case {
        const char* name;
        // The inputs are built by a function and not stored ready-made, because building them
        // writes files, and the folder for the case does not exist until the loop reaches it.
        std::function<CalibrateRequest()> make;  // runs inside the case's folder
        std::string line;
    };
    // Each call builds a new phantom, so a case can alter its voxels without affecting the others.
    const auto plane = [] { return fmtest::plane_phantom(8, 8, 2, 6); };
    const std::vector<Case> cases{
        {"empty path",
         [] {
             return CalibrateRequest{"", "", 4};
         },
         "ERROR: filename missing! Fill out fields completely!\n"},
        {"missing header",
         [] {
             return CalibrateRequest{"none.hdr", "", 4};
         },
         "ERROR: File read error!\nCould not open: none.hdr\nCalibration stopped!\n"},
        {"short image",
         [&] {
             auto ph = plane();
             const auto hdr = write_series("maps", ph.series);
             // Eight bytes are one double, so the image ends a single value short of what its
             // header announces.
             fs::resize_file("maps.img", fs::file_size("maps.img") - 8);
             return CalibrateRequest{hdr, "", 4};
         },
         "ERROR: Data file read error! \nData could not be loaded! Ending calibration process...\n"},
        {"three-dimensional input, table",
         [] {
             return CalibrateRequest{fmtest::write_analyze_pair("maps", {8, 8, 2}, std::vector<double>(128, 1.0)), "",
                                     4};
         },
         "ERROR: Field map file maps.hdr holds a single 3-D volume of 8 x 8 x 2; calibration needs a 4-D series"},
        {"three-dimensional input, ECIF",
         [] {
             // The scheme is complete, so the refusal can only be due to the missing fourth
             // dimension.
             fmtest::write_scheme("scheme.txt", fmtest::spiral_scheme(6), 6);
             return CalibrateRequest{fmtest::write_analyze_pair("maps", {8, 8, 2}, std::vector<double>(128, 1.0)),
                                     "scheme.txt", 4};
         },
         "ERROR: Field map file maps.hdr holds a single 3-D volume of 8 x 8 x 2; calibration needs a 4-D series"},
        {"no object on a centre line",
         [&] {
             auto ph = plane();
             // With every voxel zero there is no edge to find along a centre line, although the
             // files themselves read without trouble.
             for (double& v : ph.series.voxels) v = 0;
             return CalibrateRequest{write_series("maps", ph.series), "", 4};
         },
         "Error: Edge detection on 1D failed. \n"},
        {"scheme missing",
         [&] {
             auto ph = plane();
             return CalibrateRequest{write_series("maps", ph.series), "none.txt", 4};
         },
         "ERROR: Gradient scheme file, none.txt, cannot be opened!\nCalibration stopped!\n"},
        {"scheme too short",
         [&] {
             auto ph = plane();
             // The maps hold 6 directions and the file 5, one row too few.
             fmtest::write_scheme("scheme.txt", fmtest::spiral_scheme(5), 5);
             return CalibrateRequest{write_series("maps", ph.series), "scheme.txt", 4};
         },
         "ERROR: Gradient scheme file, scheme.txt, holds 5 directions; the field maps need 6!\nCalibration stopped!\n"},
    };
    for (const Case& c : cases) {
        // A folder per case lets the cases reuse the same file names and keeps one case's
        // leftovers out of the directory listing of the next.
        fmtest::TempDir dir;
        const CalibrateRequest request = c.make();
        // An answer is ready although none should be asked for. A command that did open the dialog
        // would go on to write under "out", and the checks below would show it.
        fmtest::FakeDialogs dialogs({"out"});
        const CommandRun r = run(request, dialogs);
        EXPECT_EQ(r.status, CommandStatus::failed) << c.name;
        EXPECT_TRUE(contains(r.out, c.line)) << c.name << ":\n" << r.out;
        EXPECT_TRUE(dialogs.requests.empty()) << c.name;
        EXPECT_TRUE(dialogs.messages.empty()) << c.name;
        EXPECT_FALSE(fs::exists("out.calb") || fs::exists("out.hdr") || fs::exists("out.img")) << c.name;
        // Only the estimation's own dumps and log may have appeared.
        for (const auto& entry : fs::directory_iterator(".")) {
            const std::string name = entry.path().filename().string();
            // Searching backwards from position 0 can match only at the start, so this accepts
            // names that begin with "maps." and not those that merely contain it.
            EXPECT_TRUE(name == "log.txt" || name == "dB_AllDir_rewrite.dat" || name.rfind("maps.", 0) == 0 ||
                        name == "scheme.txt")
                << c.name << ": " << name;
        }
    }
}

// A writer that fails says so, the status is a failure, and "Calibration finished!" is not shown.
TEST(CalibrateCommandTest, WriterFailuresAreReported) {
    fmtest::TempDir dir;
    const fmtest::SchemeRows scheme = fmtest::spiral_scheme(6);
    auto ph = fmtest::plane_phantom(8, 8, 2, 6);
    const std::string hdr = write_series("maps", ph.series);
    fmtest::write_scheme("scheme.txt", scheme, 6);
    struct Case {
        std::string scheme;
        // The writer's reason and the command's own line form one string, so they have to appear
        // next to each other and in that order.
        std::vector<std::string> lines;
    };
    for (const Case& c :
         {Case{"",
               {"ERROR: File, no/such/folder/out.calb, could not be created! (No such file or directory)\n"
                "ERROR: Calibration file could not be written!\n"}},
          Case{"scheme.txt",
               {"ERROR: File, no/such/folder/out.hdr, could not be created! (No such file or directory)\n"
                "ERROR: could not write output file no/such/folder/out.hdr!\n"}}}) {
        // The inputs are good and the name is accepted; the run fails only when the file is to be
        // created, since the folder is not there.
        fmtest::FakeDialogs dialogs({"no/such/folder/out"});
        const CommandRun r = run({hdr, c.scheme, 4}, dialogs);
        EXPECT_EQ(r.status, CommandStatus::failed) << r.out;
        for (const auto& line : c.lines) EXPECT_TRUE(contains(r.out, line)) << r.out;
        EXPECT_TRUE(dialogs.messages.empty()) << c.scheme;
    }
}

// A save name that points at the field maps leaves them as they were.
TEST(CalibrateCommandTest, RefusesToOverwriteTheInputs) {
    fmtest::TempDir dir;
    const fmtest::SchemeRows scheme = fmtest::spiral_scheme(6);
    auto ph = fmtest::ecif_phantom(4, 4, 2, scheme, 6, 4);
    const std::string hdr = write_series("maps", ph.series);
    fmtest::write_scheme("scheme.txt", scheme, 6);
    const auto header_bytes = fmtest::read_bytes("maps.hdr");
    const auto image_bytes = fmtest::read_bytes("maps.img");
    // The first answer becomes maps.hdr once the extension is added. The second is another
    // spelling of that path, which a plain comparison of the two strings would miss.
    for (const std::string answer : {"maps", "./maps.hdr"}) {
        fmtest::FakeDialogs dialogs({answer});
        const CommandRun r = run({hdr, "scheme.txt", 4}, dialogs);
        EXPECT_EQ(r.status, CommandStatus::failed);
        EXPECT_TRUE(contains(r.out, "would replace the input")) << r.out;
        EXPECT_TRUE(dialogs.messages.empty());
        // Both halves of the pair are compared byte for byte, as replacing either would spoil the
        // input.
        EXPECT_EQ(fmtest::read_bytes("maps.hdr"), header_bytes);
        EXPECT_EQ(fmtest::read_bytes("maps.img"), image_bytes);
    }
}

// A series with a fifth dimension: of size 1 it is the four-dimensional series, and the map
// written is four volumes of the grid whose header says so; of size 2 it is refused, rather
// than estimated from its first half and saved as if it were whole.
TEST(CalibrateCommandTest, AFifthDimensionOfOneIsDroppedAndALargerOneRefused) {
    fmtest::TempDir dir;
    const int directions = 6;
    const fmtest::SchemeRows scheme = fmtest::spiral_scheme(directions);
    auto ph = fmtest::ecif_phantom(4, 4, 2, scheme, directions, 4);
    fmtest::write_scheme("scheme.txt", scheme, directions);
    {
        // The fifth size of 1 adds no values: 4 x 4 x 2 x 7 x 1 is the same 224 as without it.
        const std::string hdr = fmtest::write_analyze_pair("maps", {4, 4, 2, directions + 1, 1}, ph.series.voxels);
        fmtest::FakeDialogs dialogs({"ecif"});
        const CommandRun r = run({hdr, "scheme.txt", 4}, dialogs);
        ASSERT_EQ(r.status, CommandStatus::written) << r.out;
        const auto out = read_analyze_header("ecif.hdr");
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->dim[0], 4);
        EXPECT_EQ(out->dim[4], 4);
        const std::vector<double> written = fmtest::read_doubles("ecif.img");
        ASSERT_EQ(written.size(), ph.coefficients.size());
        // The tolerance is close to absolute for small coefficients and relative for large ones,
        // so values near zero do not need an exact match.
        for (std::size_t i = 0; i < written.size(); ++i)
            ASSERT_NEAR(written[i], ph.coefficients[i], 1e-6 * (1 + std::fabs(ph.coefficients[i]))) << i;
    }
    std::vector<double> twice = ph.series.voxels;
    // Doubling the data gives the 448 values that 4 x 4 x 2 x 7 x 2 calls for. The image is
    // therefore long enough, and the refusal rests on the dimensions alone.
    twice.insert(twice.end(), ph.series.voxels.begin(), ph.series.voxels.end());
    const std::string hdr = fmtest::write_analyze_pair("maps2", {4, 4, 2, directions + 1, 2}, twice);
    // A new save name keeps the header written by the first half of the test from being taken for
    // output of this run.
    fmtest::FakeDialogs dialogs({"ecif2"});
    const CommandRun r = run({hdr, "scheme.txt", 4}, dialogs);
    EXPECT_EQ(r.status, CommandStatus::failed);
    EXPECT_TRUE(contains(r.out, "has more than four dimensions")) << r.out;
    EXPECT_FALSE(fs::exists("ecif2.hdr"));
}

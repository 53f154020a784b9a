// The three command buttons, pressed through their callbacks with a scripted chooser,
// on small files: what each writes, what it asks, and what a cancel leaves.

#include <gtest/gtest.h>

#include <FL/Fl_Button.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Round_Button.H>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/analyze.h"
#include "formats/calibration_files.h"
#include "gui_fixtures.h"
#include "support/calib_fixtures.h"
#include "support/ge_fixtures.h"

using namespace fieldmend;

namespace fs = std::filesystem;

namespace {

using fmtest::ScriptedWindow;
using fmtest::TempDir;

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary
// folder, window and empty script. A test queues chooser answers, presses a button, then checks
// what the window recorded and which files exist.
class CommandButtons : public ::testing::Test {
protected:
    TempDir dir;
    ScriptedWindow window;
    // Members are initialised in the order they are declared, and this reference is bound through
    // window.ui, so it has to stay below window.
    DistortionCorrectionUI& ui = *window.ui;

    // Runs a button's callback with the console captured; returns what was printed.
    static std::string press(Fl_Widget* button) {
        // The callback runs to its end inside do_callback, so every answer it will need must be
        // queued before the press, and the captured text is complete on return.
        testing::internal::CaptureStdout();
        button->do_callback();
        return testing::internal::GetCapturedStdout();
    }
    // Walks the subfolders too, so a table saved in the wrong folder under the temporary one is
    // still found. The order of the names is unspecified; the tests here only ask whether the list
    // is empty.
    std::vector<std::string> calbFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            if (entry.path().extension() == ".calb") names.push_back(entry.path().string());
        return names;
    }
};

std::string writeSeries(const std::string& stem, const Image& series) {
    // The grid supplies all four extents, the last being the number of volumes. The returned path
    // serves either as a field's text or as a chooser's answer.
    const Grid& g = series.grid;
    return fmtest::write_analyze_pair(stem, {g.nx(), g.ny(), g.nz(), g.volumes()}, series.voxels);
}

// ---- Calibrate

TEST_F(CommandButtons, CalibrateWithoutASchemeWritesTheTableOfTheFieldMaps) {
    const auto ph = fmtest::plane_phantom(16, 15, 2, 3);
    const auto out = dir.path() / "out";
    fs::create_directories(out);
    ui.fieldMapPath->value(writeSeries(dir.file("maps"), ph.series).c_str());
    // The answer has no extension, yet the table is read back as table.calb: the callback has to
    // add the ending.
    window.answer((out / "table").string());
    press(ui.calibrateButton);

    // A fatal check, because the lines below index opened[0].
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(window.opened[0].request.title, "Save Calibration File");
    EXPECT_EQ(window.opened[0].request.filter, "Calibration Files (*.calb)\t");
    EXPECT_EQ(window.opened[0].directory, ".");
    EXPECT_EQ(ui.lastDirectory, out.string());
    EXPECT_EQ(window.messages, std::vector<std::string>{"Calibration finished!"});
    const int count = static_cast<int>(ph.planes.size());
    const auto table = read_calibration_table((out / "table.calb").string(), count).value();
    // The tolerance is relative: six significant digits round by at most 5 in the seventh, so a
    // plane of 0.002 may differ by 1e-8. A plane of exactly zero would have to match exactly.
    for (int i = 0; i < count; ++i) EXPECT_NEAR(table[i], ph.planes[i], 5e-6 * std::fabs(ph.planes[i])) << i;
}

// The series chosen with "Browse", the scheme with the ECIF group's "Browse", the
// amplitude left at the 4 that the window opens with.
TEST_F(CommandButtons, CalibrateWithASchemeWritesTheEcifMap) {
    const int directions = 6;
    const fmtest::SchemeRows scheme = fmtest::spiral_scheme(directions);
    const auto ph = fmtest::ecif_phantom(6, 5, 3, scheme, directions, 4);
    fmtest::write_scheme(dir.file("scheme.txt"), scheme, directions);
    // Each answer is queued just before the press that uses it, so the series, the scheme and the
    // output name cannot change places.
    window.answer(writeSeries(dir.file("maps"), ph.series));
    press(ui.fieldMapBrowse);
    window.answer(dir.file("scheme.txt"));
    press(ui.ecifSchemeBrowse);
    window.answer(dir.file("ecif"));
    press(ui.calibrateButton);

    // Two browses and one save, so index 2 below is the save chooser.
    ASSERT_EQ(window.opened.size(), 3u);
    EXPECT_EQ(window.opened[2].request.filter, "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t");
    EXPECT_EQ(window.messages, std::vector<std::string>{"Calibration finished!"});
    const auto header = read_analyze_header(dir.file("ecif.hdr").c_str());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->dim[4], 4);
    // 64 is the Analyze code for double, which is why the image is read back as doubles.
    EXPECT_EQ(header->datatype, 64);
    const std::vector<double> written = fmtest::read_doubles(dir.file("ecif.img"));
    ASSERT_EQ(written.size(), ph.coefficients.size());
    // The comparison is by magnitude but the element keeps its sign, hence the fabs below. One
    // tolerance serves all values: a largest coefficient of -2 allows 2e-6 everywhere, including
    // where a coefficient is near zero.
    const double scale = *std::max_element(ph.coefficients.begin(), ph.coefficients.end(),
                                           [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    for (std::size_t i = 0; i < written.size(); ++i)
        EXPECT_NEAR(written[i], ph.coefficients[i], 1e-6 * std::fabs(scale)) << i;
}

TEST_F(CommandButtons, CalibrateCancelledAtTheSaveDialogWritesNothingAndShowsNoBox) {
    const auto ph = fmtest::plane_phantom(8, 8, 1, 2);
    ui.fieldMapPath->value(writeSeries(dir.file("maps"), ph.series).c_str());
    // An empty optional plays the user's cancel. The chooser still counts as opened, but the last
    // directory stays where it was.
    window.answer(std::nullopt);
    press(ui.calibrateButton);
    EXPECT_EQ(window.opened.size(), 1u);
    EXPECT_TRUE(calbFiles().empty());
    EXPECT_TRUE(window.messages.empty());
    EXPECT_EQ(ui.lastDirectory, ".");
}

// No answer is queued, since the empty field must be noticed before a chooser opens; the error
// goes to the console, not to a message box.
TEST_F(CommandButtons, CalibrateWithAnEmptyFieldAsksForNothing) {
    const std::string out = press(ui.calibrateButton);
    EXPECT_EQ(out, "ERROR: filename missing! Fill out fields completely!\n");
    EXPECT_TRUE(window.opened.empty());
    EXPECT_TRUE(window.messages.empty());
}

// ---- GE

TEST_F(CommandButtons, GeWritesTheTableOfTheChosenPfile) {
    // Separate folders for input and output show which of the two choosers set each directory
    // checked below.
    const auto scans = dir.path() / "scans";
    const auto tables = dir.path() / "tables";
    fs::create_directories(scans);
    fs::create_directories(tables);
    const SyntheticPfile phantom = fmtest::write_ge_phantom((scans / "P12345.p").string());
    window.answer((scans / "P12345.p").string());
    window.answer((tables / "run1").string());
    ui.rawPhaseMode->value(1);
    // In FLTK, setting a value from code does not run the callback, so it is called here to switch
    // the buttons on and off.
    ui.rawPhaseMode->do_callback();
    ASSERT_TRUE(ui.geButton->active());
    press(ui.geButton);

    ASSERT_EQ(window.opened.size(), 2u);
    EXPECT_EQ(window.opened[0].request.title, "GE P File");
    EXPECT_EQ(window.opened[0].request.filter, "GE p Files (*.p)\t");
    EXPECT_EQ(window.opened[0].directory, ".");
    EXPECT_EQ(window.opened[1].request.kind, ChooserKind::save_new);
    EXPECT_EQ(window.opened[1].request.title, "Save Calibration File");
    EXPECT_EQ(window.opened[1].directory, scans.string()) << "the save chooser opens where the P-file was";
    EXPECT_EQ(ui.lastDirectory, tables.string());
    EXPECT_EQ(std::string(ui.rawPhasePath->value()), (scans / "P12345.p").string());
    EXPECT_EQ(window.messages,
              std::vector<std::string>{"GE import finished!\nWrote " + (tables / "run1.calb").string()});

    // Six rows of the phantom's planes, to the six digits that the file keeps.
    const auto table = read_calibration_table((tables / "run1.calb").string(), 24).value();
    const auto want = fmtest::expected_ge_table(phantom);
    ASSERT_EQ(table.size(), want.size());
    // The small absolute term gives planes at or near zero some room; at 0.002 the relative part,
    // 1e-8, outweighs it.
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(table[i], want[i], 1e-11 + 5e-6 * std::fabs(want[i])) << "value " << i;
}

// A P-file named in the raw-phase field is the one read: GE asks only for the table's name.
TEST_F(CommandButtons, GeReadsTheRawPhaseFieldsPfile) {
    fmtest::write_ge_phantom(dir.file("named.p"));
    ui.rawPhaseMode->value(1);
    ui.rawPhaseMode->do_callback();
    EXPECT_FALSE(ui.calibrateButton->active()) << "Calibrate reads the field maps, not the raw phase";
    ui.rawPhasePath->value(dir.file("named.p").c_str());
    window.answer(dir.file("from-field"));
    press(ui.geButton);
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(window.opened[0].request.kind, ChooserKind::save_new);
    EXPECT_TRUE(fs::exists(dir.file("from-field.calb")));
    ui.fieldMapMode->value(1);
    ui.fieldMapMode->do_callback();
    EXPECT_TRUE(ui.calibrateButton->active());
    EXPECT_FALSE(ui.geButton->active() || ui.siemensButton->active());
}

TEST_F(CommandButtons, GeCancelledAtTheSaveDialogWritesNoTable) {
    fmtest::write_ge_phantom(dir.file("scan.p"));
    window.answer(dir.file("scan.p"));
    window.answer(std::nullopt);
    // The mode is not switched first: do_callback runs whether or not the button is active.
    press(ui.geButton);
    EXPECT_TRUE(calbFiles().empty());
    // The dumps exist although the save was cancelled, so the P-file is processed before the
    // table's name is asked.
    EXPECT_TRUE(fs::exists(dir.file("grad.txt"))) << "the run's dumps stay";
    EXPECT_EQ(std::string(ui.rawPhasePath->value()), dir.file("scan.p"));
    EXPECT_EQ(ui.lastDirectory, dir.path().string());
    EXPECT_TRUE(window.messages.empty());
}

TEST_F(CommandButtons, GeAsksBeforeSavingOverAnExistingTable) {
    fmtest::write_ge_phantom(dir.file("scan.p"));
    fmtest::write_text(dir.file("old.calb"), "kept\n");
    window.answer(dir.file("scan.p"));
    window.answer(dir.file("old.calb"));
    window.replaces.replace = false;
    press(ui.geButton);
    // Exactly one question, with the path as answered: a name already ending in .calb gets no
    // second ending.
    EXPECT_EQ(window.replaces.questions, std::vector<std::string>{dir.file("old.calb")});
    EXPECT_EQ(fmtest::read_text(dir.file("old.calb")), "kept\n");
}

TEST_F(CommandButtons, GeWithAnUnreadablePfileShowsItsPathAndAsksNoMore) {
    window.answer(dir.file("missing.p"));
    // This answer must stay unused; it would let a wrongly opened save chooser go through and be
    // counted.
    window.answer(dir.file("never.calb"));
    const std::string out = press(ui.geButton);
    EXPECT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(std::string(ui.rawPhasePath->value()), dir.file("missing.p"));
    EXPECT_NE(out.find("Error: Data read in failed. \n"), std::string::npos) << out;
    EXPECT_TRUE(calbFiles().empty());
}

TEST_F(CommandButtons, GeCancelledAtTheOpenDialogChangesNothing) {
    window.answer(std::nullopt);
    press(ui.geButton);
    EXPECT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(std::string(ui.rawPhasePath->value()), "");
    EXPECT_EQ(ui.lastDirectory, ".");
    EXPECT_TRUE(calbFiles().empty());
}

}  // namespace

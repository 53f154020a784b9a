// Choosing input files: the six browse handlers, "Use:" and the mode switch,
// driven through the widgets' own callbacks with a scripted chooser.

#include <gtest/gtest.h>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Value_Input.H>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formats/image_io.h"
#include "gui_fixtures.h"

using namespace fieldmend;

namespace {

using fmtest::ScriptedWindow;
using fmtest::TempDir;

// Everything a handler may change, to compare before and after.
struct Snapshot {
    // Filled in the fixed order of the list in snapshot().
    // UnreadableHeaderKeepsThePathAndChangesNothingElse overwrites entries by position (0 DTI, 1
    // B0 map, 5 field maps), so a path field added before those shifts its indices.
    std::vector<std::string> texts;
    // The size and number fields come first, then the values of the two mode buttons and of
    // "Use:", so a button that flips by itself also breaks equality.
    std::vector<double> numbers;
    std::vector<bool> active;
    std::string lastDirectory;
    bool operator==(const Snapshot& o) const {
        return texts == o.texts && numbers == o.numbers && active == o.active && lastDirectory == o.lastDirectory;
    }
};

// Reads the widgets without running a callback, so taking a snapshot cannot disturb the state
// being compared. A new widget that a handler may change has to be added to one of these lists, or
// the "changes nothing" tests will not notice it.
Snapshot snapshot(const DistortionCorrectionUI& ui) {
    Snapshot s;
    // The casts give the braced list one element type, because the paths and the data type outputs
    // are different widget classes.
    for (const Fl_Input_* field :
         {static_cast<const Fl_Input_*>(ui.dtiPath), static_cast<const Fl_Input_*>(ui.b0MapPath),
          static_cast<const Fl_Input_*>(ui.calibrationPath), static_cast<const Fl_Input_*>(ui.correctionSchemePath),
          static_cast<const Fl_Input_*>(ui.rawPhasePath), static_cast<const Fl_Input_*>(ui.fieldMapPath),
          static_cast<const Fl_Input_*>(ui.ecifSchemePath), static_cast<const Fl_Input_*>(ui.dtiDataType),
          static_cast<const Fl_Input_*>(ui.b0DataType), static_cast<const Fl_Input_*>(ui.fieldMapDataType)})
        s.texts.emplace_back(field->value());
    for (const Fl_Value_Input* v :
         {ui.dtiDimX, ui.dtiDimY, ui.dtiDimZ, ui.dtiDimW, ui.b0DimX, ui.b0DimY, ui.b0DimZ, ui.fieldMapDimX,
          ui.fieldMapDimY, ui.fieldMapDimZ, ui.fieldMapDimW, ui.acquisitionTime, ui.gradientAmplitude})
        s.numbers.push_back(v->value());
    s.numbers.push_back(ui.rawPhaseMode->value());
    s.numbers.push_back(ui.fieldMapMode->value());
    s.numbers.push_back(ui.useCalibration->value());
    // Widgets that the mode switch, the "Use:" rule or a field map header can turn on and off.
    // active() reports the widget's own flag and not its parents', so it does not matter which
    // page is showing.
    Fl_Widget* const all[] = {ui.calibrationPath,        ui.calibrationBrowse, ui.correctionSchemePath,
                              ui.correctionSchemeBrowse, ui.geButton,          ui.siemensButton,
                              ui.phillipsButton,         ui.fieldMapPath,      ui.fieldMapBrowse,
                              ui.fieldMapDimX,           ui.fieldMapDimY,      ui.fieldMapDimZ,
                              ui.fieldMapDimW,           ui.fieldMapDataType,  ui.ecifSchemePath,
                              ui.ecifSchemeBrowse,       ui.gradientAmplitude};
    for (const Fl_Widget* w : all) s.active.push_back(w->active() != 0);
    s.lastDirectory = ui.lastDirectory;
    return s;
}

// Writes only a header, with whatever dims and datatype the case needs.
std::string write_header(const std::string& path, std::vector<int> dims, int datatype) {
    // The {1} is only a placeholder size: dim is cleared next, so the file holds exactly the
    // numbers the case lists and zeros after them.
    AnalyzeHeader h = fmtest::make_header({1}, datatype);
    std::fill(std::begin(h.dim), std::end(h.dim), 0);
    // dims starts with dim[0], the count of dimensions, not with a size: {3, 64, 64, 20, 5}
    // declares three dimensions of 64, 64 and 20 and leaves a stray 5 in dim[4]. Entries past the
    // eighth are dropped.
    for (std::size_t i = 0; i < dims.size() && i < 8; ++i) h.dim[i] = static_cast<std::int16_t>(dims[i]);
    std::vector<char> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    fmtest::write_bytes(path, bytes);
    return path;
}

// The unnamed "Browse" of a path field is the widget created right after it.
Fl_Button* browseButtonOf(Fl_Widget* field) {
    // Depends on the order in which the window creates its widgets. The cast is unchecked, so
    // inserting a widget between a path field and its button makes this return the wrong object;
    // the field must also have a parent group.
    Fl_Group* group = field->parent();
    return static_cast<Fl_Button*>(group->child(group->find(field) + 1));
}

// Shared by all tests here. The member order matters: ui refers into window and so has to be
// declared after it, and dir, declared first, outlives the window.
class InputSelection : public ::testing::Test {
protected:
    TempDir dir;
    ScriptedWindow window;
    DistortionCorrectionUI& ui = *window.ui;

    // Presses a widget as the user would: buttons toggle first, then their callback runs.
    static void press(Fl_Button* button) {
        // do_callback() alone does not change a button's value, while the "Use:" and mode handlers
        // are tested against the value a real click leaves. Plain browse buttons skip the toggle
        // and only run their callback.
        if (button->type() == FL_TOGGLE_BUTTON) button->value(!button->value());
        button->do_callback();
    }
    bool calibrationActive() const { return ui.calibrationPath->active() && ui.calibrationBrowse->active(); }
    bool correctionSchemeActive() const {
        return ui.correctionSchemePath->active() && ui.correctionSchemeBrowse->active();
    }
    // Not the negation of correctionSchemeActive(): if only one of the field and its button is on,
    // both helpers return false. Tests that expect the scheme to be off use this one, so a
    // half-disabled pair fails.
    bool correctionSchemeInactive() const {
        return !ui.correctionSchemePath->active() && !ui.correctionSchemeBrowse->active();
    }
};

// ---- each browse button: its chooser, and that cancelling it changes nothing

struct BrowseCase {
    // Becomes the suffix of the generated test name, so it has to be unique and made of letters
    // and digits.
    const char* name;
    // A function and not a widget pointer, because the table is built before any window exists;
    // each test applies it to its own window.
    std::function<Fl_Button*(DistortionCorrectionUI&)> button;
    const char* title;
    const char* filter;
};

// Lets GoogleTest print a failing parameter by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const BrowseCase& c) { return os << c.name; }

class BrowseButtons : public InputSelection, public ::testing::WithParamInterface<BrowseCase> {};

// The titles and filters are compared character for character, including the tabs that separate
// the filter entries and the one that ends the image filters.
const BrowseCase browse_cases[] = {
    {"Dti", [](DistortionCorrectionUI& ui) { return browseButtonOf(ui.dtiPath); }, "DTI File",
     "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t"},
    {"B0Map", [](DistortionCorrectionUI& ui) { return browseButtonOf(ui.b0MapPath); }, "B0 Map Real File",
     "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t"},
    {"FieldMaps", [](DistortionCorrectionUI& ui) { return ui.fieldMapBrowse; }, "B0 and DW Field Maps File",
     "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t"},
    {"Calibration", [](DistortionCorrectionUI& ui) { return ui.calibrationBrowse; }, "ECIF Map File",
     "Calibration Files (*.{calb,hdr})"},
    {"CorrectionScheme", [](DistortionCorrectionUI& ui) { return ui.correctionSchemeBrowse; },
     "Diffusion Weighting Directional Scheme", "Diffusion Directional Scheme Files (*.{grads,txt})"},
    {"EcifScheme", [](DistortionCorrectionUI& ui) { return ui.ecifSchemeBrowse; },
     "Diffusion Weighting Directional Scheme", "Diffusion Directional Scheme Files (*.{grads,txt})"},
};

TEST_P(BrowseButtons, OpenChooserHasItsTitleAndFilterAndOpensInLastDirectory) {
    // A known folder, different from the "." a new window starts with, so the check on the opened
    // directory cannot pass by default.
    ui.lastDirectory = dir.path().string();
    window.answer(std::nullopt);
    GetParam().button(ui)->do_callback();
    // Stops here if no chooser opened, since the checks below index the first entry.
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(window.opened[0].directory, dir.path().string());
    EXPECT_EQ(window.opened[0].request.kind, ChooserKind::open_existing);
    EXPECT_EQ(window.opened[0].request.title, GetParam().title);
    EXPECT_EQ(window.opened[0].request.filter, GetParam().filter);
}

TEST_P(BrowseButtons, CancelChangesNothing) {
    // Start from a state where every rule has something to change.
    ui.calibrationPath->value("old.hdr");
    ui.dtiDimX->value(7);
    // Need not exist: it is assigned directly and the chooser is cancelled, so the test only asks
    // that the text survives.
    ui.lastDirectory = "/somewhere";
    const Snapshot before = snapshot(ui);
    window.answer(std::nullopt);
    GetParam().button(ui)->do_callback();
    EXPECT_TRUE(snapshot(ui) == before);
    EXPECT_TRUE(window.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(EachBrowse, BrowseButtons, ::testing::ValuesIn(browse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- header display

TEST_F(InputSelection, DtiHeaderFillsPathTypeAndFourSizes) {
    // 4 x 5 x 3 x 7 = 420 voxels. The last argument is the datatype code, and 4 is displayed as
    // "Short".
    const auto hdr = fmtest::write_analyze_pair(dir.file("dti"), {4, 5, 3, 7}, std::vector<double>(420, 1), 4);
    window.answer(hdr);
    // The DTI button has no member of its own in the window, so it is found through its neighbour.
    press(browseButtonOf(ui.dtiPath));
    EXPECT_EQ(std::string(ui.dtiPath->value()), hdr);
    EXPECT_STREQ(ui.dtiDataType->value(), "Short");
    EXPECT_EQ(ui.dtiDimX->value(), 4);
    EXPECT_EQ(ui.dtiDimY->value(), 5);
    EXPECT_EQ(ui.dtiDimZ->value(), 3);
    EXPECT_EQ(ui.dtiDimW->value(), 7);
    EXPECT_EQ(ui.lastDirectory, dir.path().string());
}

// A NIfTI file, which the chooser offers, shows its stored type and sizes (it is never read as Analyze).
TEST_F(InputSelection, NiftiHeadersShowTheirTypeAndSizes) {
    for (const char* name : {"series.nii", "series.nii.gz"}) {
        SCOPED_TRACE(name);
        Image series;
        series.grid = make_grid(6, 5, 4, 3);
        series.grid.dimensions = 4;
        series.voxels.assign(series.grid.voxel_count(), 1.5);
        ASSERT_TRUE(write_image(dir.file(name), series));
        window.answer(dir.file(name));
        press(browseButtonOf(ui.dtiPath));
        // The streamed text is evaluated only when the check fails, that is when there is an
        // alert, so front() is not called on an empty list.
        EXPECT_TRUE(window.alerts.empty()) << window.alerts.front();
        // The type is worded differently here from an Analyze header, where the same kind of data
        // is shown as "Float".
        EXPECT_STREQ(ui.dtiDataType->value(), "FLOAT32");
        EXPECT_EQ(ui.dtiDimX->value(), 6);
        EXPECT_EQ(ui.dtiDimY->value(), 5);
        EXPECT_EQ(ui.dtiDimZ->value(), 4);
        EXPECT_EQ(ui.dtiDimW->value(), 3);
        // Each chooser call takes one answer from the queue, so the same name is queued again for
        // the field map button.
        window.answer(dir.file(name));
        press(browseButtonOf(ui.fieldMapPath));
        EXPECT_EQ(ui.fieldMapDimW->value(), 3);
    }
}

// A path typed into a field shows its header at once, and nothing while it names no image; the
// size fields only show the header (no typing, no dragging).
TEST_F(InputSelection, TypedPathsRefreshTheHeaderFields) {
    const auto hdr = fmtest::write_analyze_pair(dir.file("maps"), {48, 48, 3, 5}, std::vector<double>(48 * 48 * 15));
    // Starts from sizes the header does not have, so the 48 and 5 below can only come from the
    // file.
    for (Fl_Value_Input* v : {ui.fieldMapDimX, ui.fieldMapDimY, ui.fieldMapDimZ, ui.fieldMapDimW}) v->value(96);
    ui.fieldMapPath->value(hdr.c_str());
    ui.fieldMapPath->do_callback();
    EXPECT_EQ(ui.fieldMapDimX->value(), 48);
    EXPECT_EQ(ui.fieldMapDimW->value(), 5);
    EXPECT_STREQ(ui.fieldMapDataType->value(), "Double");
    // The name as it stands one letter before "maps" is complete. It names no image, so the sizes
    // fall back to 0 and the type to empty rather than keeping the previous header's values.
    ui.fieldMapPath->value(dir.file("map").c_str());
    ui.fieldMapPath->do_callback();
    EXPECT_EQ(ui.fieldMapDimX->value(), 0);
    EXPECT_STREQ(ui.fieldMapDataType->value(), "");
    // output() stops the value from being dragged and readonly() stops typing into the inner text
    // input; either one alone would leave the other way open. One field from each header group is
    // sampled.
    for (Fl_Value_Input* v : {ui.dtiDimX, ui.b0DimZ, ui.fieldMapDimW}) EXPECT_TRUE(v->output() && v->input.readonly());
}

TEST_F(InputSelection, DtiHeaderWithThreeDimensionsSetsOnlyTheType) {
    // The 9s show which fields were written. dim[0] is 3, so not even the valid 64, 64 and 20 are
    // copied, and the 5 beyond the count is not taken for a fourth size.
    for (Fl_Value_Input* v : {ui.dtiDimX, ui.dtiDimY, ui.dtiDimZ, ui.dtiDimW}) v->value(9);
    window.answer(write_header(dir.file("vol.hdr"), {3, 64, 64, 20, 5}, 16));
    press(browseButtonOf(ui.dtiPath));
    EXPECT_STREQ(ui.dtiDataType->value(), "Float");
    for (Fl_Value_Input* v : {ui.dtiDimX, ui.dtiDimY, ui.dtiDimZ, ui.dtiDimW}) EXPECT_EQ(v->value(), 9);
}

// The sizes the correction reads: a header of two dimensions is one slice, whatever its dim[3] holds.
TEST_F(InputSelection, B0HeaderSetsThreeSizesAsTheCorrectionReadsThem) {
    // dim[0] is 2, so the sizes are 64 x 32 and the 12 after them is ignored, giving 1 for Z.
    // Unlike the DTI fields, the B0 fields are filled with fewer than four dimensions.
    window.answer(write_header(dir.file("b0.hdr"), {2, 64, 32, 12}, 64));
    press(browseButtonOf(ui.b0MapPath));
    EXPECT_STREQ(ui.b0DataType->value(), "Double");
    EXPECT_EQ(ui.b0DimX->value(), 64);
    EXPECT_EQ(ui.b0DimY->value(), 32);
    EXPECT_EQ(ui.b0DimZ->value(), 1);
}

TEST_F(InputSelection, UnknownDatatypeIsShownAsUnknown) {
    // Datatype code 32 has no display name in the window, but the sizes are still filled in, as
    // the fourth one shows.
    window.answer(write_header(dir.file("odd.hdr"), {4, 2, 2, 2, 2}, 32));
    press(browseButtonOf(ui.dtiPath));
    EXPECT_STREQ(ui.dtiDataType->value(), "Unknown");
    EXPECT_EQ(ui.dtiDimW->value(), 2);
}

TEST_F(InputSelection, FieldMapHeaderFillsSizesAndActivatesTheEcifWidgetsForGood) {
    // 3 x 3 x 2 x 4 = 72 voxels, with datatype code 8 displayed as "Integer".
    window.answer(fmtest::write_analyze_pair(dir.file("maps"), {3, 3, 2, 4}, std::vector<double>(72), 8));
    press(ui.fieldMapBrowse);
    EXPECT_STREQ(ui.fieldMapDataType->value(), "Integer");
    EXPECT_EQ(ui.fieldMapDimW->value(), 4);
    EXPECT_TRUE(ui.ecifSchemePath->active() && ui.ecifSchemeBrowse->active() && ui.gradientAmplitude->active());
    // Neither mode switch nor a later failed choice turns them off again.
    press(ui.rawPhaseMode);
    press(ui.fieldMapMode);
    window.answer(dir.file("missing.hdr"));
    // The failed read prints to standard output; capturing it keeps the expected error out of the
    // test log.
    testing::internal::CaptureStdout();
    press(ui.fieldMapBrowse);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ui.ecifSchemePath->active() && ui.ecifSchemeBrowse->active() && ui.gradientAmplitude->active());
}

TEST_F(InputSelection, UnreadableHeaderKeepsThePathAndChangesNothingElse) {
    const std::string missing = dir.file("gone.hdr");
    const std::string line = "ERROR: File read error!";
    // The path field and its place in the snapshot's texts.
    for (auto [field, index] : {std::pair{ui.dtiPath, 0}, std::pair{ui.b0MapPath, 1}, std::pair{ui.fieldMapPath, 5}}) {
        // Taken again on each pass, because the earlier passes have already left their missing
        // path in another field.
        Snapshot expected = snapshot(ui);
        expected.texts[index] = missing;
        // The folder moves even though the file cannot be read, because the folder itself exists.
        expected.lastDirectory = dir.path().string();
        window.answer(missing);
        testing::internal::CaptureStdout();
        press(browseButtonOf(field));
        const std::string out = testing::internal::GetCapturedStdout();
        // The path line must be followed directly by the general read error, so the two messages
        // are searched for as one string.
        EXPECT_NE(out.find("ERROR: Header file, " + missing + ", cannot be opened!\n" + line), std::string::npos)
            << out;
        // Not on the console alone: the window shows it.
        ASSERT_FALSE(window.alerts.empty());
        EXPECT_NE(window.alerts.back().find(missing), std::string::npos) << window.alerts.back();
        // Equality covers what must stay put: sizes, data types, mode buttons and the active state
        // of the listed widgets.
        EXPECT_TRUE(snapshot(ui) == expected);
    }
    // Only a header that was read turns the ECIF widgets on, so the failed field map choice has
    // left them off.
    EXPECT_FALSE(ui.ecifSchemePath->active());
    EXPECT_TRUE(window.messages.empty());
    // One alert for each of the three failures, so a handler that reports the same error twice is
    // caught too.
    EXPECT_EQ(window.alerts.size(), 3u);
}

// ---- "Use:" and the calibration file

TEST_F(InputSelection, UseWithoutPathActivatesOnlyTheCalibrationField) {
    press(ui.useCalibration);
    EXPECT_TRUE(calibrationActive());
    EXPECT_TRUE(correctionSchemeInactive());
    press(ui.useCalibration);
    // Checks both widgets with "or", since !calibrationActive() would also hold with just one of
    // them turned off.
    EXPECT_FALSE(ui.calibrationPath->active() || ui.calibrationBrowse->active());
    EXPECT_TRUE(correctionSchemeInactive());
}

// Only an ECIF map (a ".hdr" calibration) is expanded over a gradient scheme; a ".calb"
// table carries its own directions, so the scheme field stays off for it.
TEST_F(InputSelection, UseActivatesTheSchemeForAnEcifMapOnly) {
    struct Case {
        const char* path;
        bool use;
        bool scheme;
    };
    // The ending decides, whatever its case or leading folder: "maps/ecif.hdr" counts as a map,
    // while "ecif.hdr.old" does not because ".hdr" is not at its end. An empty path or an unticked
    // "Use:" keeps the scheme off.
    const Case cases[] = {
        {"run1.calb", true, false},  {"ecif.hdr", true, true}, {"ecif.hdr", false, false},
        {"ECIF.HDR", true, true},    {"", true, false},        {"maps/ecif.hdr", true, true},
        {"ECIF.NII.GZ", true, true}, {"ecif.img", true, true}, {"ecif.hdr.old", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.use ? " used" : " not used"));
        ui.calibrationPath->value(c.path);
        // Set directly instead of through press(), because a toggle would depend on the state the
        // previous case left.
        ui.useCalibration->value(c.use ? 1 : 0);
        ui.useCalibration->do_callback();
        EXPECT_EQ(correctionSchemeActive(), c.scheme);
        EXPECT_EQ(correctionSchemeInactive(), !c.scheme);
        EXPECT_EQ(ui.amplitudeNote->active() != 0, c.scheme) << "the amplitude note goes with the scheme";
        // Typing a name in the field applies the same rule at once.
        ui.calibrationPath->value("");
        // Clearing the field first turns the scheme off, so the check after retyping the path
        // proves that this callback turned it on and not the "Use:" callback above.
        ui.calibrationPath->do_callback();
        EXPECT_TRUE(correctionSchemeInactive());
        ui.calibrationPath->value(c.path);
        ui.calibrationPath->do_callback();
        EXPECT_EQ(correctionSchemeActive(), c.scheme);
    }
}

// Goes from table to map and back to table, so the rule is seen working in both directions. None
// of these files is written: the choice is judged by its name alone.
TEST_F(InputSelection, EcifMapChoiceActivatesTheSchemeAndATableChoiceTurnsItOff) {
    press(ui.useCalibration);
    window.answer(dir.file("table.calb"));
    press(ui.calibrationBrowse);
    EXPECT_TRUE(correctionSchemeInactive());
    window.answer(dir.file("ecif.hdr"));
    press(ui.calibrationBrowse);
    EXPECT_TRUE(correctionSchemeActive());
    window.answer(dir.file("table.calb"));
    press(ui.calibrationBrowse);
    EXPECT_EQ(std::string(ui.calibrationPath->value()), dir.file("table.calb"));
    EXPECT_TRUE(correctionSchemeInactive());
    press(ui.useCalibration);  // off
    EXPECT_FALSE(ui.calibrationPath->active() || ui.calibrationBrowse->active());
    EXPECT_TRUE(correctionSchemeInactive());
}

// The window asks for a scheme exactly when the command will read the name as an ECIF map.
TEST_F(InputSelection, UpperCaseHdrIsAnEcifMapAsTheCommandReadsIt) {
    press(ui.useCalibration);
    window.answer(dir.file("ECIF.HDR"));
    press(ui.calibrationBrowse);
    EXPECT_TRUE(correctionSchemeActive());
}

TEST_F(InputSelection, SchemeBrowsersFillTheirFieldsOnly) {
    window.answer(dir.file("dirs.grads"));
    // Calls the callback directly, which runs even while the button is inactive, as the correction
    // scheme button is in a new window.
    ui.correctionSchemeBrowse->do_callback();
    window.answer(dir.file("dirs.txt"));
    ui.ecifSchemeBrowse->do_callback();
    EXPECT_EQ(std::string(ui.correctionSchemePath->value()), dir.file("dirs.grads"));
    EXPECT_EQ(std::string(ui.ecifSchemePath->value()), dir.file("dirs.txt"));
    // Filling in a scheme path does not turn its field on; that stays up to "Use:" and the
    // calibration name.
    EXPECT_TRUE(correctionSchemeInactive());
}

// ---- where the next chooser opens

TEST_F(InputSelection, NextChooserOpensWhereTheLastChoiceWasMade) {
    const auto sub = dir.path() / "series";
    std::filesystem::create_directory(sub);
    window.answer((sub / "dti.hdr").string());  // unreadable: the directory moves all the same
    testing::internal::CaptureStdout();
    press(browseButtonOf(ui.dtiPath));
    testing::internal::GetCapturedStdout();
    window.answer(std::nullopt);
    ui.ecifSchemeBrowse->do_callback();
    ASSERT_EQ(window.opened.size(), 2u);
    // A new window starts in the current folder. The second entry shows the move, since the two
    // choosers belong to different buttons and share only lastDirectory.
    EXPECT_EQ(window.opened[0].directory, ".");
    EXPECT_EQ(window.opened[1].directory, sub.string());
    EXPECT_EQ(ui.lastDirectory, sub.string()) << "a cancel keeps it";
}

// A name in a folder that does not exist (a mistyped one) never becomes where choosers open.
TEST_F(InputSelection, AFolderThatDoesNotExistIsNeverRemembered) {
    const auto sub = dir.path() / "series";
    std::filesystem::create_directory(sub);
    // Set to a real folder other than the default, so the test can tell "kept" from "reset to the
    // start value".
    ui.lastDirectory = sub.string();
    testing::internal::CaptureStdout();
    // Neither "r" nor "r/d" exists. This differs from the test above, where only the file was
    // missing and its folder was there to be remembered.
    window.answer((dir.path() / "r" / "d" / "g.hdr").string());
    press(browseButtonOf(ui.dtiPath));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ui.lastDirectory, sub.string());
}

// ---- the mode switch

TEST_F(InputSelection, RawPhaseModeClickedTwiceStaysInRawPhaseMode) {
    Fl_Widget* const fieldMapWidgets[] = {ui.fieldMapPath, ui.fieldMapDimX,   ui.fieldMapDimY,    ui.fieldMapDimZ,
                                          ui.fieldMapDimW, ui.fieldMapBrowse, ui.fieldMapDataType};
    // Given a value so that the check at the end can show that switching modes does not clear the
    // path.
    ui.rawPhasePath->value("/scans/P12345.7");
    // The first press sets the button to 1 and the second back to 0, yet the widgets must be the
    // same after both: the handler selects the mode and does not follow the button's value.
    for (int click = 0; click < 2; ++click) {
        press(ui.rawPhaseMode);
        for (Fl_Widget* w : fieldMapWidgets) EXPECT_FALSE(w->active());
        for (Fl_Widget* w : {ui.geButton, ui.siemensButton, ui.phillipsButton}) EXPECT_TRUE(w->active());
        EXPECT_EQ(ui.fieldMapMode->value(), 0);
    }
    EXPECT_EQ(ui.rawPhaseMode->value(), 0) << "the second click turned the button off";
    press(ui.fieldMapMode);
    for (Fl_Widget* w : fieldMapWidgets) EXPECT_TRUE(w->active());
    for (Fl_Widget* w : {ui.geButton, ui.siemensButton, ui.phillipsButton}) EXPECT_FALSE(w->active());
    EXPECT_EQ(ui.rawPhaseMode->value(), 0);
    EXPECT_EQ(ui.fieldMapMode->value(), 1);
    EXPECT_STREQ(ui.rawPhasePath->value(), "/scans/P12345.7");
    // Returning to field map mode turns on that mode's own widgets but not the ECIF ones, which
    // wait for a field map header.
    EXPECT_FALSE(ui.ecifSchemePath->active());
}

TEST_F(InputSelection, SwitchingModesKeepsTheRoundButtonsExclusive) {
    press(ui.fieldMapMode);
    press(ui.rawPhaseMode);
    EXPECT_EQ(ui.rawPhaseMode->value(), 1);
    EXPECT_EQ(ui.fieldMapMode->value(), 0);
    // 1 is raw phase and 2 is field maps; any other number has to leave the buttons and the active
    // widgets as they were.
    ui.selectInputMode(3);  // not a mode
    EXPECT_EQ(ui.rawPhaseMode->value(), 1);
    EXPECT_TRUE(ui.geButton->active());
}

}  // namespace

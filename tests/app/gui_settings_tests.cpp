// "fieldmend.ini": the parser on plain text, then the window built over a file.
// (Help is shown by the real window: tests/app/test_window.sh.)

#include <gtest/gtest.h>

#include <FL/Fl_File_Input.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Value_Input.H>

#include <filesystem>
#include <optional>
#include <string>

#include "app/gui/settings_file.h"
#include "gui_fixtures.h"

using namespace fieldmend;

namespace {

using fmtest::ScriptedWindow;
using fmtest::TempDir;
using Path = std::optional<std::string>;

struct SettingsCase {
    const char* name;
    std::string text;
    double time;
    std::string directory;
    Path dti, b0, calibration, fieldMaps;
    bool fieldMapMode;
};

std::ostream& operator<<(std::ostream& os, const SettingsCase& c) { return os << c.name; }

const std::string complete = "Time of acquisition = 52.5\n"
                             "Directory =/data/scans#\n"
                             "DTI =/data/dti.hdr#\n"
                             "B0 =/data/b0 map.hdr#\n"
                             "Calibration =/data/run1.calb#\n"
                             "Field maps =/data/maps.hdr#\n";
const std::string long_value(250, 'a');

const SettingsCase settings_cases[] = {
    {"Complete", complete, 52.5, "/data/scans", "/data/dti.hdr", "/data/b0 map.hdr", "/data/run1.calb",
     "/data/maps.hdr", true},
    {"OnlyTheOrderOfEqualsMatters",
     "label\n= \n 61e1 # ignored\n=/d=x# label ignored\n=  spaced #\n=\nnew line#\n= #=/f.hdr#", 610, "/d=x",
     "  spaced ", "\nnew line", " ", "/f.hdr", true},
    {"FirstValueOnly", "Time of acquisition = 61\n", 61, ".", {}, {}, {}, {}, false},
    {"FirstValueAtEndOfFile", "t=-3.25", -3.25, ".", {}, {}, {}, {}, false},
    {"FirstValueMissingAtEndOfFile", "t=  ", 44, ".", {}, {}, {}, {}, false},
    {"MissingHashSwallowsTheNextLine",
     "T=40\nDir=/data#\nDTI=/data/dti.hdr\nB0=/data/b0.hdr#\nCal=/data/run1.calb#\nMaps=/data/maps.hdr#\n",
     40,
     "/data",
     "/data/dti.hdr\nB0=/data/b0.hdr",
     "/data/run1.calb",
     "/data/maps.hdr",
     {},
     false},
    {"NonNumericFirstValue", "T=fast\nDir=/data#\nDTI=/data/dti.hdr#\nB0=/b0.hdr#\nCal=/c.calb#\nMaps=/m.hdr#\n", 44,
     "", "", "", "", "", true},
    {"LastValueClosedByEndOfFile", "T=40\nDir=/d#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\nMaps=/m.hdr\n", 40, "/d",
     "/a.hdr", "/b.hdr", "/c.calb", "/m.hdr\n", true},
    {"ValueClosedByEndOfFileStopsTheReading", "T=40\nDir=/d#\nDTI=/a.hdr", 40, "/d", "/a.hdr", {}, {}, {}, false},
    {"OverLongValueKeeps199AndEmptiesTheRest",
     "T=40\nDir=" + long_value + "#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\nMaps=/m.hdr#\n", 40, std::string(199, 'a'),
     "", "", "", "", true},
    {"ValueOfExactly199IsKeptWhole",
     "T=40\nDir=" + std::string(199, 'b') + "#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\nMaps=/m.hdr#", 40,
     std::string(199, 'b'), "/a.hdr", "/b.hdr", "/c.calb", "/m.hdr", true},
    {"EmptyFile", "", 44, ".", {}, {}, {}, {}, false},
    {"NoEqualsSign", "just some words\n# and a comment\n", 44, ".", {}, {}, {}, {}, false},
    {"EmptyLastValueAtEndOfFile", "T=1=a#=b#=c#=d#=", 1, "a", "b", "c", "d", "", true},
    {"BinaryBytesInsteadOfANumber", std::string("T=\0\1\2=x#", 9), 44, "", "", "", "", "", true},
};

class SettingsParser : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsParser, ReadsTheValuesInOrder) {
    const SettingsCase& c = GetParam();
    const SettingsValues v = parse_settings(c.text);
    EXPECT_EQ(v.acquisitionTime, c.time);  // decimal text converted once: exact
    EXPECT_EQ(v.lastDirectory, c.directory);
    EXPECT_EQ(v.dtiPath, c.dti);
    EXPECT_EQ(v.b0MapPath, c.b0);
    EXPECT_EQ(v.calibrationPath, c.calibration);
    EXPECT_EQ(v.fieldMapPath, c.fieldMaps);
    EXPECT_EQ(v.fieldMapMode, c.fieldMapMode);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsParser, ::testing::ValuesIn(settings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the window over a settings file

class WindowSettings : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(WindowSettings, CompleteFileFillsTheWidgetsAndTurnsOnlyTheFieldMapButtonOn) {
    fmtest::write_text(dir.file(settings_file_name), complete);
    ScriptedWindow window;
    const DistortionCorrectionUI& ui = *window.ui;
    EXPECT_EQ(ui.acquisitionTime->value(), 52.5);
    EXPECT_EQ(ui.lastDirectory, "/data/scans");
    EXPECT_STREQ(ui.dtiPath->value(), "/data/dti.hdr");
    EXPECT_STREQ(ui.b0MapPath->value(), "/data/b0 map.hdr");
    EXPECT_STREQ(ui.calibrationPath->value(), "/data/run1.calb");
    EXPECT_STREQ(ui.fieldMapPath->value(), "/data/maps.hdr");
    EXPECT_EQ(ui.fieldMapMode->value(), 1);
    EXPECT_EQ(ui.rawPhaseMode->value(), 0);
    // No callback ran: the active states are the construction ones.
    EXPECT_TRUE(ui.fieldMapPath->active() && ui.fieldMapBrowse->active());
    EXPECT_FALSE(ui.geButton->active());
    EXPECT_FALSE(ui.calibrationPath->active() || ui.correctionSchemePath->active());
}

TEST_F(WindowSettings, ChoosersOpenInTheDirectoryOfTheFile) {
    fmtest::write_text(dir.file(settings_file_name), "T=44\nDir=" + dir.path().string() + "#\n");
    ScriptedWindow window;
    window.ui->browseEcifScheme();
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(window.opened[0].directory, dir.path().string());
}

TEST_F(WindowSettings, UnreadableSettingsFileStartsWithTheDefaults) {
    std::filesystem::create_directory(dir.file(settings_file_name));  // a folder where the file should be
    ScriptedWindow window;
    EXPECT_EQ(window.ui->acquisitionTime->value(), 44);
    EXPECT_EQ(window.ui->lastDirectory, ".");
    EXPECT_EQ(window.ui->fieldMapMode->value(), 0);
}

}  // namespace

// "fieldmend.ini": the parser on plain text, then the window built over a file.
// (Help is shown by the real window: tests/app/test_window.sh.)

#include <gtest/gtest.h>

#include <FL/Fl_Browser.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Tabs.H>
#include <FL/Fl_Value_Input.H>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/resource.h>

#include "app/gui/settings_file.h"
#include "gui_fixtures.h"

using namespace fieldmend;

namespace {

using fmtest::ScriptedWindow;
using fmtest::TempDir;
using Path = std::optional<std::string>;

// Table-driven cases feed text to parse_settings and set_settings_entry, which work on strings
// alone; the later tests put the same kind of text in a file and look at the widgets, the log and
// the file itself. Each parser row pairs one text with the values it must give, and its name
// becomes part of the test name. The rewriting tests parse the text before and after, so the
// parser serves as the check on the writer. In the window tests the settings file has to be in
// place before ScriptedWindow is constructed, because no later call loads it.
struct SettingsCase {
    const char* name;
    std::string text;
    // 44 is expected wherever no number could be read, whether the text is empty, has no '=' or
    // holds words after the first one.
    double time;
    // "." means the second value was never reached. An empty string means it was reached but came
    // out empty, as after an unreadable number.
    std::string directory;
    // An empty optional is a value the reading never reached, while an optional holding "" is one
    // that was read as empty. In "EmptyFile" all four are unset; in "NonNumericFirstValue" all
    // four hold "".
    Path dti, b0, calibration, fieldMaps;
    // True in the rows where fieldMaps holds a value, even an empty one:
    // "EmptyLastValueAtEndOfFile" ends in a bare '=' and still expects true.
    bool fieldMapMode;
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name instead
// of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SettingsCase& c) { return os << c.name; }

// The number ends without a '#', while the five texts after it run from '=' to '#', so the space
// in "b0 map.hdr" belongs to the path. The tables below copy this string while they are
// initialised, so it must stay defined above them.
const std::string complete = "Time of acquisition = 52.5\n"
                             "Directory =/data/scans#\n"
                             "DTI =/data/dti.hdr#\n"
                             "B0 =/data/b0 map.hdr#\n"
                             "Calibration =/data/run1.calb#\n"
                             "Field maps =/data/maps.hdr#\n";
// Longer than the 199 characters a value may keep, so a value made of it is cut.
const std::string long_value(250, 'a');

// In "OnlyTheOrderOfEqualsMatters" the first '=' gives 61e1, that is 610, and "=/d=x#" gives
// "/d=x", since an '=' inside a value is plain text. In "MissingHashSwallowsTheNextLine" the DTI
// value runs on to the '#' of the B0 line, so each later value lands one field early and the field
// map gets none. The binary row passes its length because a plain literal would end at the first
// zero byte; 9 is its eight characters plus the closing zero.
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
    // Comparing optionals keeps "not reached" apart from "read as empty"; comparing plain strings
    // would let one pass for the other.
    EXPECT_EQ(v.dtiPath, c.dti);
    EXPECT_EQ(v.b0MapPath, c.b0);
    EXPECT_EQ(v.calibrationPath, c.calibration);
    EXPECT_EQ(v.fieldMapPath, c.fieldMaps);
    EXPECT_EQ(v.fieldMapMode, c.fieldMapMode);
}

// GoogleTest allows only letters, digits and underscores in a generated test name and needs each
// to be unique, so a new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Files, SettingsParser, ::testing::ValuesIn(settings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- named entries after the six values

struct EntriesCase {
    const char* name;
    std::string text;
    // 100 is the default, so a row expecting 100 shows that no entry took effect.
    int scale;
    bool diagnostics;
    // The refused entries in file order, as name and value without the closing '#': "Scale = 130
    // #" is listed as "Scale = 130". Unknown names such as "Colour" are not listed.
    std::vector<std::string> ignored;
};

std::ostream& operator<<(std::ostream& os, const EntriesCase& c) { return os << c.name; }

// In "FiveValuesAndAnEntry" the sixth '=' is the one in "Scale = 150 #", so that text becomes the
// field map path and the scale stays 100. In "EntryInsideTheSixth" the Maps value has no '#' of
// its own and runs on to the one after 150, with the same result. A refused entry does not reset
// an earlier good one: 200 followed by 130 stays 200.
const EntriesCase entries_cases[] = {
    {"NoEntriesMeanTheDefaults", complete, 100, true, {}},
    {"BothEntries", complete + "Scale = 150 #\nWrite diagnostic files = no #\n", 150, false, {}},
    {"NamesWithoutRegardToCase", complete + "  sCALE=200#\nWRITE DIAGNOSTIC FILES =  NO  #", 200, false, {}},
    {"LastOfARepeatedEntryCounts", complete + "Scale = 200 #\nScale = 150 #\n", 150, true, {}},
    {"WindowsLineEnds",
     "T=40\r\nDir=/d#\r\nDTI=/a.hdr#\r\nB0=/b.hdr#\r\nCal=/c.calb#\r\nMaps=/m.hdr#\r\nScale = 150 #\r\n"
     "Write diagnostic files = no\r\n",
     150,
     false,
     {}},
    {"CommentLinesAndUnknownNamesAreIgnored",
     complete + "kept for later\nColour = blue #\nthe scale:\nScale = 150 #\n",
     150,
     true,
     {}},
    {"BadValuesAreIgnoredAndNamed",
     complete + "Scale = 130 #\nScale = abc #\nWrite diagnostic files = maybe #\n",
     100,
     true,
     {"Scale = 130", "Scale = abc", "Write diagnostic files = maybe"}},
    {"BadValueKeepsTheGoodOneBeforeIt", complete + "Scale = 200 #\nScale = 130 #\n", 200, true, {"Scale = 130"}},
    // Entries count only where all six values were read: elsewhere the text means what it always meant.
    {"FiveValuesAndAnEntry", "T=40\nDir=/d#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\nScale = 150 #\n", 100, true, {}},
    {"SixthValueCutAt199",
     "T=40\nDir=/d#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\nMaps=" + long_value + "#\nScale = 150 #\n",
     100,
     true,
     {}},
    {"EntryInsideTheSixth",
     "T=40\nDir=/d#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\nMaps=/m.hdr\nScale = 150 #\n",
     100,
     true,
     {}},
};

class SettingsEntries : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(SettingsEntries, ReadAfterTheSixValues) {
    const EntriesCase& c = GetParam();
    const SettingsValues v = parse_settings(c.text);
    EXPECT_EQ(v.scale, c.scale);
    EXPECT_EQ(v.writeDiagnostics, c.diagnostics);
    EXPECT_EQ(v.ignoredEntries, c.ignored);
    // The six values are those the file gives without its entries.
    const SettingsValues six = parse_settings(c.text.substr(0, c.text.find("Scale")));
    // Only rows whose entry took effect are compared. Where the scale stayed 100 the word may lie
    // inside the sixth value, as in "FiveValuesAndAnEntry", and cutting the text there would
    // change that value. The search is case-sensitive, so the row with "sCALE" is left out as
    // well.
    if (c.text.find("Scale") != std::string::npos && v.fieldMapMode && c.scale != 100) {
        EXPECT_EQ(v.acquisitionTime, six.acquisitionTime);
        EXPECT_EQ(v.lastDirectory, six.lastDirectory);
        EXPECT_EQ(v.fieldMapPath, six.fieldMapPath);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsEntries, ::testing::ValuesIn(entries_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The six values of a parse, as one comparable tuple.
auto six_of(const SettingsValues& v) {
    // The mode flag is a seventh element, so a rewrite that kept the paths but changed whether the
    // field map counts as read would fail too. make_tuple copies the strings, so the result does
    // not depend on the parsed object staying alive.
    return std::make_tuple(v.acquisitionTime, v.lastDirectory, v.dtiPath, v.b0MapPath, v.calibrationPath,
                           v.fieldMapPath, v.fieldMapMode);
}

struct RewriteCase {
    const char* name;
    std::string text;
    std::optional<std::string> expected;  // the text with "Scale = 150 #"; nothing when none may be written
};

std::ostream& operator<<(std::ostream& os, const RewriteCase& c) { return os << c.name; }

// Windows line ends throughout, to show that an added or replaced line takes the line ends of the
// file around it.
const std::string six_crlf = "T=40\r\nDir=/d#\r\nDTI=/a.hdr#\r\nB0=/b.hdr#\r\nCal=/c.calb#\r\nMaps=/m.hdr#\r\n";
// The directory, second of the six, is the value that is cut here; "SixthCutAt199" covers a cut in
// the last one.
const std::string cut_dir = "T=40\nDir=" + long_value + "#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\nMaps=/m.hdr#\n";

// Rows without a result have fewer than six values, an unreadable number or a cut value. An
// unclosed sixth value gets its '#' at the very end: "=/m.hdr\n" becomes "=/m.hdr\n#", so the line
// end stays part of the path as it was read before. With repeated entries the first is replaced
// where it stands and the later ones are removed, and text after the '#' of the replaced entry is
// kept.
const RewriteCase rewrite_cases[] = {
    {"NoText", "", std::nullopt},
    {"FiveValues", "T=40\nDir=/d#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\n", std::nullopt},
    {"NumberUnreadable", "T=fast\nDir=/data#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\nMaps=/m.hdr#\n", std::nullopt},
    {"ValueCutAt199", cut_dir, std::nullopt},
    {"SixthCutAt199", "T=40\nDir=/d#\nDTI=/a#\nB0=/b#\nCal=/c#\nMaps=" + long_value + "#\n", std::nullopt},
    {"SixValuesGetTheEntryAdded", complete, complete + "Scale = 150 #\n"},
    {"SixValuesWithoutALastLineEnd", "T=1=a#=b#=c#=d#=e#", "T=1=a#=b#=c#=d#=e#\nScale = 150 #\n"},
    {"SixthRunToTheEndIsClosed", "T=1=a#=b#=c#=d#=/m.hdr\n", "T=1=a#=b#=c#=d#=/m.hdr\n#\nScale = 150 #\n"},
    {"EmptySixthAtTheEnd", "T=1=a#=b#=c#=d#=", "T=1=a#=b#=c#=d#=#\nScale = 150 #\n"},
    {"EntryReplacedInPlace", complete + "Write diagnostic files = no #\n  scale= 200 # after\nmore\n",
     complete + "Write diagnostic files = no #\nScale = 150 # after\nmore\n"},
    {"RepeatedEntriesLeaveOne", complete + "Scale = 200 #\nnote\nScale = 100 #\nScale=abc\nend\n",
     complete + "Scale = 150 #\nnote\nend\n"},
    {"WindowsLineEndsKept", six_crlf + "Colour = blue #\r\n", six_crlf + "Colour = blue #\r\nScale = 150 #\r\n"},
    {"WindowsLineEndsReplaced", six_crlf + "Scale = 200 #\r\nScale = 100 #\r\nx\r\n",
     six_crlf + "Scale = 150 #\r\nx\r\n"},
    {"ValueOfExactly199", "T=40\nDir=" + std::string(199, 'b') + "#\nDTI=/a#\nB0=/b#\nCal=/c#\nMaps=/m#",
     "T=40\nDir=" + std::string(199, 'b') + "#\nDTI=/a#\nB0=/b#\nCal=/c#\nMaps=/m#\nScale = 150 #\n"},
};

class SettingsRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(SettingsRewrite, AddsOrReplacesTheEntryAndKeepsTheSixValues) {
    const RewriteCase& c = GetParam();
    const auto rewritten = set_settings_entry(c.text, settings_scale_name, "150");
    // An assertion that stops the test, because the code below dereferences the result.
    ASSERT_EQ(rewritten, c.expected);
    // For a refused row the missing result was the expectation, so there is nothing to read back.
    if (!rewritten) return;
    // Round trip: the entry is read back, the six values are what they were, and setting it again changes nothing.
    const SettingsValues before = parse_settings(c.text);
    const SettingsValues after = parse_settings(*rewritten);
    EXPECT_EQ(after.scale, 150);
    EXPECT_EQ(six_of(after), six_of(before));
    EXPECT_EQ(set_settings_entry(*rewritten, settings_scale_name, "150"), rewritten);
    // The second entry goes into the text that already holds the first, which shows that setting
    // one leaves the other in place.
    const auto both = set_settings_entry(*rewritten, settings_diagnostics_name, "no");
    ASSERT_TRUE(both);
    const SettingsValues twice = parse_settings(*both);
    EXPECT_EQ(twice.scale, 150);
    EXPECT_FALSE(twice.writeDiagnostics);
    EXPECT_EQ(six_of(twice), six_of(before));
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsRewrite, ::testing::ValuesIn(rewrite_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// This plain test can share the suite's name because the parameterised one is registered with its
// prefix, as "Files/SettingsRewrite".
TEST(SettingsRewrite, EveryValueAndEveryPrefixRoundTrips) {
    // Each cut of a file gives either no rewrite or one whose first bytes are the cut itself,
    // and whose entries read back, for both names and all their values.
    const std::string text = six_crlf + "Colour = blue #\r\nScale = 200 #\r\n";
    // The bound is inclusive, so the loop runs from the empty text to the whole one.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string part = text.substr(0, cut);
        SCOPED_TRACE(part);
        // Taken from the cut and not from the whole text: a cut inside "/m.hdr" gives a shorter
        // path, and that shorter path is what the rewrite has to preserve.
        const SettingsValues before = parse_settings(part);
        for (const char* scale : {"100", "150", "200"})
            for (const char* diagnostics : {"yes", "no"}) {
                auto out = set_settings_entry(part, settings_scale_name, scale);
                if (out) out = set_settings_entry(*out, settings_diagnostics_name, diagnostics);
                // Covers a refusal of either entry. The second is tried only when the first gave a
                // text.
                if (!out) continue;
                const SettingsValues after = parse_settings(*out);
                EXPECT_EQ(six_of(after), six_of(before));
                EXPECT_EQ(after.scale, std::stoi(scale));
                EXPECT_EQ(after.writeDiagnostics, std::string(diagnostics) == "yes");
                // A cut such as "Scale = 2" leaves an unusable entry behind. Setting the scale
                // must replace it rather than add a line after it, or it would be listed here.
                EXPECT_TRUE(after.ignoredEntries.empty());
                // The six values' text stays as it was, byte for byte (a cut inside an entry loses that entry only).
                const std::size_t six_end = six_crlf.size() - 2;
                // Dropping two characters leaves out the last "\r\n", so six_end lies just after
                // the '#' that closes Maps. A shorter cut does not hold all these bytes, so
                // comparing it with the whole text would fail.
                if (cut >= six_end) {
                    EXPECT_EQ(out->compare(0, six_end, text, 0, six_end), 0);
                }
            }
    }
}

// ---- the window over a settings file

class WindowSettings : public ::testing::Test {
protected:
    // Part of the fixture, so each test gets its own directory, and it outlives the windows that
    // are local to the test body.
    TempDir dir;
};

TEST_F(WindowSettings, CompleteFileFillsTheWidgetsAndTurnsOnlyTheFieldMapButtonOn) {
    fmtest::write_text(dir.file(settings_file_name), complete);
    ScriptedWindow window;
    const DistortionCorrectionUI& ui = *window.ui;
    EXPECT_EQ(ui.acquisitionTime->value(), 52.5);
    EXPECT_EQ(ui.lastDirectory, "/data/scans");
    // FLTK returns a C string here; EXPECT_EQ would compare the pointers and not the text.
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
    // Two values are enough for the directory to count; the four paths may be absent.
    fmtest::write_text(dir.file(settings_file_name), "T=44\nDir=" + dir.path().string() + "#\n");
    ScriptedWindow window;
    window.ui->browseEcifScheme();
    // Checked before the first element is used, since indexing an empty list is undefined.
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(window.opened[0].directory, dir.path().string());
}

// The Messages page's rows, without their formatting codes.
std::vector<std::string> log_rows(const DistortionCorrectionUI& ui) {
    std::vector<std::string> rows;
    // Fl_Browser numbers its lines from 1, so the last one is size() itself.
    for (int line = 1; line <= ui.messageLog->size(); ++line) {
        const std::string row = ui.messageLog->text(line);
        // In an Fl_Browser line "@." ends the formatting codes and what follows is shown as it is.
        // A row "@C1@.Kept" gives "Kept"; a row without the mark is taken whole.
        const std::size_t at = row.find("@.");
        rows.push_back(at == std::string::npos ? row : row.substr(at + 2));
    }
    return rows;
}

// Matches part of a row, so callers can name the words that matter and leave out the rest of the
// line.
bool logged(const DistortionCorrectionUI& ui, const std::string& words) {
    for (const std::string& row : log_rows(ui))
        if (row.find(words) != std::string::npos) return true;
    return false;
}

// The user's own choices, as the Scale menu and the check box make them.
void choose_scale(DistortionCorrectionUI& ui, const char* item) {
    const Fl_Menu_Item* chosen = ui.menuBar->find_item(item);
    // Stops before a null item is used. The assertion leaves only this helper, not the calling
    // test, and it needs the helper to return void.
    ASSERT_NE(chosen, nullptr) << item;
    // picked() runs the item's callback as a mouse choice would, which is what sets the scale and
    // tries to keep it.
    ui.menuBar->picked(chosen);
}

void click_diagnostics(DistortionCorrectionUI& ui) {
    // Setting the value does not run the callback in FLTK, so it is called explicitly, and only
    // after the change so that it sees the new state.
    ui.writeDiagnostics->value(!ui.writeDiagnostics->value());
    ui.writeDiagnostics->do_callback();
}

TEST_F(WindowSettings, EntriesSetTheScaleAndTheCheckBox) {
    fmtest::write_text(dir.file(settings_file_name), complete + "Scale = 150 #\nWrite diagnostic files = no #\n");
    ScriptedWindow window;
    EXPECT_EQ(window.ui->scale(), 150);
    EXPECT_EQ(window.ui->writeDiagnostics->value(), 0);
    // 469 * 1.5 is 703.5, and the expected width is that rounded up.
    EXPECT_EQ(window.ui->mainWindow->w(), 704);  // 469 at 150%
    EXPECT_EQ(window.ui->fieldMapMode->value(), 1);
}

TEST_F(WindowSettings, BadEntryIsOneLineNamingTheFileAndTheValue) {
    fmtest::write_text(dir.file(settings_file_name), complete + "Scale = 130 #\n");
    ScriptedWindow window;
    EXPECT_EQ(window.ui->scale(), 100);
    EXPECT_EQ(window.ui->writeDiagnostics->value(), 1);
    int named = 0;
    // Each comparison adds 0 or 1, so the sum is the number of rows that name the entry; a second
    // report of it would make 2.
    for (const std::string& row : log_rows(*window.ui)) named += row.find("Scale = 130") != std::string::npos;
    EXPECT_EQ(named, 1);
    EXPECT_TRUE(logged(*window.ui, (dir.path() / settings_file_name).string()));
}

TEST_F(WindowSettings, ChoicesAreKeptAfterTheSixValuesAndReadByTheNextWindow) {
    // The last line has no line end, and B0 and Cal are empty, yet all six count as read, so
    // entries may be written.
    const std::string six =
        "Time of acquisition = 52.5\r\nDir=/data/scans#\r\nDTI =/d.hdr#\r\nB0 =#\r\nCal =#\r\nMaps=#";
    fmtest::write_text(dir.file(settings_file_name), six);
    {
        // The inner block destroys this window before the file is read back and before the next
        // window is built from it.
        ScriptedWindow window;
        choose_scale(*window.ui, "Scale/150%");
        // The box starts ticked because the file has no entry for it, so one click means "no".
        click_diagnostics(*window.ui);
        EXPECT_TRUE(logged(*window.ui, "Kept Scale = 150"));
        EXPECT_TRUE(logged(*window.ui, "Kept Write diagnostic files = no"));
    }
    const std::string kept = fmtest::read_text(dir.file(settings_file_name));
    // The first "\r\n" closes the Maps line, which had no end of its own; the entries then follow
    // in the order they were chosen.
    EXPECT_EQ(kept, six + "\r\nScale = 150 #\r\nWrite diagnostic files = no #\r\n");
    {
        ScriptedWindow window;
        EXPECT_EQ(window.ui->scale(), 150);
        EXPECT_EQ(window.ui->writeDiagnostics->value(), 0);
        EXPECT_EQ(window.ui->acquisitionTime->value(), 52.5);
        EXPECT_STREQ(window.ui->dtiPath->value(), "/d.hdr");
        choose_scale(*window.ui, "Scale/200%");
        // This window started with the box off, from the kept "no", so the same click now gives
        // "yes".
        click_diagnostics(*window.ui);
    }
    // The lines are replaced and not added again, so the file still holds one of each.
    EXPECT_EQ(fmtest::read_text(dir.file(settings_file_name)),
              six + "\r\nScale = 200 #\r\nWrite diagnostic files = yes #\r\n");
}

TEST_F(WindowSettings, WithoutSixValuesNothingIsWrittenAndTheChoiceIsForThisSession) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
    };
    const Case cases[] = {{"NoFile", std::nullopt}, {"FiveValues", "T=40\nDir=/d#\nDTI=/a#\nB0=/b#\nCal=/c#\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so a file left by one cannot be found by the other. It is
        // declared before the window and therefore outlives it.
        TempDir here;
        if (c.text) fmtest::write_text(here.file(settings_file_name), *c.text);
        ScriptedWindow window;
        choose_scale(*window.ui, "Scale/200%");
        click_diagnostics(*window.ui);
        EXPECT_EQ(window.ui->scale(), 200);
        EXPECT_EQ(window.ui->writeDiagnostics->value(), 0);
        EXPECT_TRUE(logged(*window.ui, "Scale = 200 lasts for this session only"));
        EXPECT_TRUE(logged(*window.ui, "Write diagnostic files = no lasts for this session only"));
        if (c.text)
            EXPECT_EQ(fmtest::read_text(here.file(settings_file_name)), *c.text);
        else
            EXPECT_FALSE(std::filesystem::exists(here.file(settings_file_name)));
        // Counts the directory's entries, a default-made iterator being the end. One is the
        // settings file itself; a leftover temporary file would raise the count.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(here.path()), {}), c.text ? 1 : 0);
    }
}

TEST_F(WindowSettings, AFailedWriteIsALineAndTheFileStaysAsItWas) {
    fmtest::write_text(dir.file(settings_file_name), complete);
    // Built before the limit is lowered, so only the write caused by the choice falls under it.
    ScriptedWindow window;
    // Files may not grow past the settings file's size: the new one cannot be written (even as root).
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Passing the limit raises SIGXFSZ, which ends the process by default. With the signal ignored
    // the write returns an error instead, and that is the path under test.
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // The new text would be this one plus "Scale = 150 #\n", 14 bytes over the limit. Only the
    // soft limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = complete.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    choose_scale(*window.ui, "Scale/150%");
    // Put back before the checks, so that the test program's own output is not limited, and before
    // the signal handler, so that the limit is never in force with the default action.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(window.ui->scale(), 150);
    EXPECT_TRUE(logged(*window.ui, "Scale = 150 was not kept"));
    // The failure is told in the log only; no dialog may interrupt the user.
    EXPECT_TRUE(window.alerts.empty());
    EXPECT_EQ(fmtest::read_text(dir.file(settings_file_name)), complete);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST_F(WindowSettings, UnreadableSettingsFileStartsWithTheDefaults) {
    std::filesystem::create_directory(dir.file(settings_file_name));  // a folder where the file should be
    ScriptedWindow window;
    // The same defaults the parser gives for an empty text: 44, "." and no field map mode.
    EXPECT_EQ(window.ui->acquisitionTime->value(), 44);
    EXPECT_EQ(window.ui->lastDirectory, ".");
    EXPECT_EQ(window.ui->fieldMapMode->value(), 0);
}

}  // namespace

// ---- the page the window opens on, and the Correct page's Use box

struct StartCase {
    const char* name;
    std::string entries;
    // Unset when the entry is missing or its value refused. Otherwise it holds the page's own
    // spelling: "calibrate" in the file gives "Calibrate".
    std::optional<std::string> page;
    // Three states: yes, no, and no usable entry. A plain bool could not tell a missing entry from
    // "no".
    std::optional<bool> use;
    std::size_t ignored;
};

std::ostream& operator<<(std::ostream& os, const StartCase& c) { return os << c.name; }

// "Options" and "perhaps" are refused values of known names, so the last row expects both to be
// unset and two entries to be listed as ignored.
const StartCase start_cases[] = {
    {"None", "", std::nullopt, std::nullopt, 0},
    {"CorrectWithTheTable", "Page = Correct #\nUse calibration = yes #\n", "Correct", true, 0},
    {"WithoutRegardToCase", "page=calibrate#\nUSE CALIBRATION = No #\n", "Calibrate", false, 0},
    {"BadValuesIgnored", "Page = Options #\nUse calibration = perhaps #\n", std::nullopt, std::nullopt, 2},
};

class SettingsStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(SettingsStart, ReadAfterTheSixValuesOnly) {
    const StartCase& c = GetParam();
    const SettingsValues v = parse_settings(complete + c.entries);
    EXPECT_EQ(v.page, c.page);
    EXPECT_EQ(v.useCalibration, c.use);
    EXPECT_EQ(v.ignoredEntries.size(), c.ignored);
    // With five values the first line is the sixth value, as it always was: no page comes of it.
    const SettingsValues five = parse_settings("T=40\nDir=/d#\nDTI=/a.hdr#\nB0=/b.hdr#\nCal=/c.calb#\n" + c.entries);
    // In the second row "Page = Correct #" supplies the sixth '=', so " Correct " is the field map
    // path. The line after it then follows six values, which is why only the page is checked here.
    EXPECT_FALSE(five.page);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsStart, ::testing::ValuesIn(start_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowSettings, TheDemosEntriesOpenOnCorrectWithTheTableInUse) {
    // The same six values leave the calibration field inactive in the first window test, so the
    // difference seen here comes from these two entries.
    fmtest::write_text(dir.file(settings_file_name), complete + "Page = Correct #\nUse calibration = yes #\n");
    ScriptedWindow window;
    const DistortionCorrectionUI& ui = *window.ui;
    // Fl_Tabs gives null when no page is shown, and the label is read through this pointer next.
    ASSERT_NE(ui.tabs->value(), nullptr);
    EXPECT_STREQ(ui.tabs->value()->label(), "Correct");
    EXPECT_EQ(ui.useCalibration->value(), 1);
    // The box's own rule ran: the calibration field is active, as a click would leave it.
    EXPECT_TRUE(ui.calibrationPath->active() && ui.calibrationBrowse->active());
}

/*
 * Runs the GE calibration flow in two ways, in process with scripted dialog answers and through
 * the command-line program, and checks the status, the text and the files left behind. Every test
 * first creates a temporary folder, because the dumps, P-files and tables are mostly named
 * relative to the working folder. In-process runs go through run_ge, which leaves its report in
 * the shared last_output; the next run overwrites it, so a test copies it straight after the call.
 * Written tables are read back and compared with values derived from the same phantom that
 * produced the P-file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/ge_command.h"
#include "formats/calibration_files.h"
#include "formats/dump.h"
#include "support/ge_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace fieldmend;

namespace {

// What the last run_ge reported, each line with its line end.
std::string last_output;

// The GE flow with the window's sink: dumps in the working folder (the test's own).
GeResult run_ge(Dialogs& dialogs) {
    CapturingReporter reporter;
    DumpFolder dumps(".", reporter);
    const GeResult result = run_ge_command({dialogs, reporter, dumps});
    // The reporter ends with this call, so its text is kept outside for the tests that check
    // wording.
    last_output = reporter.text();
    return result;
}

// 24 values are six rows of four, the same shape the file size check below counts on.
std::vector<double> read_table(const std::string& path) { return read_calibration_table(path, 24).value(); }

// The table file carries six significant digits: a relative error of 5e-6 at most, on top
// of the accuracy the phantom allows.
void expect_table_file(const std::string& path, const SyntheticPfile& phantom) {
    const auto got = read_table(path);
    const auto want = fmtest::expected_ge_table(phantom);
    // Stops before the loop indexes got with want's length. A failed ASSERT leaves this helper
    // only; the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << path;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Even positions hold slopes and odd ones values, each with its own phantom tolerance. The
        // rounding share grows with the number: an expected 200 adds 200 * 5e-6 = 0.001.
        const double tolerance =
            (i % 2 == 0 ? fmtest::ge_slope_tolerance : fmtest::ge_value_tolerance) + 5e-6 * std::fabs(want[i]);
        EXPECT_NEAR(got[i], want[i], tolerance) << path << " value " << i;
    }
}

}  // namespace

TEST(GeCommandTest, AsksForThePfileThenTheTableAndWritesIt) {
    fmtest::TempDir dir;
    const SyntheticPfile phantom = fmtest::write_ge_phantom("scan.p");
    // The answers stand in the order the flow asks: first the P-file, then the table name without
    // its suffix.
    fmtest::FakeDialogs dialogs({dir.file("scan.p"), dir.file("run1")});
    const GeResult result = run_ge(dialogs);
    EXPECT_EQ(result.status, CommandStatus::written);
    EXPECT_EQ(result.pfile_path, dir.file("scan.p"));
    // Must hold before requests[1] is read below.
    ASSERT_EQ(dialogs.requests.size(), 2u);
    EXPECT_EQ(dialogs.requests[0].kind, ChooserKind::open_existing);
    EXPECT_EQ(dialogs.requests[0].title, "GE P File");
    EXPECT_EQ(dialogs.requests[0].filter, "GE p Files (*.p)\t");
    EXPECT_EQ(dialogs.requests[1].kind, ChooserKind::save_new);
    EXPECT_EQ(dialogs.requests[1].title, "Save Calibration File");
    EXPECT_EQ(dialogs.requests[1].filter, "Calibration Files (*.calb)\t");
    EXPECT_TRUE(dialogs.messages.empty());
    expect_table_file("run1.calb", phantom);
    // Each line takes 4 * 15 + 4 = 64 characters, so the whole file is 384 bytes.
    EXPECT_EQ(fmtest::read_text("run1.calb").size(), 6u * (4 * 15 + 4));  // six lines of four 15-wide fields
}

TEST(GeCommandTest, CalbSuffixIsAddedUnlessTheNameEndsInIt) {
    fmtest::TempDir dir;
    fmtest::write_ge_phantom("scan.p");
    // The third pair shows that case does not matter and the name is kept as typed; the fourth
    // that .calb counts at the very end only.
    const std::pair<const char*, const char*> cases[] = {{"run1", "run1.calb"},
                                                         {"run2.calb", "run2.calb"},
                                                         {"RUN3.CALB", "RUN3.CALB"},
                                                         {"run4.calb.txt", "run4.calb.txt.calb"}};
    for (const auto& [chosen, written] : cases) {
        fmtest::FakeDialogs dialogs({std::string("scan.p"), std::string(chosen)});
        EXPECT_EQ(run_ge(dialogs).status, CommandStatus::written) << chosen;
        EXPECT_TRUE(fs::exists(written)) << chosen;
        fs::remove(written);
    }
}

TEST(GeCommandTest, CancellingEitherDialogWritesNoTable) {
    fmtest::TempDir dir;
    fmtest::write_ge_phantom("scan.p");
    fmtest::FakeDialogs cancel_open({std::nullopt});
    const GeResult none = run_ge(cancel_open);
    EXPECT_EQ(none.status, CommandStatus::cancelled);
    EXPECT_TRUE(none.pfile_path.empty());
    EXPECT_EQ(cancel_open.requests.size(), 1u);
    // A cancelled open dialog ends the run before this dump is made, whereas the cancelled save
    // below comes after the computation.
    EXPECT_FALSE(fs::exists("phase5d.dat"));

    fmtest::FakeDialogs cancel_save({std::string("scan.p"), std::nullopt});
    const GeResult computed = run_ge(cancel_save);
    EXPECT_EQ(computed.status, CommandStatus::cancelled);
    EXPECT_EQ(computed.pfile_path, "scan.p");
    EXPECT_TRUE(fs::exists("grad.txt"));  // the run's dumps stay
    // No table name was ever given, so the whole folder is searched for the extension.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".calb") << entry.path();
}

// The front end still learns which P-file was chosen; no save dialog follows a failed run.
TEST(GeCommandTest, UnreadablePfileEndsBeforeTheSaveDialog) {
    fmtest::TempDir dir;
    // The second answer is there although it should stay unused; the single recorded request below
    // proves the save dialog was not reached.
    fmtest::FakeDialogs dialogs({std::string("missing.p"), std::string("out.calb")});
    const GeResult result = run_ge(dialogs);
    const std::string out = last_output;
    EXPECT_EQ(result.status, CommandStatus::failed);
    EXPECT_EQ(result.pfile_path, "missing.p");
    EXPECT_EQ(dialogs.requests.size(), 1u);
    EXPECT_EQ(out, "ERROR: file: missing.p could not be opened.\nError: Data read in failed. \n");
}

TEST(GeCommandTest, TableThatCannotBeWrittenIsReported) {
    fmtest::TempDir dir;
    fmtest::write_ge_phantom("scan.p");
    // The P-file is good and the folder in the output name does not exist, so the run gets as far
    // as writing and fails there.
    fmtest::FakeDialogs dialogs({std::string("scan.p"), std::string("no-such-folder/out")});
    const GeResult result = run_ge(dialogs);
    const std::string out = last_output;
    EXPECT_EQ(result.status, CommandStatus::failed);
    EXPECT_NE(out.find("ERROR: Calibration file could not be written!\n"), std::string::npos) << out;
    EXPECT_TRUE(dialogs.messages.empty());
}

// A P-file that happens to carry the table's name is raw data that cannot be made again.
TEST(GeCommandTest, TableNameOfThePfileItselfIsRefused) {
    fmtest::TempDir dir;
    fmtest::write_ge_phantom("scan.calb");
    const auto size = fs::file_size("scan.calb");
    // The two spellings differ as text but name one file, so comparing the strings alone would
    // miss the clash.
    fmtest::FakeDialogs dialogs({std::string("scan.calb"), std::string("./scan.calb")});
    const GeResult result = run_ge(dialogs);
    const std::string out = last_output;
    EXPECT_EQ(result.status, CommandStatus::failed);
    EXPECT_NE(out.find("ERROR: output ./scan.calb would replace the input scan.calb! Nothing written.\n"),
              std::string::npos)
        << out;
    // A table in its place would be 384 bytes long, so an unchanged size shows the P-file was not
    // overwritten.
    EXPECT_EQ(fs::file_size("scan.calb"), size);
}

// fieldmend-cli ge: exit 0 with the table written; each bad input a clear line and a non-zero exit.
TEST(GeCliTest, WritesTheTable) {
    fmtest::TempDir dir;
    const SyntheticPfile phantom = fmtest::write_ge_phantom("scan.p");
    // The output is given without a suffix, and the table is then expected as table.calb, as in
    // the dialog flow.
    const auto run = fmtest::run_cli({"ge", "--pfile", "scan.p", "--output", "table"}, dir.path().string());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    expect_table_file(dir.file("table.calb"), phantom);
}

TEST(GeCliTest, BadInputsFailWithAClearLine) {
    fmtest::TempDir dir;
    fmtest::write_ge_phantom("short.p");
    fs::resize_file("short.p", 500000);
    // This P-file exists and is full length, so its case reaches the edge detection and fails
    // there rather than at reading.
    fmtest::write_ge_bar_phantom("bar.p");
    struct Case {
        std::vector<std::string> args;
        std::string line;  // expected on standard output or standard error
    };
    const Case cases[] = {
        {{"ge", "--pfile", "absent.p", "--output", "t"}, "ERROR: file: absent.p could not be opened."},
        {{"ge", "--pfile", "short.p", "--output", "t"}, "ERROR: file: short.p holds 500000 bytes"},
        {{"ge", "--pfile", "bar.p", "--output", "t"},
         "Error: Edge detection on 1D failed. \nERROR: P-file, bar.p, gives no calibration table!"},
        {{"ge", "--pfile", "bar.p"}, "fieldmend-cli ge: --output is required"},
        {{"ge", "--pfile", "bar.p", "--output", "t", "--frames", "3"}, "The following arguments were not expected"},
    };
    for (const Case& c : cases) {
        const auto run = fmtest::run_cli(c.args, dir.path().string());
        EXPECT_NE(run.exit_code, 0) << c.line;
        // Both streams are joined because the cases differ in where their line appears.
        EXPECT_NE((run.out + run.err).find(c.line), std::string::npos) << run.out << run.err;
        // All cases share one folder and one table name, so a table left by an earlier case would
        // show up here too.
        EXPECT_FALSE(fs::exists(dir.file("t.calb"))) << c.line;
    }
}

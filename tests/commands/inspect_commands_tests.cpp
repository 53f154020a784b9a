// The snapshot and phantom flows answered by a fake front end: what a save dialog's cancel and a
// refused replace do, which the CLI (whose answers are its arguments, checked beforehand) never shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/phantom_command.h"
#include "commands/snapshot_command.h"
#include "support/test_support.h"

using namespace fieldmend;
namespace fs = std::filesystem;

namespace {

struct SaveCase {
    const char* name;
    std::optional<std::string> answer;  // the save dialog's answer; nothing = cancel
    bool existing;                      // "pic.png" holds a file before the run
    bool replace;                       // the front end's answer to the replace question
    CommandStatus status;
    const char* line;  // a fragment of the reporter's text ("" for none expected)
};

TEST(SnapshotCommandTest, TheSaveDialogNamesThePictureAndAnExistingOneIsReplacedOnlyWhenAllowed) {
    const SaveCase cases[] = {
        {"cancelled", std::nullopt, false, true, CommandStatus::cancelled, ""},
        {"png appended", std::string("pic"), false, true, CommandStatus::written, "Snapshot written to pic.png"},
        {"replace refused", std::string("pic.png"), true, false, CommandStatus::cancelled,
         "pic.png exists and was kept. Nothing written."},
        {"replace allowed", std::string("pic"), true, true, CommandStatus::written, "Snapshot written to pic.png"},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        fmtest::TempDir dir;
        fmtest::write_analyze_pair("s", {8, 6, 3}, std::vector<double>(144, 3.0), 16);
        if (c.existing) fmtest::write_text("pic.png", "kept");
        fmtest::FakeDialogs dialogs({c.answer});
        dialogs.replace = c.replace;
        CapturingReporter reporter;
        SnapshotRequest request;
        request.input = "s.hdr";
        const SnapshotResult result = run_snapshot_command(request, {dialogs, reporter, no_diagnostics()});
        EXPECT_EQ(result.status, c.status) << reporter.text();
        ASSERT_EQ(dialogs.requests.size(), 1u);
        EXPECT_EQ(dialogs.requests[0].kind, ChooserKind::save_new);
        EXPECT_TRUE(reporter.text(ReportLevel::error).empty()) << reporter.text();
        if (*c.line) {
            EXPECT_NE(reporter.text().find(c.line), std::string::npos) << reporter.text();
        }
        if (c.status == CommandStatus::written) {
            EXPECT_EQ(result.written, std::vector<std::string>{"pic.png"});
            EXPECT_EQ(fmtest::read_text("pic.png").substr(1, 3), "PNG");
        } else if (c.existing) {
            EXPECT_EQ(fmtest::read_text("pic.png"), "kept");
        } else {
            EXPECT_FALSE(fs::exists("pic.png"));
        }
    }
}

// A window whose white is not above its black is refused before the dialog is asked anything.
TEST(SnapshotCommandTest, AnImpossibleWindowIsRefusedBeforeTheSaveDialog) {
    fmtest::TempDir dir;
    fmtest::FakeDialogs dialogs({std::string("pic.png")});
    CapturingReporter reporter;
    SnapshotRequest request;
    request.input = "s.hdr";
    request.window = std::make_pair(3.0, 1.0);
    EXPECT_EQ(run_snapshot_command(request, {dialogs, reporter, no_diagnostics()}).status, CommandStatus::failed);
    EXPECT_TRUE(dialogs.requests.empty());
    EXPECT_EQ(reporter.text(ReportLevel::error), "ERROR: --window 3 1: the white value must be above the black one.\n");
}

// The folder comes from the save dialog; one that holds files is written into only when the front
// end allows replacing them, and a cancel creates nothing.
TEST(PhantomCommandTest, TheFolderIsTheDialogsAndAFullOneIsKeptUnlessReplacingIsAllowed) {
    fmtest::TempDir dir;
    PhantomRequest request;
    request.options.nx = request.options.ny = 32;
    request.options.nz = 1;
    {
        fmtest::FakeDialogs dialogs({std::nullopt});
        CapturingReporter reporter;
        EXPECT_EQ(run_phantom_command(request, {dialogs, reporter, no_diagnostics()}).status, CommandStatus::cancelled);
        EXPECT_TRUE(fs::is_empty(dir.path()));
        EXPECT_TRUE(reporter.entries.empty()) << reporter.text();
    }
    fs::create_directory("full");
    fmtest::write_text("full/dti.hdr", "kept");
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace allowed" : "replace refused");
        fmtest::FakeDialogs dialogs({std::string("full")});
        dialogs.replace = replace;
        CapturingReporter reporter;
        const PhantomResult result = run_phantom_command(request, {dialogs, reporter, no_diagnostics()});
        EXPECT_EQ(dialogs.replace_questions, std::vector<std::string>{"full"});
        if (replace) {
            EXPECT_EQ(result.status, CommandStatus::written) << reporter.text();
            EXPECT_EQ(result.folder, "full");
            EXPECT_NE(fmtest::read_text("full/dti.hdr"), "kept");
        } else {
            EXPECT_EQ(result.status, CommandStatus::failed);
            EXPECT_NE(reporter.text(ReportLevel::error).find("Folder full is not empty"), std::string::npos);
            EXPECT_EQ(fmtest::read_text("full/dti.hdr"), "kept");
        }
    }
}

}  // namespace

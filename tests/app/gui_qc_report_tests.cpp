// The menu's "Save QC report": a correction in the window writes its quality record beside its output, and
// the entry draws a page from it with the real fieldmend-report (from the source's python/).

#include <gtest/gtest.h>

#include <FL/Fl_Check_Button.H>
#include <FL/Fl_File_Input.H>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "gui_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Copies the old text before setenv runs, since the pointer from getenv may no longer be
        // valid afterwards.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that wasn't set before is removed again and not left as an empty string, which
    // programs can tell apart.
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
    // A copy would restore the variable a second time, at the wrong moment.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Not copied, so the name must outlive the object; the tests pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A file that can't be opened gives an empty string, so the searches in the result fail.
std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class QcReportMenu : public ::testing::Test {
protected:
    fmtest::TempDir dir;
    // Created in SetUp and not as a plain member, because the window must start after the phantom
    // is written and its folder is the working one.
    std::unique_ptr<fmtest::ScriptedWindow> window;
    DistortionCorrectionUI* ui = nullptr;
    ScopedEnv noBrowser{"FIELDMEND_NO_BROWSER", "1"};

    void SetUp() override {
        const auto run = fmtest::run_cli({"phantom", "--output", "demo", "--nx", "32", "--ny", "32", "--nz", "2"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        fs::current_path(dir.path() / "demo");
        window = std::make_unique<fmtest::ScriptedWindow>();
        ui = window->ui.get();
    }
    // A table correction into "corrected.hdr", its closing message taken.
    void correct() {
        // As value() runs no callback, the click's effect is triggered separately.
        ui->useCalibration->value(1);
        ui->useCalibration->do_callback();
        ui->calibrationPath->value("fieldmaps_truth.calb");
        // Queued ahead of the click: the correction asks for its output name while the callback
        // runs.
        window->answer("corrected.hdr");
        testing::internal::CaptureStdout();
        ui->correctButton->do_callback();
        testing::internal::GetCapturedStdout();
        // A failed ASSERT in a helper leaves the helper, not the test that called it.
        ASSERT_EQ(window->messages.size(), 1u) << (window->alerts.empty() ? "" : window->alerts.front());
        // Emptied so that the tests count just what their own actions cause, such as the single
        // chooser in opened.
        window->messages.clear();
        window->opened.clear();
    }
};

TEST_F(QcReportMenu, CorrectionWritesItsRecordAndTheMenuDrawsThePage) {
    EXPECT_FALSE(ui->qcReportActive());
    correct();
    ASSERT_TRUE(fs::exists("corrected_qc.json"));
    EXPECT_NE(fileText("corrected_qc.json").find("\"checks\""), std::string::npos);
    EXPECT_EQ(ui->qcRecord(), "corrected_qc.json");
    EXPECT_TRUE(ui->qcReportActive());

    // Puts the source's python folder in front of the search path, so its fieldmend-report is
    // found first.
    ScopedEnv path("PATH", std::string(FIELDMEND_SOURCE_DIR) + "/python:" + std::getenv("PATH"));
    window->answer("page.html");
    ui->saveQcReport();
    ASSERT_EQ(window->opened.size(), 1u);
    EXPECT_EQ(window->opened[0].request.kind, fieldmend::ChooserKind::save_new);
    // The proposed name follows the record, corrected_qc.json to corrected_qc.html, though the
    // scripted answer picks another.
    EXPECT_EQ(window->opened[0].request.proposed_name, "corrected_qc.html");
    EXPECT_TRUE(window->alerts.empty()) << window->alerts.front();
    ASSERT_TRUE(fs::exists("page.html"));
    const std::string page = fileText("page.html");
    EXPECT_NE(page.find("<html"), std::string::npos);
    EXPECT_NE(page.find("corrected"), std::string::npos);
    EXPECT_EQ(ui->statusText(), "Wrote page.html");
    EXPECT_TRUE(ui->qcReportActive());

    // A second run over the same output replaces its record without a question of its own.
    correct();
    ASSERT_FALSE(window->replaces.questions.empty());
    for (const std::string& asked : window->replaces.questions) EXPECT_EQ(asked.find("_qc.json"), std::string::npos);
    EXPECT_TRUE(ui->qcReportActive());
}

TEST_F(QcReportMenu, AMissingProgramIsSaidInAnAlert) {
    correct();
    // Set after the correction, so a record exists and the missing program is the one obstacle
    // left.
    ScopedEnv path("PATH", (dir.path() / "nowhere").string());
    ui->saveQcReport();
    ASSERT_EQ(window->alerts.size(), 1u);
    EXPECT_NE(window->alerts[0].find("fieldmend-report was not found (looked in "), std::string::npos)
        << window->alerts[0];
    EXPECT_NE(window->alerts[0].find("nowhere"), std::string::npos) << window->alerts[0];
    // The program is looked for before a page name is asked, so no chooser opens.
    EXPECT_TRUE(window->opened.empty());
    EXPECT_FALSE(fs::exists("corrected_qc.html"));
}

}  // namespace

// The window started in the demo phantom's folder opens with the phantom's files.

#include <gtest/gtest.h>

#include <FL/Fl_File_Input.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Value_Input.H>

#include <filesystem>

#include "gui_fixtures.h"

using namespace fieldmend;

TEST(PhantomWindow, OpensWithEveryPathOfTheDatasetFilledIn) {
    fmtest::TempDir dir;
    const auto run = fmtest::run_cli({"phantom", "--output", "demo", "--nx", "32", "--ny", "32", "--nz", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::filesystem::current_path(dir.path() / "demo");  // the TempDir restores the previous folder
    fmtest::ScriptedWindow window;
    const DistortionCorrectionUI& ui = *window.ui;
    EXPECT_EQ(ui.acquisitionTime->value(), 44);
    EXPECT_EQ(ui.lastDirectory, ".");
    EXPECT_STREQ(ui.dtiPath->value(), "dti.hdr");
    EXPECT_STREQ(ui.b0MapPath->value(), "b0.hdr");
    EXPECT_STREQ(ui.calibrationPath->value(), "calibration.calb");
    EXPECT_STREQ(ui.fieldMapPath->value(), "fieldmaps.hdr");
    EXPECT_EQ(ui.fieldMapMode->value(), 1);
    for (const char* name : {"dti.hdr", "b0.hdr", "fieldmaps.hdr", "scheme.txt"})
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
}

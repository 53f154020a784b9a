// The window started in the demo phantom's folder opens with the phantom's files.

#include <gtest/gtest.h>

#include <FL/Fl_Box.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Value_Input.H>

#include <filesystem>
#include <string>

#include "gui_fixtures.h"

using namespace fieldmend;

// Either format of the demo: every path filled in, every header shown with its sizes, and every
// file the settings name but the table the first Calibrate writes is one the phantom wrote.
TEST(PhantomWindow, OpensWithEveryPathOfTheDatasetFilledIn) {
    struct Case {
        const char* format;
        const char* extension;
        const char* calibration;
        const char* dataType;
    };
    for (const Case& c : {Case{"analyze", ".hdr", "calibration.calb", "Double"},
                          Case{"nifti", ".nii.gz", "fieldmaps_truth.calb", "FLOAT64"}}) {
        SCOPED_TRACE(c.format);
        fmtest::TempDir dir;
        const auto run = fmtest::run_cli(
            {"phantom", "--output", "demo", "--nx", "32", "--ny", "40", "--nz", "2", "--format", c.format});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        std::filesystem::current_path(dir.path() / "demo");  // the TempDir restores the previous folder
        fmtest::ScriptedWindow window;
        const DistortionCorrectionUI& ui = *window.ui;
        const std::string ext = c.extension;
        EXPECT_EQ(ui.acquisitionTime->value(), 44);
        EXPECT_EQ(ui.lastDirectory, ".");
        EXPECT_EQ(std::string(ui.dtiPath->value()), "dti" + ext);
        EXPECT_EQ(std::string(ui.b0MapPath->value()), "b0" + ext);
        EXPECT_STREQ(ui.calibrationPath->value(), c.calibration);
        EXPECT_EQ(std::string(ui.fieldMapPath->value()), "fieldmaps" + ext);
        EXPECT_EQ(ui.fieldMapMode->value(), 1);
        EXPECT_EQ(ui.statusText(), "Ready.");
        for (Fl_Output* type : {ui.dtiDataType, ui.b0DataType, ui.fieldMapDataType})
            EXPECT_STREQ(type->value(), c.dataType);
        for (Fl_Value_Input* x : {ui.dtiDimX, ui.b0DimX, ui.fieldMapDimX}) EXPECT_EQ(x->value(), 32);
        for (Fl_Value_Input* y : {ui.dtiDimY, ui.b0DimY, ui.fieldMapDimY}) EXPECT_EQ(y->value(), 40);
        for (Fl_Value_Input* z : {ui.dtiDimZ, ui.b0DimZ, ui.fieldMapDimZ}) EXPECT_EQ(z->value(), 2);
        for (Fl_Value_Input* w : {ui.dtiDimW, ui.fieldMapDimW}) EXPECT_EQ(w->value(), 7);
        for (const std::string& name : {"dti" + ext, "b0" + ext, "fieldmaps" + ext, std::string("scheme.txt")})
            EXPECT_TRUE(std::filesystem::exists(name)) << name;
        if (ext != ".hdr") {
            EXPECT_TRUE(std::filesystem::exists(c.calibration));
        }
    }
}

// The window's "Field from pair": the phantom's reversed-polarity b=0 pair gives the field the
// command line gives, which then fills the Correct page's B0 map; the refusals come in words.

#include <gtest/gtest.h>

#include <FL/Fl_Browser.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Value_Input.H>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gui/SliceViewer.h"
#include "formats/image_io.h"
#include "gui_fixtures.h"

using namespace fieldmend;
namespace fs = std::filesystem;

namespace {

constexpr int nx = 48, ny = 48, nz = 6;

// The phantom's folder, the test's working folder.
struct PhantomPair {
    fmtest::TempDir dir;
    PhantomPair() {
        const auto run = fmtest::run_cli({"phantom", "--output", "demo", "--format", "nifti", "--nx",
                                          std::to_string(nx), "--ny", std::to_string(ny), "--nz", std::to_string(nz)});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        fs::current_path(dir.path() / "demo");  // the TempDir restores the previous folder
    }
};

std::vector<double> voxels(const std::string& path) {
    auto image = read_image(path);
    EXPECT_TRUE(image) << (image ? "" : image.error().message);
    return image ? image->voxels : std::vector<double>{};
}

double rms_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return a.empty() ? 0 : std::sqrt(sum / static_cast<double>(a.size()));
}

// A copy of the image with its sidecar replaced.
void copyWithSidecar(const std::string& from, const std::string& to, const std::string& sidecar) {
    fs::copy_file(from + ".nii.gz", to + ".nii.gz", fs::copy_options::overwrite_existing);
    std::ofstream(to + ".json") << sidecar;
}

}  // namespace

TEST(PepolarWindow, PhantomPairGivesTheCommandLinesFieldAndFillsTheB0Map) {
    PhantomPair pair;
    fmtest::ScriptedWindow window;
    DistortionCorrectionUI& ui = *window.ui;
    ui.fieldUnits->value(1);  // tesla chosen by hand: the field in Hz must not be read so
    ui.addPepolarInput("b0_AP.nii.gz");
    ui.addPepolarInput("b0_PA.nii.gz");
    // What the run will take, shown before it: each image's phase encoding and readout time from its sidecar.
    ASSERT_EQ(ui.pepolarList->size(), 3);
    const std::string ap = ui.pepolarList->text(2), pa = ui.pepolarList->text(3);
    EXPECT_NE(ap.find("\t@.j\t"), std::string::npos) << ap;
    EXPECT_NE(pa.find("\t@.j-\t"), std::string::npos) << pa;
    // Both from the image's own sidecar, named once.
    EXPECT_NE(ap.find("\t@.44 ms\t@.b0_AP.json"), std::string::npos) << ap;
    EXPECT_NE(pa.find("\t@.44 ms\t@.b0_PA.json"), std::string::npos) << pa;

    window.answer((fs::current_path() / "field.nii.gz").string());
    ui.runPepolar();
    ASSERT_TRUE(window.alerts.empty()) << window.alerts.front();
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(window.opened[0].request.title, "Field Map in Hz");
    const std::string field = (fs::current_path() / "field.nii.gz").string();
    ASSERT_TRUE(fs::exists(field));
    ASSERT_TRUE(fs::exists("field.json"));

    // The command line's field from the same pair, value for value.
    const auto cli =
        fmtest::run_cli({"pepolar", "--input", "b0_AP.nii.gz", "b0_PA.nii.gz", "--output", "cli_field.nii.gz"});
    ASSERT_EQ(cli.exit_code, 0) << cli.out << cli.err;
    EXPECT_EQ(voxels(field), voxels("cli_field.nii.gz"));

    // The field is now the Correct page's B0 map, in Hz, with its header shown.
    EXPECT_EQ(std::string(ui.b0MapPath->value()), field);
    EXPECT_EQ(ui.b0DimX->value(), nx);
    EXPECT_EQ(ui.b0DimZ->value(), nz);
    EXPECT_STREQ(ui.fieldUnits->text(), "Hz");
    ASSERT_EQ(window.messages.size(), 1u);
    EXPECT_NE(window.messages[0].find("B0 map is now " + field), std::string::npos) << window.messages[0];

    // The pair corrected with the field agree far better than as acquired.
    const auto before = rms_difference(voxels("b0_AP.nii.gz"), voxels("b0_PA.nii.gz"));
    const auto after = rms_difference(voxels("b0_AP_corrected.nii.gz"), voxels("b0_PA_corrected.nii.gz"));
    EXPECT_LT(after, 0.5 * before) << "before " << before << ", after " << after;
    ASSERT_NE(ui.viewer(), nullptr);
    EXPECT_TRUE(ui.viewer()->loaded());
}

// Each refusal names the problem in the window's words (never a command-line option) and writes
// nothing; those the images show are said before any name is asked.
TEST(PepolarWindow, RefusalsInTheWindowsWords) {
    PhantomPair pair;
    copyWithSidecar("b0_PA", "long_PA", R"({"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.5})");
    // A second PA image whose sidecar says AP: a wrong sign that only the fit can show.
    copyWithSidecar("b0_PA", "wrong_PA", R"({"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.044})");
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        const char* says;
        bool named;  // the field's name was asked before the refusal
    };
    const Case cases[] = {
        {"one image", {"b0_AP.nii.gz"}, "Give two or more images of different phase-encode polarity", false},
        {"one polarity twice", {"b0_AP.nii.gz", "b0_AP.nii.gz"}, "same phase-encode direction and polarity", false},
        {"a readout time of 500 ms", {"b0_AP.nii.gz", "long_PA.nii.gz"}, "turn off 'Check plausibility'", false},
        {"a PA image said to be AP",
         {"b0_AP.nii.gz", "b0_PA.nii.gz", "wrong_PA.nii.gz"},
         "the PhaseEncodingDirection of wrong_PA.json",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fmtest::ScriptedWindow window;
        DistortionCorrectionUI& ui = *window.ui;
        for (const std::string& input : c.inputs) ui.addPepolarInput(input);
        window.answer((fs::current_path() / "refused.nii.gz").string());
        ui.runPepolar();
        EXPECT_EQ(window.opened.size(), c.named ? 1u : 0u);
        ASSERT_EQ(window.alerts.size(), 1u);
        EXPECT_NE(window.alerts[0].find(c.says), std::string::npos) << window.alerts[0];
        EXPECT_EQ(window.alerts[0].find("--"), std::string::npos) << window.alerts[0];
        EXPECT_TRUE(window.messages.empty());
        EXPECT_FALSE(fs::exists("refused.nii.gz"));
        EXPECT_EQ(std::string(ui.b0MapPath->value()), "b0.nii.gz");  // the settings' map, kept
    }
    // With the check off, the 500 ms readout is used (and the name asked).
    fmtest::ScriptedWindow window;
    window.ui->plausibilityCheck->value(0);
    window.ui->addPepolarInput("b0_AP.nii.gz");
    window.ui->addPepolarInput("long_PA.nii.gz");
    window.answer(std::nullopt);
    window.ui->runPepolar();
    EXPECT_EQ(window.opened.size(), 1u);
    EXPECT_TRUE(window.alerts.empty()) << window.alerts.front();
    EXPECT_EQ(window.ui->statusText(), "Field from pair: no field name chosen; nothing written.");
}

// The "Correct" button on the demo phantom (a series displaced by known fields, and its
// undistorted truth): the fields of both pages reach the correction, the result is
// closer to the truth than the input, and a cancelled save writes nothing.

#include <gtest/gtest.h>

#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Value_Input.H>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/constants.h"
#include "formats/analyze.h"
#include "formats/image_io.h"
#include "gui_fixtures.h"
#include "report/volume_compare.h"

using namespace fieldmend;

namespace fs = std::filesystem;

namespace {

// The phantom's folder as the working directory, and a window opened in it: its
// settings file fills the DTI, B0, calibration and field-map paths.
class CorrectButton : public ::testing::Test {
protected:
    fmtest::TempDir dir;
    std::unique_ptr<fmtest::ScriptedWindow> window;
    DistortionCorrectionUI* ui = nullptr;
    Fl_Button* correctButton = nullptr;

    void SetUp() override {
        const auto run = fmtest::run_cli({"phantom", "--output", "demo", "--nx", "32", "--ny", "32", "--nz", "2"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        fs::current_path(dir.path() / "demo");  // the TempDir restores the previous folder
        window = std::make_unique<fmtest::ScriptedWindow>();
        ui = window->ui.get();
        // The unnamed "Correct" button follows the DTI group on its page.
        Fl_Group* page = ui->useCalibration->parent();
        for (int i = 0; i < page->children(); ++i) {
            auto* child = page->child(i);
            if (child->label() && std::string(child->label()) == "Correct")
                correctButton = static_cast<Fl_Button*>(child);
        }
        ASSERT_NE(correctButton, nullptr);
    }

    std::string press() {
        testing::internal::CaptureStdout();
        correctButton->do_callback();
        return testing::internal::GetCapturedStdout();
    }
    // The one message of a successful run: the file written, what was applied and the acquisition used.
    void expectFinished(const std::string& header, const std::string& applied, int volumes = 7,
                        const std::string& used = "Readout time 44 ms from the time of acquisition, phase encoding j, "
                                                  "field map in T.") {
        ASSERT_EQ(window->messages.size(), 1u);
        const std::string& text = window->messages[0];
        EXPECT_EQ(text.rfind("Correction finished!\nWrote " + header + "\n" + applied + ", " + std::to_string(volumes) +
                                 " volumes, ",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find(" s\n" + used), std::string::npos) << text;
        const std::string file = fs::path(header).filename().string();
        EXPECT_EQ(ui->statusText().rfind("Wrote " + file + ": " + applied, 0), 0u) << ui->statusText();
        window->messages.clear();
    }
    void useCalibration(const std::string& path) {
        ui->useCalibration->value(1);
        ui->useCalibration->do_callback();
        ui->calibrationPath->value(path.c_str());
    }
    // RMS of the diffusion volumes against the truth, away from the edges the shifts reach.
    static double rmsToTruth(const std::string& header) {
        const auto a = read_image(header);
        const auto truth = read_image("truth.hdr");
        EXPECT_TRUE(a.ok() && truth.ok());
        if (!a || !truth) return 0;
        const auto stats = compare_series(*a, *truth, 4);
        EXPECT_TRUE(stats);
        return stats ? stats->later_volumes.rms : 0;
    }
};

TEST_F(CorrectButton, TableCorrectionWritesDoublesCloserToTheTruth) {
    const auto out = dir.path() / "out";
    fs::create_directories(out);
    useCalibration("fieldmaps_truth.calb");
    window->answer((out / "corrected").string());
    press();

    ASSERT_EQ(window->opened.size(), 1u);
    EXPECT_EQ(window->opened[0].request.kind, ChooserKind::save_new);
    EXPECT_EQ(window->opened[0].request.title, "Save Corrected DTI File");
    EXPECT_EQ(window->opened[0].request.filter, "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t");
    EXPECT_EQ(window->opened[0].directory, ".");
    EXPECT_EQ(ui->lastDirectory, out.string());
    expectFinished((out / "corrected.hdr").string(), "B0 map + calibration table");
    EXPECT_EQ(ui->dtiImageName, "dti.img");
    EXPECT_EQ(ui->b0ImageName, "b0.img");

    const std::string corrected = (out / "corrected.hdr").string();
    const auto header = read_analyze_header(corrected.c_str());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->datatype, 64);
    EXPECT_EQ(header->bitpix, 64);
    EXPECT_EQ(fs::file_size(out / "corrected.img"), 32u * 32 * 2 * 7 * 8);
    EXPECT_LT(rmsToTruth(corrected), 0.05 * rmsToTruth("dti.hdr"));
}

// The ECIF map from the field maps and the scheme; the amplitude comes from the
// "Calibrate" page, inactive there, at its opening value 4.
TEST_F(CorrectButton, EcifCorrectionUsesTheSchemeAndTheOtherPagesAmplitude) {
    const auto ecif = fmtest::run_cli({"calibrate", "--fieldmaps", "fieldmaps.hdr", "--scheme", "scheme.txt",
                                       "--amplitude", "4", "--output", "ecif"});
    ASSERT_EQ(ecif.exit_code, 0) << ecif.out << ecif.err;
    ASSERT_FALSE(ui->gradientAmplitude->active());
    useCalibration("ecif.hdr");
    ui->correctionSchemePath->value("scheme.txt");
    window->answer("ecif-corrected.hdr");
    press();
    expectFinished("ecif-corrected.hdr", "B0 map + ECIF map");
    const double corrected = rmsToTruth("ecif-corrected.hdr");
    EXPECT_LT(corrected, 0.05 * rmsToTruth("dti.hdr"));

    // Another amplitude scales every direction and undoes less of the distortion.
    ui->gradientAmplitude->value(1);
    window->answer("ecif-at-1.hdr");
    press();
    EXPECT_GT(rmsToTruth("ecif-at-1.hdr"), 5 * corrected);
}

// By default a series' sidecar gives the readout time, over the page's time, and the window says
// so; "the time of acquisition" in Options takes the page's time. The output sidecar's
// TotalReadoutTime is the time used, as its provenance line says.
TEST_F(CorrectButton, TheSidecarsReadoutTimeIsTheDefaultAndTheWindowSaysWhichWasUsed) {
    ui->acquisitionTime->value(44);
    window->answer("at-44");
    press();
    expectFinished("at-44.hdr", "B0 map");
    fmtest::write_text("dti.json", "{\"TotalReadoutTime\": 0.044}");
    ui->acquisitionTime->value(20);
    ASSERT_EQ(ui->readoutSource->value(), 0);
    window->answer("from-sidecar");
    press();
    EXPECT_EQ(fmtest::read_bytes("from-sidecar.img"), fmtest::read_bytes("at-44.img"));
    expectFinished("from-sidecar.hdr", "B0 map", 7,
                   "Readout time 44 ms from dti.json (TotalReadoutTime), phase encoding j, field map in T.");
    ui->readoutSource->value(1);
    window->answer("at-20");
    const std::string out = press();
    EXPECT_NE(fmtest::read_bytes("at-20.img"), fmtest::read_bytes("at-44.img"));
    expectFinished("at-20.hdr", "B0 map", 7, "Readout time 20 ms from the time of acquisition, phase encoding j");
    const std::string sidecar = fmtest::read_text("at-20.json");
    EXPECT_NE(sidecar.find("\"TotalReadoutTime\": 0.02,"), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("readout time 0.02 s"), std::string::npos) << sidecar;
    // The override is said in the window's Messages page, and on the console.
    EXPECT_NE(out.find("overrides the sidecar's readout time 0.044 s"), std::string::npos) << out;
    std::string logged;  // the page's rows as read, each after its formatting codes
    for (int line = 1; line <= ui->messageLog->size(); ++line) {
        const std::string row = ui->messageLog->text(line);
        logged += row.substr(row.find("@.") + 2) + " ";
    }
    EXPECT_NE(logged.find("overrides the sidecar's readout time 0.044 s"), std::string::npos) << logged;
}

// A series distorted over 60 ms whose sidecar says 0.060 s: the window's defaults correct it
// with the sidecar's time (close to the truth); the page's 44 ms, asked for in Options, leaves a
// residual several times larger.
TEST_F(CorrectButton, BySidecarDefaultASeriesOf60MsComesBackToTheTruth) {
    const auto distorted = fmtest::run_cli(
        {"distort", "--input", "truth.hdr", "--b0", "b0.hdr", "--readout-time", "0.060", "--output", "d60"});
    ASSERT_EQ(distorted.exit_code, 0) << distorted.out << distorted.err;
    fmtest::write_text("d60.json", "{\"TotalReadoutTime\": 0.060}");
    ui->dtiPath->value("d60.hdr");
    ASSERT_EQ(ui->acquisitionTime->value(), 44);
    window->answer("by-default");
    press();
    expectFinished("by-default.hdr", "B0 map", 7,
                   "Readout time 60 ms from d60.json (TotalReadoutTime), phase encoding j, field map in T.");
    ui->readoutSource->value(1);
    window->answer("at-44");
    press();
    const double sidecar = rmsToTruth("by-default.hdr"), page = rmsToTruth("at-44.hdr"),
                 acquired = rmsToTruth("d60.hdr");
    EXPECT_LT(sidecar, 0.1 * acquired) << sidecar << " against " << acquired << " uncorrected";
    EXPECT_GT(page, 3 * sidecar) << page << " against " << sidecar;
}

TEST_F(CorrectButton, UseOffCorrectsForTheB0MapAloneWhateverTheCalibrationFieldHolds) {
    ui->calibrationPath->value("missing.calb");
    window->answer("b0-only");
    press();
    expectFinished("b0-only.hdr", "B0 map");
    const double b0Only = rmsToTruth("b0-only.hdr");
    EXPECT_LT(b0Only, rmsToTruth("dti.hdr"));

    useCalibration("fieldmaps_truth.calb");
    window->answer("with-table");
    press();
    EXPECT_LT(rmsToTruth("with-table.hdr"), b0Only) << "the eddy-current planes add to the B0 map";
}

// "Check plausibility" (on when the window opens) refuses a field map in Hz read as tesla and a
// time of acquisition given in seconds, in the window's words; turned off, both are corrected.
TEST_F(CorrectButton, CheckPlausibilityRefusesUnitMistakesInTheWindowsWords) {
    auto b0 = read_image("b0.hdr");
    ASSERT_TRUE(b0);
    for (double& v : b0->voxels) v *= gyromagnetic_hz_per_tesla;
    ASSERT_TRUE(write_image("b0_hz.hdr", *b0));
    ASSERT_TRUE(ui->plausibilityCheck->value());
    struct Case {
        const char* what;
        const char* b0;
        double acquisition_ms;
        const char* says;
    };
    for (const Case& c : {Case{"a field map in Hz read as tesla", "b0_hz.hdr", 44, "read as T"},
                          Case{"a time of acquisition in seconds", "b0.hdr", 0.044, "is under 1 ms"}}) {
        SCOPED_TRACE(c.what);
        ui->b0MapPath->value(c.b0);
        ui->acquisitionTime->value(c.acquisition_ms);
        ui->plausibilityCheck->value(1);
        window->alerts.clear();
        const std::size_t asked = window->opened.size();
        press();
        EXPECT_EQ(window->opened.size(), asked) << "refused before any output name is asked";
        EXPECT_TRUE(window->messages.empty());
        ASSERT_EQ(window->alerts.size(), 1u);
        const std::string& alert = window->alerts[0];
        EXPECT_NE(alert.find(c.says), std::string::npos) << alert;
        EXPECT_NE(alert.find("Turn off 'Check plausibility' in Options"), std::string::npos) << alert;
        EXPECT_EQ(alert.find("--"), std::string::npos) << "a command-line option in the window: " << alert;

        ui->plausibilityCheck->value(0);
        window->answer("unchecked");
        press();
        EXPECT_TRUE(fs::exists("unchecked.img"));
        ASSERT_EQ(window->messages.size(), 1u);
        window->messages.clear();
        fs::remove("unchecked.hdr");
        fs::remove("unchecked.img");
    }
}

// The inputs are checked before the output's name is asked: an empty DTI field or a missing map
// is said at once, with no chooser; a sidecar the output would replace is asked about, never
// replaced unasked.
TEST_F(CorrectButton, InputsAreCheckedBeforeTheNameAndEveryReplacementIsAsked) {
    for (const char* b0 : {"b0.hdr", "missing.hdr"}) {
        SCOPED_TRACE(b0);
        ui->dtiPath->value(std::string(b0) == "b0.hdr" ? "" : "dti.hdr");
        ui->b0MapPath->value(b0);
        window->alerts.clear();
        press();
        EXPECT_TRUE(window->opened.empty());
        EXPECT_EQ(window->alerts.size(), 1u);
        EXPECT_TRUE(window->replaces.questions.empty());
    }
    ui->dtiPath->value("dti.hdr");
    ui->b0MapPath->value("b0.hdr");
    fmtest::write_text("dti.json", "{\"TotalReadoutTime\": 0.044}");
    fmtest::write_text("kept.json", "the user's notes");
    window->replaces.replace = false;
    window->answer("kept");
    press();
    EXPECT_EQ(window->replaces.questions, std::vector<std::string>{"kept.json"});
    EXPECT_EQ(fmtest::read_text("kept.json"), "the user's notes");
    EXPECT_FALSE(fs::exists("kept.img"));
    EXPECT_TRUE(window->messages.empty());
}

TEST_F(CorrectButton, CancelledSaveWritesNothingAndShowsNoBox) {
    const auto headers = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("."))
            if (entry.path().extension() == ".hdr" || entry.path().extension() == ".img")
                names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = headers();
    useCalibration("fieldmaps_truth.calb");
    window->answer(std::nullopt);
    press();
    EXPECT_EQ(window->opened.size(), 1u);
    EXPECT_TRUE(window->messages.empty());
    EXPECT_EQ(ui->lastDirectory, ".");
    EXPECT_EQ(headers(), before);
}

}  // namespace

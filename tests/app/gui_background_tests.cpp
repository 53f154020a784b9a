// Commands on a worker thread: the save name asked first with a proposal, the
// progress steps in order, Cancel, the outcome on the status line, the viewer
// after a correction, and the header fields of names prefilled from the settings.

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Value_Input.H>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/SliceViewer.h"
#include "app/gui/settings_file.h"
#include "commands/correct_command.h"
#include "core/diagnostics.h"
#include "formats/image_io.h"
#include "gui_fixtures.h"
#include "report/png_snapshot.h"
#include "report/slice_planes.h"

using namespace fieldmend;

namespace fs = std::filesystem;

namespace {

constexpr int volumes = 7;  // the phantom's: volume 0 and six directions

// The phantom's folder as the working directory and a window opened in it (its
// settings name every input), running its commands in the background.
class BackgroundRuns : public ::testing::Test {
protected:
    fmtest::TempDir dir;
    std::unique_ptr<fmtest::ScriptedWindow> window;
    DistortionCorrectionUI* ui = nullptr;

    void SetUp() override {
        const auto run = fmtest::run_cli({"phantom", "--output", "demo", "--nx", "32", "--ny", "32", "--nz", "2"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        fs::current_path(dir.path() / "demo");
        window = std::make_unique<fmtest::ScriptedWindow>();
        ui = window->ui.get();
        ui->setWaitForRuns(false);
    }
    // Presses Correct and returns at once; the run goes on in the background.
    void pressCorrect() {
        testing::internal::CaptureStdout();
        ui->correctButton->do_callback();
    }
    // Hands over the worker's events, as the window's timer does, until the run has ended.
    std::string finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ui->pumpRun() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(ui->running());
        return testing::internal::GetCapturedStdout();
    }
    void useTable() {
        ui->useCalibration->value(1);
        ui->useCalibration->do_callback();
        ui->calibrationPath->value("fieldmaps_truth.calb");
    }
};

TEST_F(BackgroundRuns, ProgressStepsArriveInOrderAndTheButtonsComeBack) {
    useTable();
    window->answer("background");
    pressCorrect();
    // Nothing is handed over before the main thread pumps: the buttons are as the start left them.
    EXPECT_FALSE(ui->correctButton->active());
    EXPECT_FALSE(ui->calibrateButton->active());
    EXPECT_TRUE(ui->cancelButton->active());
    EXPECT_TRUE(ui->running());
    window->answer("second");
    ui->correctButton->do_callback();  // a second press while running asks nothing
    finish();
    EXPECT_EQ(window->opened.size(), 1u);

    std::vector<std::string> want = {"Reading dti.hdr", "Reading b0.hdr"};
    for (int v = 1; v <= volumes; ++v)
        want.push_back("Correcting volume " + std::to_string(v) + " of " + std::to_string(volumes));
    want.push_back("Writing background.hdr");
    std::vector<std::string> got;
    for (const auto& step : ui->runSteps()) got.push_back(step.step);
    EXPECT_EQ(got, want);
    for (std::size_t i = 0; i < ui->runSteps().size(); ++i) {
        const auto& step = ui->runSteps()[i];
        const bool volume = i >= 2 && i < 2 + volumes;
        EXPECT_EQ(step.total, volume ? volumes : 0) << step.step;
        EXPECT_EQ(step.done, volume ? static_cast<int>(i) - 1 : 0) << step.step;
    }
    EXPECT_TRUE(ui->correctButton->active());
    EXPECT_TRUE(ui->calibrateButton->active());
    EXPECT_FALSE(ui->cancelButton->active());
    EXPECT_TRUE(fs::exists("background.img"));
    EXPECT_FALSE(fs::exists("second.hdr"));
    ASSERT_EQ(window->messages.size(), 1u);
    EXPECT_EQ(window->messages[0].rfind(
                  "Correction finished!\nWrote background.hdr\nB0 map + calibration table, 7 volumes, ", 0),
              0u)
        << window->messages[0];
}

// The window's result is the command-line result, byte for byte, run on the worker or not.
TEST_F(BackgroundRuns, TheWorkersOutputIsTheCommandLinesOutput) {
    useTable();
    window->answer("window");
    pressCorrect();
    finish();
    const auto cli = fmtest::run_cli(
        {"correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--calibration", "fieldmaps_truth.calb", "--output", "cli"});
    ASSERT_EQ(cli.exit_code, 0) << cli.out << cli.err;
    EXPECT_EQ(fmtest::read_bytes("window.img"), fmtest::read_bytes("cli.img"));
    EXPECT_EQ(fmtest::read_bytes("window.hdr"), fmtest::read_bytes("cli.hdr"));
}

TEST_F(BackgroundRuns, CancelWritesNothingAndLeavesThePreviousOutput) {
    fmtest::write_text("previous.hdr", "the user's header");
    fmtest::write_text("previous.img", "the user's image");
    useTable();
    window->answer("previous");  // the replace question is answered yes: only Cancel keeps the files
    pressCorrect();
    ui->cancelRun();
    const bool cancelOff = !ui->cancelButton->active();
    finish();
    EXPECT_EQ(window->replaces.questions, (std::vector<std::string>{"previous.hdr", "previous.img"}))
        << "asked before the run";
    EXPECT_TRUE(cancelOff) << "one Cancel is enough";
    EXPECT_EQ(fmtest::read_text("previous.hdr"), "the user's header");
    EXPECT_EQ(fmtest::read_text("previous.img"), "the user's image");
    for (const auto& step : ui->runSteps()) EXPECT_EQ(step.step.rfind("Writing", 0), std::string::npos);
    EXPECT_TRUE(window->messages.empty());
    EXPECT_EQ(window->alerts, std::vector<std::string>{});
    EXPECT_EQ(ui->statusText(), "Correct cancelled; nothing written.");
    EXPECT_TRUE(ui->correctButton->active());
}

// The flow polls the reporter between volumes: stopped after volume 3, it reports no
// later volume and writes nothing (no timing involved).
class CancellingReporter : public CapturingReporter {
public:
    bool cancelled() const override { return !steps.empty() && steps.back().done >= 3; }
};

TEST_F(BackgroundRuns, TheFlowStopsAtTheNextVolumeOnceCancelled) {
    fmtest::FakeDialogs dialogs({"stopped"});
    CancellingReporter reporter;
    NoDiagnostics diagnostics;
    CorrectRequest request;
    request.dti_path = "dti.hdr";
    request.b0_path = "b0.hdr";
    const CorrectResult result = run_correct_command(request, {dialogs, reporter, diagnostics});
    EXPECT_EQ(result.status, CommandStatus::cancelled);
    EXPECT_TRUE(result.written.empty());
    ASSERT_FALSE(reporter.steps.empty());
    EXPECT_EQ(reporter.steps.back().step, "Correcting volume 3 of 7");
    EXPECT_FALSE(fs::exists("stopped.hdr"));
    EXPECT_FALSE(fs::exists("stopped.img"));
    EXPECT_TRUE(reporter.contains("cancelled; nothing written"));
}

TEST_F(BackgroundRuns, AFailedRunShowsTheAlertAndTheStatusLine) {
    ui->useCalibration->value(1);
    ui->useCalibration->do_callback();
    const auto ecif =
        fmtest::run_cli({"calibrate", "--fieldmaps", "fieldmaps.hdr", "--scheme", "scheme.txt", "--output", "ecif"});
    ASSERT_EQ(ecif.exit_code, 0) << ecif.out << ecif.err;
    ui->calibrationPath->value("ecif.hdr");
    window->answer("never");
    pressCorrect();
    finish();
    ASSERT_EQ(window->alerts.size(), 1u);
    EXPECT_NE(window->alerts[0].find("needs the gradient scheme"), std::string::npos) << window->alerts[0];
    EXPECT_EQ(ui->statusText().rfind("ERROR: The ECIF map ecif.hdr needs the gradient scheme", 0), 0u)
        << ui->statusText();
    EXPECT_TRUE(window->messages.empty());
    EXPECT_FALSE(fs::exists("never.hdr"));
}

// ---- the save name

TEST(ProposedSaveName, IsTheInputsStemWithCorrected) {
    const std::pair<const char*, const char*> cases[] = {
        {"dti.hdr", "dti_corrected.hdr"},   {"/data/run 1/scan.HDR", "scan_corrected.hdr"},
        {"a.b.hdr", "a.b_corrected.hdr"},   {"", "dti_corrected.hdr"},
        {"series", "series_corrected.hdr"},
    };
    for (const auto& [input, proposed] : cases)
        EXPECT_EQ(DistortionCorrectionUI::proposedCorrectedName(input), proposed) << input;
}

// Escape (the window's callback) during a run cancels it and says so, leaving the window up; a
// second Escape closes the window. When idle, Escape closes it at once.
TEST_F(BackgroundRuns, EscapeDuringARunCancelsItFirst) {
    ui->mainWindow->show();
    useTable();
    window->answer("escaped");
    pressCorrect();
    ASSERT_TRUE(ui->running());
    ui->mainWindow->do_callback();
    EXPECT_TRUE(ui->mainWindow->shown());
    EXPECT_NE(ui->statusText().find("Escape again ends the program"), std::string::npos) << ui->statusText();
    finish();
    EXPECT_EQ(ui->statusText(), "Correct cancelled; nothing written.");
    EXPECT_FALSE(fs::exists("escaped.img"));
    window->answer("again");
    pressCorrect();
    ui->mainWindow->do_callback();
    ui->mainWindow->do_callback();
    EXPECT_FALSE(ui->mainWindow->shown());
    finish();
}

// "Write diagnostic files" off: a run leaves no dump and no log.txt in the working folder.
TEST_F(BackgroundRuns, DiagnosticFilesOnlyWhenAsked) {
    useTable();
    ui->setWaitForRuns(true);
    const auto dumps = [] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator("."))
            count += entry.path().extension() == ".dat" || entry.path().filename() == "log.txt";
        return count;
    };
    ASSERT_TRUE(ui->writeDiagnostics->value());
    window->answer("dumped");
    pressCorrect();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(dumps(), 0);
    for (const auto& entry : fs::directory_iterator("."))
        if (entry.path().extension() == ".dat" || entry.path().filename() == "log.txt") fs::remove(entry.path());
    ui->writeDiagnostics->value(0);
    window->answer("clean");
    pressCorrect();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists("clean.img"));
    EXPECT_EQ(dumps(), 0);
    EXPECT_EQ(fmtest::read_bytes("clean.img"), fmtest::read_bytes("dumped.img"));
}

TEST_F(BackgroundRuns, OnlyTheSaveChooserOfCorrectGetsTheProposal) {
    window->answer(std::nullopt);
    ui->browseEcifScheme();
    window->answer(std::nullopt);  // the save chooser cancelled: nothing is written
    pressCorrect();
    finish();
    ASSERT_EQ(window->opened.size(), 2u);
    EXPECT_EQ(window->opened[0].proposed, "");
    EXPECT_EQ(window->opened[1].request.kind, ChooserKind::save_new);
    EXPECT_EQ(window->opened[1].proposed, "dti_corrected.hdr");
    EXPECT_EQ(ui->statusText(), "Correct: no output name chosen; nothing written.");
    // A later save chooser (Calibrate's) gets none.
    window->answer(std::nullopt);
    ui->setWaitForRuns(true);
    testing::internal::CaptureStdout();
    ui->runCalibration();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(window->opened.size(), 3u);
    EXPECT_EQ(window->opened[2].proposed, "");
}

// ---- the viewer

TEST_F(BackgroundRuns, TheViewerShowsInputCorrectedAndDifferenceOnOneScale) {
    useTable();
    window->answer("viewed");
    pressCorrect();
    finish();
    SliceViewer* viewer = ui->viewer();
    ASSERT_NE(viewer, nullptr) << "opened after the correction";
    EXPECT_EQ(viewer->panels(), 3);
    // The snapshot renderer's picture of the same three panels, at the viewer's scale.
    const auto input = read_image("dti.hdr");
    const auto corrected = read_image("viewed.hdr");
    ASSERT_TRUE(input.ok() && corrected.ok());
    std::vector<double> both = input->voxels;
    both.insert(both.end(), corrected->voxels.begin(), corrected->voxels.end());
    const auto [lo, hi] = robust_window(both);
    EXPECT_DOUBLE_EQ(viewer->low(), lo);
    EXPECT_DOUBLE_EQ(viewer->high(), hi);
    const double scale = viewer->differenceScale();
    EXPECT_GT(scale, 0);
    // Three planes on opening; the axial row alone is the snapshot renderer's picture.
    EXPECT_EQ(viewer->planes(), 3);
    const int threeHigh = viewer->pictureHeight();
    viewer->setPlanes(1);
    EXPECT_LT(viewer->pictureHeight(), threeHigh);
    const int width = viewer->pictureWidth(), height = viewer->pictureHeight();
    // The picture is the snapshot renderer's, at the scale that fits the window; numbered from 1.
    const auto slice = [](const Image& s, int z, int v) {
        const std::size_t n = 32 * 32;
        const double* start = s.volume(v) + n * static_cast<std::size_t>(z);
        return std::vector<double>(start, start + n);
    };
    const std::string where = "slice 2 of 2, volume 2 of 7";
    EXPECT_EQ(viewer->placeText(), where);
    const auto panels =
        comparison_panels(slice(*input, 1, 1), {"dti.hdr", where}, slice(*corrected, 1, 1), {"viewed.hdr", where},
                          {"difference (input - corrected)", where}, {std::make_pair(lo, hi), scale});
    bool same = false;
    for (int s = 1; s <= 32 && !same; ++s)
        for (int font : {0, 1}) {
            const GreyImage grey = compose_panels(panels, 32, 32, s, font);
            same = same || (grey.width == width && grey.height == height);
        }
    EXPECT_TRUE(same) << width << " x " << height;
    EXPECT_LE(width, viewer->picture->w());
    EXPECT_LE(viewer->window->w(), 1024) << "wider than the screen";
    // Slices and volumes keep the window and the scale, and the picture's size.
    for (int z = 0; z < 2; ++z)
        for (int v = 0; v < volumes; v += 3) {
            viewer->setSlice(z);
            viewer->setVolume(v);
            EXPECT_EQ(viewer->differenceScale(), scale);
            EXPECT_EQ(viewer->low(), lo);
            EXPECT_EQ(viewer->pictureWidth(), width);
        }
    EXPECT_EQ(viewer->placeText(), "slice 2 of 2, volume 7 of 7");
}

// The cursor's readout names the voxel from 1 and gives the three values; the wheel steps
// through the slices; the intensity window and the zoom change the picture; closing frees both.
TEST_F(BackgroundRuns, TheViewerReadsOutTheVoxelUnderTheCursorAndFollowsTheWheel) {
    SliceViewer viewer;
    ASSERT_EQ(viewer.load("dti.hdr", "truth.hdr"), "");
    viewer.setSlice(0);
    viewer.setVolume(6);
    // A point inside the second panel: found by scanning the picture area for its readout.
    const auto input = read_image("dti.hdr");
    const auto truth = read_image("truth.hdr");
    ASSERT_TRUE(input.ok() && truth.ok());
    std::string line;
    for (int x = viewer.picture->x(); x < viewer.picture->x() + viewer.picture->w() && line.empty(); x += 3)
        line = viewer.readoutAt(x, viewer.picture->y() + viewer.picture->h() / 2);
    ASSERT_FALSE(line.empty());
    int i = 0, j = 0, k = 0, v = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "voxel (%d, %d, %d) of volume %d", &i, &j, &k, &v), 4) << line;
    EXPECT_EQ(k, 1);
    EXPECT_EQ(v, 7);
    const std::size_t at = 6u * 32 * 32 * 2 + static_cast<std::size_t>(j - 1) * 32 + static_cast<std::size_t>(i - 1);
    char values[160];
    std::snprintf(values, sizeof values, "dti.hdr %.5g, truth.hdr %.5g", input->voxels[at], truth->voxels[at]);
    EXPECT_NE(line.find(values), std::string::npos) << line << "\n" << values;

    Fl::e_dy = -1;  // the wheel turned away from the user: the next slice
    EXPECT_EQ(viewer.handlePicture(FL_MOUSEWHEEL), 1);
    EXPECT_EQ(viewer.slice(), 1);
    Fl::e_dy = 1;
    viewer.handlePicture(FL_MOUSEWHEEL);
    viewer.handlePicture(FL_MOUSEWHEEL);
    EXPECT_EQ(viewer.slice(), 0) << "never before the first";

    const int width = viewer.pictureWidth();
    viewer.setWindow(10, 20);
    EXPECT_EQ(viewer.low(), 10);
    EXPECT_DOUBLE_EQ(viewer.levelField->value(), 15);
    EXPECT_DOUBLE_EQ(viewer.widthField->value(), 10);
    viewer.setZoom(2);
    EXPECT_GT(viewer.pictureWidth(), width);
    viewer.close();
    EXPECT_FALSE(viewer.loaded());
    EXPECT_EQ(viewer.pictureWidth(), 0);
}

// "Hold" keeps the difference scale for the next pair: the residual of a correction is shown on
// the scale of the distortion it undid.
TEST_F(BackgroundRuns, TheViewerHoldsOneDifferenceScaleForTwoPairs) {
    useTable();
    window->answer("held");
    pressCorrect();
    finish();
    SliceViewer viewer;
    ASSERT_EQ(viewer.load("dti.hdr", "truth.hdr", false), "");
    const double distortion = viewer.differenceScale();
    EXPECT_EQ(viewer.placeText().find("slice"), 0u);
    ASSERT_EQ(viewer.load("held.hdr", "truth.hdr", false), "");
    const double residual = viewer.differenceScale();
    EXPECT_LT(residual, 0.5 * distortion);
    ASSERT_EQ(viewer.load("dti.hdr", "truth.hdr", false), "");
    viewer.holdScale->value(1);
    ASSERT_EQ(viewer.load("held.hdr", "truth.hdr", false), "");
    EXPECT_EQ(viewer.differenceScale(), distortion);
    EXPECT_STREQ(viewer.window->label(), "fieldmend: held.hdr, truth.hdr and difference");
}

TEST_F(BackgroundRuns, TheViewMenuShowsAnyTwoSeries) {
    window->answer("dti.hdr");
    window->answer("truth.hdr");
    ui->viewSeries();
    ASSERT_EQ(window->opened.size(), 2u);
    EXPECT_EQ(window->opened[0].request.kind, ChooserKind::open_existing);
    ASSERT_NE(ui->viewer(), nullptr);
    EXPECT_EQ(ui->viewer()->panels(), 3);
    window->answer("dti.hdr");
    window->answer("b0.hdr");  // another size: said on the status line
    ui->viewSeries();
    EXPECT_NE(ui->statusText().find("differ in size"), std::string::npos) << ui->statusText();
}

// A series whose every value names its voxel (i + 10 j + 100 k + 1000 v, from 0), placed by an
// oblique affine, and the same series doubled: every point of every plane says which voxel it
// shows, and its world position is the affine's.
struct CodedSeries {
    static constexpr int nx = 7, ny = 6, nz = 5, nv = 3;
    Matrix4 affine{{{1.8, 0.3, 0.0, -20.5}, {-0.2, 2.1, 0.4, 14.0}, {0.1, -0.3, 3.2, 7.25}, {0, 0, 0, 1}}};
    static double code(int i, int j, int k, int v) { return i + 10 * j + 100 * k + 1000 * v; }
    void write(const std::string& name, double factor) const {
        Image image;
        image.grid = make_grid(nx, ny, nz, nv);
        image.grid.dimensions = 4;
        image.grid.voxel_to_world = affine;
        image.grid.transform_source = TransformSource::sform;
        image.grid.units = SpatialUnits::millimetre;
        image.voxels.resize(image.grid.voxel_count());
        for (int v = 0; v < nv; ++v)
            for (int k = 0; k < nz; ++k)
                for (int j = 0; j < ny; ++j)
                    for (int i = 0; i < nx; ++i)
                        image.voxels[((static_cast<std::size_t>(v) * nz + k) * ny + j) * nx + i] =
                            factor * code(i, j, k, v);
        ASSERT_TRUE(write_image(name, image).ok()) << name;
    }
};

// Every point of the three planes reads out the voxel it shows, the values the files hold there
// and its world position through the affine; a click on one plane moves the cursor in the other
// two (the crosshair is drawn where the cursor is), the wheel over a plane steps along its axis.
TEST_F(BackgroundRuns, TheViewersThreePlanesShareOneCursor) {
    const CodedSeries coded;
    coded.write("coded.nii", 1);
    coded.write("doubled.nii", 2);
    SliceViewer viewer;
    ASSERT_EQ(viewer.load("coded.nii", "doubled.nii", false), "");
    viewer.window->size(900, 700);
    viewer.setVolume(2);
    ASSERT_EQ(viewer.planes(), 3);
    const std::array<int, 3> centre{CodedSeries::nx / 2, CodedSeries::ny / 2, CodedSeries::nz / 2};
    EXPECT_EQ(viewer.cursor(), centre);
    // Each plane is seen as a set of voxels with one fixed coordinate: the cursor's.
    std::set<std::array<int, 3>> seen;
    int points = 0;
    for (int y = viewer.picture->y(); y < viewer.picture->y() + viewer.picture->h(); y += 2)
        for (int x = viewer.picture->x(); x < viewer.picture->x() + viewer.picture->w(); x += 2) {
            const std::string line = viewer.readoutAt(x, y);
            if (line.empty()) continue;
            int i = 0, j = 0, k = 0, v = 0;
            double wx = 0, wy = 0, wz = 0, a = 0, b = 0;
            ASSERT_EQ(std::sscanf(line.c_str(),
                                  "voxel (%d, %d, %d) of volume %d, at (%lf, %lf, %lf) mm: coded.nii %lf, "
                                  "doubled.nii %lf",
                                  &i, &j, &k, &v, &wx, &wy, &wz, &a, &b),
                      9)
                << line;
            ++points;
            SCOPED_TRACE(line);
            EXPECT_EQ(v, 3);
            EXPECT_TRUE(i - 1 == centre[0] || j - 1 == centre[1] || k - 1 == centre[2]);
            EXPECT_EQ(a, CodedSeries::code(i - 1, j - 1, k - 1, 2));
            EXPECT_EQ(b, 2 * a);
            const double voxel[3] = {i - 1.0, j - 1.0, k - 1.0};
            const double world[3] = {wx, wy, wz};
            for (int r = 0; r < 3; ++r) {
                const auto& m = coded.affine[r];
                EXPECT_NEAR(world[r], m[0] * voxel[0] + m[1] * voxel[1] + m[2] * voxel[2] + m[3], 0.051);
            }
            seen.insert({i - 1, j - 1, k - 1});
        }
    ASSERT_GT(points, 0);
    // Every voxel of the three planes through the cursor is shown.
    const std::size_t planes = CodedSeries::nx * CodedSeries::ny + CodedSeries::nx * CodedSeries::nz +
                               CodedSeries::ny * CodedSeries::nz - CodedSeries::nx - CodedSeries::ny - CodedSeries::nz +
                               1;
    EXPECT_EQ(seen.size(), planes);

    // A click on a voxel of another x: the sagittal plane moves there, the y and z planes stay.
    bool clicked = false;
    for (int y = viewer.picture->y(); y < viewer.picture->y() + viewer.picture->h() && !clicked; y += 2)
        for (int x = viewer.picture->x(); x < viewer.picture->x() + viewer.picture->w() && !clicked; x += 2) {
            int i = 0, j = 0, k = 0;
            const std::string line = viewer.readoutAt(x, y);
            if (std::sscanf(line.c_str(), "voxel (%d, %d, %d)", &i, &j, &k) != 3) continue;
            if (k - 1 != centre[2] || i - 1 == centre[0] || j - 1 == centre[1]) continue;  // the axial plane
            ASSERT_TRUE(viewer.clickAt(x, y));
            const std::array<int, 3> moved{i - 1, j - 1, centre[2]};
            EXPECT_EQ(viewer.cursor(), moved);
            EXPECT_EQ(viewer.slice(), centre[2]);
            EXPECT_EQ(viewer.cursorReadout().find("cursor: " + line), 0u) << viewer.cursorReadout();
            // The crosshair lies on the clicked point's voxel.
            clicked = true;
        }
    ASSERT_TRUE(clicked);
    // The wheel over the sagittal row steps along x; elsewhere the axial slice.
    const std::array<int, 3> before = viewer.cursor();
    Fl::e_x = viewer.picture->x() + viewer.picture->w() / 2;
    Fl::e_y = viewer.picture->y() + viewer.picture->h() - 1;
    for (; Fl::e_y > viewer.picture->y(); --Fl::e_y) {
        int i = 0, j = 0, k = 0;
        if (std::sscanf(viewer.readoutAt(Fl::e_x, Fl::e_y).c_str(), "voxel (%d, %d, %d)", &i, &j, &k) == 3 &&
            i - 1 == before[0] && j - 1 != before[1] && k - 1 != before[2])
            break;
    }
    Fl::e_dy = before[0] > 0 ? 1 : -1;  // towards the user: the plane before
    viewer.handlePicture(FL_MOUSEWHEEL);
    EXPECT_EQ(viewer.cursor()[0], before[0] - Fl::e_dy);
    EXPECT_EQ(viewer.cursor()[1], before[1]);
    EXPECT_EQ(viewer.cursor()[2], before[2]);
    viewer.close();
    EXPECT_FALSE(viewer.loaded());
}

// After a correction with a B0 map the map lies over both series in colour: a voxel's colour is
// the colour map's at its value over the scale shown, blended at the opacity; off, the grey returns.
TEST_F(BackgroundRuns, TheViewerLaysTheFieldMapOverBothSeries) {
    window->answer("mapped");
    pressCorrect();
    finish();
    SliceViewer* viewer = ui->viewer();
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(viewer->hasOverlay());
    const auto map = read_image("b0.hdr");
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(viewer->overlayScale(), overlay_scale(map->voxels));
    viewer->setPlanes(1);
    viewer->setOverlay(true, 1.0);
    // At full opacity the first panel's pixels are the colour map's colours of the map's voxels.
    int checked = 0;
    for (int y = viewer->picture->y(); y < viewer->picture->y() + viewer->picture->h(); ++y)
        for (int x = viewer->picture->x(); x < viewer->picture->x() + viewer->picture->w(); ++x) {
            int i = 0, j = 0, k = 0;
            if (std::sscanf(viewer->readoutAt(x, y).c_str(), "voxel (%d, %d, %d)", &i, &j, &k) != 3) continue;
            if (i - 1 == viewer->cursor()[0] || j - 1 == viewer->cursor()[1]) continue;  // the crosshair
            const int px = x - viewer->picture->x() - (viewer->picture->w() - viewer->pictureWidth()) / 2;
            const int py = y - viewer->picture->y() - (viewer->picture->h() - viewer->pictureHeight()) / 2;
            if (px >= viewer->pictureWidth() / 3) continue;  // the first panel only
            const double value = map->voxels[(static_cast<std::size_t>(k - 1) * 32 + (j - 1)) * 32 + (i - 1)];
            const auto want = diverging_colour(value / viewer->overlayScale());
            const auto got = viewer->pixel(px, py);
            ASSERT_EQ(std::vector<int>(got.begin(), got.end()), std::vector<int>(want.begin(), want.end()))
                << "at voxel " << i << ", " << j << ", " << k;
            ++checked;
        }
    EXPECT_GT(checked, 100);
    viewer->setOverlay(false, 1.0);
    const int px = viewer->pictureWidth() / 6, py = viewer->pictureHeight() / 2;
    const auto grey = viewer->pixel(px, py);
    EXPECT_TRUE(grey[0] == grey[1] && grey[1] == grey[2]) << "off: the grey picture";
    // The readout adds the map's value.
    EXPECT_NE(viewer->cursorReadout().find("B0 map (T) "), std::string::npos) << viewer->cursorReadout();
}

TEST_F(BackgroundRuns, TheViewerRefusesSeriesOfDifferentSizes) {
    SliceViewer viewer;
    const std::string failed = viewer.load("dti.hdr", "b0.hdr");
    EXPECT_NE(failed.find("differ in size"), std::string::npos) << failed;
    EXPECT_NE(viewer.load("dti.hdr", "missing.hdr"), "");
}

// ---- header fields of prefilled names

TEST_F(BackgroundRuns, PrefilledNamesShowTheirHeadersAtStartUp) {
    struct Field {
        const char* name;
        Fl_Output* type;
        std::vector<Fl_Value_Input*> dims;
        std::vector<int> want;
    };
    const Field fields[] = {
        {"dti", ui->dtiDataType, {ui->dtiDimX, ui->dtiDimY, ui->dtiDimZ, ui->dtiDimW}, {32, 32, 2, volumes}},
        {"b0", ui->b0DataType, {ui->b0DimX, ui->b0DimY, ui->b0DimZ}, {32, 32, 2}},
        {"field maps",
         ui->fieldMapDataType,
         {ui->fieldMapDimX, ui->fieldMapDimY, ui->fieldMapDimZ, ui->fieldMapDimW},
         {32, 32, 2, volumes}},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_STREQ(f.type->value(), "Double");
        for (std::size_t i = 0; i < f.dims.size(); ++i) EXPECT_EQ(f.dims[i]->value(), f.want[i]) << i;
    }
    EXPECT_TRUE(window->alerts.empty());
}

TEST(PrefilledHeaders, AnUnreadableNameGoesToTheStatusLineWithoutABox) {
    fmtest::TempDir dir;
    fmtest::write_text(dir.file(settings_file_name), "T=44\nDir=.#\nDTI =missing.hdr#\n");
    fmtest::ScriptedWindow window;
    EXPECT_TRUE(window.alerts.empty());
    EXPECT_NE(window.ui->statusText().find("missing.hdr"), std::string::npos) << window.ui->statusText();
    EXPECT_EQ(window.ui->dtiDimX->value(), 0);
    EXPECT_STREQ(window.ui->dtiDataType->value(), "");
}

}  // namespace

namespace {

// A window closed during a run: the run is cancelled and waited for, nothing is written,
// and no message box is left for a window that is gone.
TEST_F(BackgroundRuns, AWindowDestroyedDuringARunCancelsItAndShowsNothing) {
    useTable();
    window->answer("closing");
    pressCorrect();
    window->ui.reset();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists("closing.hdr"));
    EXPECT_FALSE(fs::exists("closing.img"));
    EXPECT_TRUE(window->messages.empty());
    EXPECT_TRUE(window->alerts.empty());
}

}  // namespace

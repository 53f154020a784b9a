#pragma once
// The main window: a "Correct" and a "Calibrate" page, the browse handlers that
// fill their fields, and the three command buttons that hand the fields to the core.
// DistortionCorrectionLayout.cpp builds the widgets (the constructor); DistortionCorrectionHandlers.cpp
// holds the callbacks, one-line thunks to the member handlers, and the handlers themselves.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/WindowReporter.h"
#include "app/gui/background_run.h"
#include "core/dialogs.h"
#include "core/reporter.h"

class Fl_Button;
class Fl_Check_Button;
class Fl_Choice;
class Fl_Double_Window;
class Fl_File_Input;
class Fl_Box;
class Fl_Browser;
class Fl_Group;
class Fl_Menu_Bar;
class Fl_Output;
class Fl_Progress;
class Fl_Tabs;
class SliceViewer;
class Fl_Round_Button;
class Fl_Value_Input;
class Fl_Widget;
class Fl_Window;

namespace fieldmend {
struct CorrectRequest;
struct CorrectResult;
}  // namespace fieldmend

// The first line of a message, for the status line.
std::string firstLine(const std::string& text);
// A run's elapsed time as the window shows it ("0.4 s").
std::string secondsText(std::chrono::steady_clock::duration elapsed);

// How Correct's questions were answered, for the window once the run has ended.
struct CorrectAnswers {
    bool named = false;                                // a save name was given
    std::chrono::steady_clock::time_point answered{};  // the last answer: the work's time starts there
};

class DistortionCorrectionUI {
public:
    // Builds every widget (not shown yet) and reads "fieldmend.ini" from the working directory.
    DistortionCorrectionUI();
    ~DistortionCorrectionUI();
    DistortionCorrectionUI(const DistortionCorrectionUI&) = delete;
    DistortionCorrectionUI& operator=(const DistortionCorrectionUI&) = delete;

    // Shows the main window with the toolkit's standard command-line options.
    void show(int argc, char** argv);

    // File choosers and message boxes; the toolkit's by default, replaceable for tests.
    fieldmend::Dialogs& dialogs() { return *dialogs_; }
    void setDialogs(std::unique_ptr<fieldmend::Dialogs> dialogs) { dialogs_ = std::move(dialogs); }
    // Lines of every command: the Messages page and the console; errors and warnings also in an
    // alert when it ends.
    WindowReporter& reporter() { return reporter_; }

    // Handlers of the controls.
    void browseDti();
    void browseB0Map();
    void browseFieldMaps();
    void browseCalibration();
    void browseCorrectionScheme();
    void browseEcifScheme();
    void useCalibrationChanged();
    void selectInputMode(int mode);  // 1 raw phase, 2 field maps
    void runCorrection();
    void runCalibration();
    void runGeImport();
    // After a correction that wrote its quality record: asks for a page's name, draws it with
    // fieldmend-report on the worker thread and opens it in the desktop's browser
    // (FIELDMEND_NO_BROWSER=1: not opened).
    void saveQcReport();
    const std::string& qcRecord() const { return qcRecord_; }
    // The menu's "Save QC report" entry.
    bool qcReportActive() const;
    // "Field from pair" in the menu: a small window that lists the images of a reversed
    // phase-encode pair with the phase encoding and readout time each will be taken with, and
    // estimates one field from them in the background; the field then fills the B0 map.
    void showPepolar();
    void browsePepolarInput();
    // Adds an image to the list (shown with its acquisition, or why it cannot be read).
    void addPepolarInput(const std::string& path);
    // Removes the selected image (1-based, as the list counts; 0: the last).
    void removePepolarInput(int line = 0);
    void runPepolar();
    const std::vector<std::string>& pepolarInputs() const { return pepolarInputs_; }
    void readSettings();
    void showHelp();
    // 100, 150 or 200: the window's size and every font, from the layout's.
    void setScale(int percent);
    int scale() const { return scale_; }

    // Background runs. A command runs on a worker thread; the main thread hands over its
    // lines, progress and questions (pumpRun, from a timer and from Fl::awake).
    bool running() const { return run_.running(); }
    void cancelRun();
    // The window's close box or Escape: during a run, the first cancels it; else the window closes.
    void closeRequested();
    // Main thread: true once when the run has ended and its outcome was shown.
    bool pumpRun();
    // After Fl::lock() in main: the worker wakes the event loop at each event (Fl::awake);
    // without it the window's timer hands the events over every 50 ms.
    void useAwake() { useAwake_ = true; }
    // Tests: every command returns only when its run has ended (pumping meanwhile).
    void setWaitForRuns(bool wait) { waitForRuns_ = wait; }
    const std::vector<BackgroundRun::Step>& runSteps() const { return run_.steps(); }
    // What Tab visits on the shown page, top to bottom as laid out (the toolkit's own order is the
    // widgets' creation order, and it stops at the tabs): the active ones of these, then Cancel
    // during a run, then the tabs.
    std::vector<Fl_Widget*> tabOrder() const;
    // Tab (Shift+Tab: back) from the focused widget to the next of tabOrder.
    void moveFocus(bool back);
    // The line at the bottom of the window: the last outcome or the current step.
    std::string statusText() const;
    // The name the save chooser of Correct proposes for an input header path.
    static std::string proposedCorrectedName(const std::string& dtiPath);
    // Opens (or refreshes) the viewer on an input series and its corrected series, or on any two;
    // with a field map (named with its units) laid over them when one is given.
    void showViewer(const std::string& inputPath, const std::string& correctedPath, bool afterCorrection = true,
                    const std::string& fieldMapPath = "", const std::string& fieldMapLabel = "");
    // The "View" menu: asks for two series of one size and shows them in the viewer.
    void viewSeries();
    SliceViewer* viewer() { return viewer_.get(); }

    std::string dtiImageName;
    std::string b0ImageName;
    std::string lastDirectory = ".";

    Fl_Double_Window* mainWindow = nullptr;

    // Page "Correct".
    Fl_File_Input* b0MapPath = nullptr;
    Fl_Value_Input* b0DimX = nullptr;
    Fl_Value_Input* b0DimY = nullptr;
    Fl_Value_Input* b0DimZ = nullptr;
    Fl_Check_Button* useCalibration = nullptr;
    Fl_File_Input* calibrationPath = nullptr;
    Fl_Button* calibrationBrowse = nullptr;
    Fl_File_Input* dtiPath = nullptr;
    Fl_Value_Input* dtiDimX = nullptr;
    Fl_Value_Input* dtiDimY = nullptr;
    Fl_Value_Input* dtiDimZ = nullptr;
    Fl_Value_Input* dtiDimW = nullptr;
    Fl_Value_Input* acquisitionTime = nullptr;
    Fl_Output* dtiDataType = nullptr;
    Fl_Output* b0DataType = nullptr;
    Fl_File_Input* correctionSchemePath = nullptr;
    Fl_Button* correctionSchemeBrowse = nullptr;
    Fl_Button* dtiBrowse = nullptr;
    Fl_Button* b0MapBrowse = nullptr;

    // Page "Calibrate".
    Fl_Button* calibrateButton = nullptr;
    Fl_Button* geButton = nullptr;
    Fl_Button* siemensButton = nullptr;
    Fl_Button* phillipsButton = nullptr;
    Fl_Round_Button* rawPhaseMode = nullptr;
    Fl_File_Input* rawPhasePath = nullptr;
    Fl_File_Input* fieldMapPath = nullptr;
    Fl_Button* fieldMapBrowse = nullptr;
    Fl_Value_Input* fieldMapDimX = nullptr;
    Fl_Value_Input* fieldMapDimY = nullptr;
    Fl_Value_Input* fieldMapDimZ = nullptr;
    Fl_Value_Input* fieldMapDimW = nullptr;
    Fl_Output* fieldMapDataType = nullptr;
    Fl_Round_Button* fieldMapMode = nullptr;
    Fl_File_Input* ecifSchemePath = nullptr;
    Fl_Button* ecifSchemeBrowse = nullptr;
    Fl_Value_Input* gradientAmplitude = nullptr;

    // Added below the original widgets.
    Fl_Tabs* tabs = nullptr;
    Fl_Menu_Bar* menuBar = nullptr;
    Fl_Button* correctButton = nullptr;
    Fl_Box* amplitudeNote = nullptr;  // on "Correct": the amplitude an ECIF map is used with
    Fl_Box* statusLine = nullptr;
    // Page "Options".
    Fl_Choice* peDirection = nullptr;
    Fl_Choice* fieldUnits = nullptr;
    Fl_Check_Button* jacobianModulation = nullptr;
    Fl_Choice* readoutSource = nullptr;            // "the time of acquisition" or "from the sidecar"
    Fl_Check_Button* plausibilityCheck = nullptr;  // on: implausible displacements and times are refused
    Fl_Check_Button* writeDiagnostics = nullptr;   // on: the runs' dump files and log.txt in the working folder
    Fl_Progress* progressBar = nullptr;
    Fl_Button* cancelButton = nullptr;
    // Page "Messages": every line of the runs (detail lines only when verbose).
    Fl_Group* messagesPage = nullptr;
    Fl_Browser* messageLog = nullptr;
    // The "Field from pair" window, built when first shown.
    Fl_Double_Window* pepolarWindow = nullptr;
    Fl_Browser* pepolarList = nullptr;
    Fl_Button* pepolarAdd = nullptr;
    Fl_Button* pepolarRemove = nullptr;
    Fl_Check_Button* pepolarUseAsB0 = nullptr;
    Fl_Button* pepolarRunButton = nullptr;
    Fl_Button* pepolarClose = nullptr;
    Fl_Box* pepolarNote = nullptr;

private:
    // Asks for an existing file and puts its name into `field`; false when cancelled.
    bool chooseInto(Fl_File_Input* field, const char* title, const char* filter);
    // Shows the header's data type and sizes; false (after an error line) when unreadable.
    // `quiet`: a failure goes to the status line only (names prefilled at start-up).
    bool showHeader(const char* path, Fl_Output* dataType, Fl_Value_Input* const* dims, int dimCount,
                    bool needsFourDims, bool quiet = false);
    void activateEcifEstimation();
    bool writeDumps() const;

    // The toolkit's callbacks: each finds this object through the main window's user data.
    static DistortionCorrectionUI* owner(Fl_Widget* widget);
    static void cbWindow(Fl_Widget* widget, void*);
    static void cbBrowseDti(Fl_Widget* widget, void*);
    static void cbBrowseB0Map(Fl_Widget* widget, void*);
    static void cbBrowseFieldMaps(Fl_Widget* widget, void*);
    static void cbBrowseCalibration(Fl_Widget* widget, void*);
    static void cbBrowseCorrectionScheme(Fl_Widget* widget, void*);
    static void cbBrowseEcifScheme(Fl_Widget* widget, void*);
    static void cbUseCalibration(Fl_Widget* widget, void*);
    static void cbRawPhaseMode(Fl_Widget* widget, void*);
    static void cbFieldMapMode(Fl_Widget* widget, void*);
    static void cbRunCorrection(Fl_Widget* widget, void*);
    static void cbRunCalibration(Fl_Widget* widget, void*);
    static void cbRunGeImport(Fl_Widget* widget, void*);
    static void cbSaveQcReport(Fl_Widget* widget, void*);
    static void cbShowHelp(Fl_Widget* widget, void*);
    static void cbCancel(Fl_Widget* widget, void*);
    static void cbViewSeries(Fl_Widget* widget, void*);
    static void cbCalibrationPath(Fl_Widget* widget, void*);
    static void cbAmplitude(Fl_Widget* widget, void*);
    static void cbPathTyped(Fl_Widget* widget, void*);
    static void cbScale(Fl_Widget* widget, void* percent);
    static void cbWriteDiagnostics(Fl_Widget* widget, void*);
    static void cbTimer(void* data);
    static int dispatchEvent(int event, Fl_Window* window);
    static DistortionCorrectionUI* keyboardOwner_;  // the window whose Tab dispatchEvent moves
    static void cbShowPepolar(Fl_Widget* widget, void*);
    static void cbPepolarAdd(Fl_Widget* widget, void*);
    static void cbPepolarRemove(Fl_Widget* widget, void*);
    static void cbPepolarRun(Fl_Widget* widget, void*);
    static void cbPepolarClose(Fl_Widget* widget, void*);
    void buildPepolarWindow();
    // The list's lines: each image with what the estimate will take, from the request it would make.
    void refreshPepolarList();

    // Activates the scheme field for an ECIF map (a ".hdr" calibration) only.
    void updateSchemeField();
    void updateAmplitudeNote();
    // Fills the header fields of prefilled names without a message box.
    void showPrefilledHeaders();
    // The header fields of a path field as typed: its header's, or empty while it names none.
    void pathTyped(Fl_File_Input* field);
    void setStatus(const std::string& text, bool problem = false);
    // Keeps a choice the user made as "name = value" in the working folder's settings file, when it
    // has the six values to put it after; else, or when writing fails, a line on the Messages page.
    void keepSetting(const std::string& name, const std::string& value);
    // Adds a reporter's message to the Messages page, one row a line.
    void logLine(fieldmend::ReportLevel level, const std::string& text);
    // The Correct page's fields (and the Options page's) as a request.
    fieldmend::CorrectRequest correctRequest() const;
    // What the window shows when a run has ended: Correct's outcome, or the table Calibrate or GE wrote.
    void correctionEnded(const fieldmend::CorrectRequest& request, const CorrectAnswers& answers,
                         const fieldmend::CorrectResult& result);
    void tableRunEnded(const char* what, fieldmend::CommandStatus status, const std::vector<std::string>& written);
    // Starts `job` with `mainDialogs` answering its questions; `done` runs on the main thread after it.
    void startRun(const char* what, BackgroundRun::Job job, fieldmend::Dialogs& mainDialogs,
                  std::function<void()> done);
    void setCommandsActive(bool active);
    void setQcReportActive(bool active);

    int scale_ = 100;
    std::map<Fl_Widget*, std::pair<int, int>> fontSizes_;  // each widget's label and text sizes at 100%
    int inputMode_ = 0;  // the Calibrate page's input: 1 raw phase, 2 field maps, 0 none chosen yet
    BackgroundRun run_;
    std::string qcRecord_;  // the last correction's quality record; empty: none
    bool waitForRuns_ = false;
    bool useAwake_ = false;
    std::function<void()> runDone_;
    std::unique_ptr<fieldmend::Dialogs> runDialogs_;
    std::chrono::steady_clock::time_point runStart_;
    std::unique_ptr<SliceViewer> viewer_;
    std::vector<std::string> pepolarInputs_;

    std::unique_ptr<fieldmend::Dialogs> dialogs_;
    WindowReporter reporter_;
};

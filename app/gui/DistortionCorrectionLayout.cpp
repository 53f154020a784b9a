// The window's layout: every widget, where it sits and how it looks, each control tied to its
// one-line callback (DistortionCorrectionHandlers.cpp holds the callbacks and what they do).

#include "app/gui/DistortionCorrectionUI.h"

#include <filesystem>
#include <system_error>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Tabs.H>
#include <FL/Fl_Value_Input.H>
#include <FL/filename.H>

#include "app/gui/FltkDialogs.h"
#include "app/gui/SliceViewer.h"

namespace {

// Without FL_ALIGN_INSIDE the label is drawn outside the widget, above its left corner, so
// whatever uses this needs free rows over its y. The B0 Map frame at y 220, for example, puts its
// title just above 220, below the DTI Input frame, which ends at 95 + 105 = 200.
constexpr Fl_Align top_left = FL_ALIGN_TOP | FL_ALIGN_LEFT;

// Like every FLTK widget made with new, the field joins the group that is open at that moment and
// is deleted with it. Fl_File_Input draws a strip of directory buttons over its text, so the path
// fields take 30 pixels of height where the number fields take 25. The label pointer is kept, not
// copied: pass a literal or another string that outlives the widget.
Fl_File_Input* pathField(int x, int y, int w, int h, const char* label = nullptr) {
    auto* field = new Fl_File_Input(x, y, w, h, label);
    field->box(FL_PLASTIC_DOWN_BOX);
    return field;
}

// FLTK draws this label to the left of the box by default, so x must leave room for it: 25 pixels
// inside the frame are enough for "x", while the long text of acquisitionTime needs the box to
// start at 315.
Fl_Value_Input* valueField(int x, int y, int w, int h, const char* label) {
    auto* field = new Fl_Value_Input(x, y, w, h, label);
    field->box(FL_PLASTIC_DOWN_BOX);
    return field;
}

// A null callback leaves FLTK's default one in place instead of overwriting it with null, which a
// click could then try to call. The Siemens and Phillips buttons depend on this.
Fl_Button* pushButton(int x, int y, int w, int h, const char* label, Fl_Callback* callback) {
    auto* button = new Fl_Button(x, y, w, h, label);
    button->box(FL_PLASTIC_UP_BOX);
    if (callback) button->callback(callback);
    return button;
}

// Fl_Output shows text the user can't type into, and the background colour sets it apart from the
// editable fields. The label goes to the left of x, as with the number fields.
Fl_Output* dataTypeOutput(int x, int y) {
    auto* output = new Fl_Output(x, y, 105, 25, "Data Type");
    output->box(FL_PLASTIC_DOWN_BOX);
    output->color(FL_BACKGROUND_COLOR);
    return output;
}

// The Fl_Group constructor makes the new group the current one, so what is created next lands
// inside it. The caller must call end() on the result, or the widgets that follow would become
// children of this frame.
Fl_Group* framedGroup(int x, int y, int w, int h, const char* label, Fl_Boxtype box) {
    auto* group = new Fl_Group(x, y, w, h, label);
    group->box(box);
    group->align(top_left);
    return group;
}

// The button stays a toggle, not an FL_RADIO_BUTTON. FLTK's radio behaviour only links buttons of
// the same parent, and the two mode buttons sit in different frames, so turning one off when the
// other goes on is left to their callbacks.
Fl_Round_Button* modeButton(int x, int y, Fl_Callback* callback) {
    auto* button = new Fl_Round_Button(x, y, 25, 25);
    button->down_box(FL_ROUND_DOWN_BOX);
    button->selection_color(static_cast<Fl_Color>(6));
    button->callback(callback);
    return button;
}
}  // namespace

DistortionCorrectionUI::DistortionCorrectionUI() : dialogs_(std::make_unique<FltkDialogs>(lastDirectory)) {
    // Creating the window opens it as the current group, and everything down to its end() is
    // placed in it, directly or through a nested group. It gets no label here; show() sees to the
    // title.
    mainWindow = new Fl_Double_Window(469, 652);
    // Replaces FLTK's default window callback, which simply hides the window when the user closes
    // it.
    mainWindow->callback(cbWindow);
    // FLTK callbacks are static and receive no object, so the window carries a pointer to this
    // one. The object must therefore stay at its address for as long as the window can deliver
    // events.
    mainWindow->user_data(this);
    {
        // The pages start 22 pixels below the tabs: room for the tab labels.
        tabs = new Fl_Tabs(10, 50, 450, 540, "DTI Geometric Distortion Correction");
        tabs->box(FL_PLASTIC_UP_BOX);
        {
            // The page ends where the tabs end: 72 + 518 = 50 + 540 = 590. A change to the height
            // or y of the tabs must be made to all four pages as well, and the status line at 595
            // leaves only 5 pixels to spare.
            auto* correctPage = new Fl_Group(10, 72, 450, 518, "Correct");
            correctPage->box(FL_PLASTIC_UP_BOX);
            {
                // B0 Map is created before DTI Input although it sits lower on the page. FLTK's
                // own Tab navigation goes by order of creation, so it would not follow the page
                // from top to bottom here; dispatchEvent, installed at the end of the constructor,
                // deals with Tab instead.
                auto* b0Group = framedGroup(30, 220, 415, 105, "B0 Map", FL_BORDER_FRAME);
                b0Group->color(static_cast<Fl_Color>(34));
                b0MapPath = pathField(40, 230, 270, 30);
                b0MapPath->align(top_left);
                b0MapBrowse = pushButton(320, 230, 105, 30, "Browse", cbBrowseB0Map);
                b0DimX = valueField(55, 280, 34, 25, "x");
                b0DimY = valueField(103, 280, 34, 25, "y");
                b0DimZ = valueField(151, 280, 34, 25, "z");
                b0Group->end();
            }
            useCalibration = new Fl_Check_Button(50, 353, 25, 25, "Use:");
            useCalibration->align(FL_ALIGN_LEFT);
            useCalibration->down_box(FL_PLASTIC_DOWN_BOX);
            useCalibration->when(FL_WHEN_CHANGED);
            useCalibration->callback(cbUseCalibration);
            calibrationPath = pathField(75, 348, 285, 30, "Calibration File");
            calibrationPath->align(top_left);
            // The path and its button start inactive to match the unchecked "Use:" box. A change
            // to the box's initial state must change these two along with it, since setting a
            // value from code runs no callback.
            calibrationPath->deactivate();
            calibrationBrowse = pushButton(365, 348, 85, 30, "Browse", cbBrowseCalibration);
            calibrationBrowse->deactivate();
            {
                auto* dtiGroup = framedGroup(30, 95, 415, 105, "DTI Input", FL_BORDER_FRAME);
                dtiGroup->color(static_cast<Fl_Color>(34));
                dtiPath = pathField(40, 105, 270, 30, "DTI");
                // The label text stays on the widget but isn't drawn, since the frame's title
                // already names the field.
                dtiPath->labeltype(FL_NO_LABEL);
                dtiBrowse = pushButton(320, 105, 105, 30, "Browse", cbBrowseDti);
                dtiDimX = valueField(55, 155, 34, 25, "x");
                dtiDimY = valueField(103, 155, 34, 25, "y");
                dtiDimZ = valueField(151, 155, 34, 25, "z");
                dtiDimW = valueField(205, 155, 34, 25, "w");
                dtiGroup->end();
            }
            correctButton = pushButton(160, 515, 145, 25, "Correct", cbRunCorrection);
            acquisitionTime = valueField(315, 465, 85, 25, "Time of acquisition (in milliseconds)");
            acquisitionTime->color(static_cast<Fl_Color>(55));
            // Both data type boxes are children of the page, not of the frames they appear in, so
            // deactivating or hiding a frame would leave them as they are. They are created after
            // the frames so that they are drawn on top.
            dtiDataType = dataTypeOutput(320, 155);
            b0DataType = dataTypeOutput(320, 280);
            correctionSchemePath = pathField(75, 400, 290, 30, "Diffusion Weighting Scheme");
            correctionSchemePath->align(top_left);
            correctionSchemePath->deactivate();
            correctionSchemeBrowse = pushButton(370, 400, 80, 30, "Browse", cbBrowseCorrectionScheme);
            correctionSchemeBrowse->deactivate();
            // FL_WHEN_CHANGED runs the callback at each edit, not just on Enter or when the focus
            // leaves, so cbCalibrationPath also sees half-typed paths.
            calibrationPath->when(FL_WHEN_CHANGED);
            calibrationPath->callback(cbCalibrationPath);
            amplitudeNote = new Fl_Box(75, 433, 375, 20);
            amplitudeNote->labelsize(12);
            amplitudeNote->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_CLIP);
            correctPage->end();
            correctPage->hide();  // the window opens on "Calibrate"
        }
        {
            auto* calibratePage = new Fl_Group(10, 72, 450, 518, "Calibrate");
            calibratePage->box(FL_PLASTIC_UP_BOX);
            calibrateButton = pushButton(185, 520, 85, 25, "Calibrate", cbRunCalibration);
            {
                auto* rawGroup = framedGroup(30, 95, 415, 105, "Raw Phase Map File", FL_BORDER_FRAME);
                rawGroup->color(static_cast<Fl_Color>(33));
                geButton = pushButton(55, 115, 85, 25, "GE", cbRunGeImport);
                // All three raw-data buttons start inactive, and only this one has a callback to
                // run once it is activated.
                geButton->deactivate();
                geButton->tooltip("reads a GE raw-data P-file and writes its calibration table");
                siemensButton = pushButton(195, 115, 85, 25, "Siemens", nullptr);
                siemensButton->deactivate();
                siemensButton->tooltip("a place for Siemens raw data: only GE raw data is read so far");
                phillipsButton = pushButton(335, 115, 85, 25, "Phillips", nullptr);
                phillipsButton->deactivate();
                phillipsButton->tooltip("a place for Philips raw data: only GE raw data is read so far");
                // Placed on the frame's own top left corner, so that it reads as the switch for
                // the whole frame. fieldMapMode does the same at (30, 220).
                rawPhaseMode = modeButton(30, 95, cbRawPhaseMode);
                rawPhasePath = pathField(55, 155, 365, 30);
                rawGroup->end();
            }
            {
                auto* fieldGroup = framedGroup(30, 220, 415, 115, "B0 and DW Field Maps", FL_BORDER_FRAME);
                fieldGroup->color(static_cast<Fl_Color>(33));
                fieldMapPath = pathField(40, 245, 270, 30);
                fieldMapPath->align(top_left);
                fieldMapBrowse = pushButton(320, 245, 105, 30, "Browse", cbBrowseFieldMaps);
                fieldMapDimX = valueField(55, 295, 35, 25, "x");
                fieldMapDimY = valueField(103, 295, 32, 25, "y");
                fieldMapDimZ = valueField(151, 295, 34, 25, "z");
                fieldMapDimW = valueField(205, 295, 35, 25, "w");
                fieldMapDataType = dataTypeOutput(320, 295);
                fieldMapMode = modeButton(30, 220, cbFieldMapMode);
                fieldGroup->end();
            }
            {
                auto* ecifGroup = framedGroup(30, 355, 415, 150, "ECIF Estimation with Orthogonal Base", FL_BORDER_BOX);
                ecifSchemePath = pathField(42, 380, 273, 30);
                ecifSchemePath->deactivate();
                ecifSchemeBrowse = pushButton(325, 380, 100, 30, "Browse", cbBrowseEcifScheme);
                ecifSchemeBrowse->deactivate();
                gradientAmplitude = valueField(390, 430, 45, 25, "Diffusion Weighting Gradient Amplitude (G/cm)");
                // The starting value is set before the callback is attached, and value() wouldn't
                // run it in any case. That is why the constructor ends with a call to
                // updateAmplitudeNote().
                gradientAmplitude->value(4);
                gradientAmplitude->deactivate();
                gradientAmplitude->when(FL_WHEN_CHANGED);
                gradientAmplitude->callback(cbAmplitude);
                ecifGroup->end();
            }
            calibratePage->end();
        }
        {
            // Acquisition facts beyond the original page: taken by Correct.
            auto* optionsPage = new Fl_Group(10, 72, 450, 518, "Options");
            optionsPage->box(FL_PLASTIC_UP_BOX);
            // Labels above the choices: the choices' texts need the page's width.
            peDirection = new Fl_Choice(30, 115, 400, 25, "Phase-encode direction");
            peDirection->align(top_left);
            // add() splits its text at each |, so this makes seven items, numbered 0 to 6: 0 is
            // the sidecar with j as the fallback, 1 is j, 2 is j- and 6 is k-. Code that reads the
            // choice by number depends on this order.
            peDirection->add("from the sidecar, else j|j|j-|i|i-|k|k-");
            peDirection->value(0);
            fieldUnits = new Fl_Choice(30, 170, 400, 25, "Field map units");
            fieldUnits->align(top_left);
            // FLTK reads a plain / in an item as the start of a submenu, so the one in rad/s is
            // escaped. The items are 0 sidecar or T, 1 T, 2 Hz and 3 rad/s. The label "Hz" is also
            // looked up by name in runPepolar(), so renaming it here means changing it there.
            fieldUnits->add("from the sidecar, else T|T|Hz|rad\\/s");
            fieldUnits->value(0);
            readoutSource = new Fl_Choice(30, 225, 400, 25, "Readout time");
            readoutSource->align(top_left);
            readoutSource->add("from the sidecar, else the time of acquisition|the time of acquisition");
            readoutSource->value(0);
            readoutSource->tooltip("the series' BIDS sidecar (TotalReadoutTime, else EffectiveEchoSpacing) when it "
                                   "has one, else the Correct page's time of acquisition; or that time always");
            jacobianModulation = new Fl_Check_Button(30, 265, 400, 25, "Jacobian intensity modulation");
            plausibilityCheck = new Fl_Check_Button(30, 300, 400, 25, "Check plausibility");
            // On by default. The "Field from pair" window uses this box too: its note changes with
            // it, and runPepolar() accepts any readout time when it is off.
            plausibilityCheck->value(1);
            plausibilityCheck->tooltip("refuse a field map that moves voxels by over a quarter of the phase-encode "
                                       "size, or a time of acquisition under 1 ms: likely a wrong unit");
            writeDiagnostics = new Fl_Check_Button(30, 335, 400, 25, "Write diagnostic files");
            writeDiagnostics->value(1);
            writeDiagnostics->callback(cbWriteDiagnostics);
            {
                // The error_code overload returns an empty path on failure instead of throwing, so
                // an unreadable working directory can't stop the window from being built. The
                // folder is read once, and the tooltip won't follow a later change of directory.
                std::error_code ec;
                const std::string folder = std::filesystem::current_path(ec).string();
                // The text is built in a temporary string. tooltip() would only keep the pointer,
                // which dangles after this statement, so copy_tooltip() is needed.
                writeDiagnostics->copy_tooltip(("the runs' intermediate arrays (.dat, several MB each) and log.txt, "
                                                "written into " +
                                                folder + "; kept in fieldmend.ini when the folder has one")
                                                   .c_str());
            }
            optionsPage->hide();
            optionsPage->end();
        }
        {
            // What the runs said, in the window: errors red, warnings orange.
            messagesPage = new Fl_Group(10, 72, 450, 518, "Messages");
            messagesPage->box(FL_PLASTIC_UP_BOX);
            messageLog = new Fl_Browser(20, 82, 430, 498);
            messageLog->textsize(12);
            messageLog->box(FL_PLASTIC_DOWN_BOX);
            // With Correct and Options hidden as well, Calibrate is the one page left visible, and
            // that is the page Fl_Tabs opens on.
            messagesPage->hide();
            messagesPage->end();
        }
        tabs->end();
    }
    {
        // The first null entry closes the Scale submenu and the last one ends the whole bar;
        // without the first, "Field from pair" would fall inside Scale. The three adjacent radio
        // items form one group, so picking 150% clears 100%. The percentage travels to cbScale as
        // the item's user data, a number cast to a pointer and never dereferenced.
        static const Fl_Menu_Item menu[] = {
            {"Help", FL_F + 1, cbShowHelp, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0},
            {"View", 0, cbViewSeries, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0},
            // In place of the toolkit's screen scaling, which FLTK 1.3 lacks.
            {"Scale", 0, nullptr, nullptr, FL_SUBMENU, FL_NORMAL_LABEL, 0, 14, 0},
            {"100%", 0, cbScale, reinterpret_cast<void*>(100), FL_MENU_RADIO | FL_MENU_VALUE, FL_NORMAL_LABEL, 0, 14,
             0},
            {"150%", 0, cbScale, reinterpret_cast<void*>(150), FL_MENU_RADIO, FL_NORMAL_LABEL, 0, 14, 0},
            {"200%", 0, cbScale, reinterpret_cast<void*>(200), FL_MENU_RADIO, FL_NORMAL_LABEL, 0, 14, 0},
            {nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0},
            // A field map estimated from a reversed phase-encode pair, for the B0 map.
            {"Field from pair", FL_CTRL + 'p', cbShowPepolar, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0},
            // Active once a correction has written its quality record.
            {"Save QC report", 0, cbSaveQcReport, nullptr, FL_MENU_INACTIVE, FL_NORMAL_LABEL, 0, 14, 0},
            {nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0},
        };
        menuBar = new Fl_Menu_Bar(0, 0, 470, 25);
        // No second argument is passed, because a non-null one would replace the user data of
        // every item, including the 100, 150 and 200 of the scale items.
        menuBar->copy(menu);  // a copy of its own: the scale changes its items' sizes
    }
    {
        // Below the pages: what the last run said, and the progress of the current one.
        statusLine = new Fl_Box(10, 595, 450, 22);
        statusLine->box(FL_THIN_DOWN_BOX);
        statusLine->labelsize(12);
        statusLine->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_CLIP);
        progressBar = new Fl_Progress(10, 622, 355, 24);
        progressBar->selection_color(static_cast<Fl_Color>(6));
        progressBar->labelsize(12);
        progressBar->minimum(0);
        // The range 0 to 1 makes the bar's value a fraction of the run: 0.25 fills a quarter of
        // it.
        progressBar->maximum(1);
        progressBar->value(0);
        cancelButton = pushButton(370, 622, 90, 24, "Cancel", cbCancel);
        cancelButton->deactivate();
    }
    // The layout follows the window's size, every widget in proportion; it opens at the layout's.
    mainWindow->resizable(mainWindow);
    // Only a minimum is given, so the window can grow but can't shrink below the layout's own
    // size.
    mainWindow->size_range(469, 652);
    mainWindow->end();
    // Everything reported through reporter_ reaches logLine() with its level. The lambda holds
    // this, so the object must not move or go away while something can still report.
    reporter_.setSink([this](fieldmend::ReportLevel level, const std::string& text) { logLine(level, text); });
    // A typed path shows its header as a chosen one does; the size fields only show it.
    for (Fl_File_Input* field : {dtiPath, b0MapPath, fieldMapPath}) {
        // The callback runs at each keystroke, so cbPathTyped must cope with incomplete paths.
        // Setting a path from code doesn't trigger it; runPepolar() calls pathTyped() itself for
        // that reason.
        field->when(FL_WHEN_CHANGED);
        field->callback(cbPathTyped);
    }
    for (Fl_Value_Input* size : {b0DimX, b0DimY, b0DimZ, dtiDimX, dtiDimY, dtiDimZ, dtiDimW, fieldMapDimX, fieldMapDimY,
                                 fieldMapDimZ, fieldMapDimW}) {
        // Fl_Value_Input wraps a text input of its own. readonly() stops typing in it, and
        // set_output() keeps events from the whole widget, while code can still set the number.
        // acquisitionTime and gradientAmplitude are left out of the list because the user fills
        // them in.
        size->input.readonly(1);
        size->set_output();
    }
    // Enter runs the shown page's command (a hidden page's button takes no shortcut).
    correctButton->shortcut(FL_Enter);
    calibrateButton->shortcut(FL_Enter);
    // Tab follows the layout on every page (and leaves the tabs).
    keyboardOwner_ = this;
    // FLTK has a single dispatch hook for the whole program, and it takes a plain function without
    // an object. The test avoids installing the same function twice, while keyboardOwner_ moves to
    // the latest object built.
    if (Fl::event_dispatch() != dispatchEvent) Fl::event_dispatch(dispatchEvent);
    setStatus("Ready.");
    readSettings();
    // Comes after readSettings(), once the starting values are in place, since none of them has
    // set off a callback.
    updateAmplitudeNote();
}

// The class name has to be set before the window is shown, because that is when FLTK uses it.
// fl_filename_name() drops the directories, so "bin/tool" gives "tool". With no arguments, or a
// null first one, the toolkit's default remains.
void DistortionCorrectionUI::show(int argc, char** argv) {
    // The toolkit titles an unlabelled window by its class, "FLTK" unless told otherwise:
    // give it the program's name, which -title and -name still override.
    if (argc > 0 && argv[0]) Fl_Window::default_xclass(fl_filename_name(argv[0]));
    mainWindow->show(argc, argv);
}

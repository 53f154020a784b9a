// The window's handlers: the toolkit's callbacks, each a one-line thunk to a member, and the
// members that read the fields, hand them to the command flows and show what came back.

#include "app/gui/DistortionCorrectionUI.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <thread>
#include <unistd.h>
#include <utility>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Browser_.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Help_Dialog.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Tabs.H>
#include <FL/Fl_Value_Input.H>
#include <FL/Fl_Value_Slider.H>
#include <FL/filename.H>

#include "app/gui/FltkDialogs.h"
#include "app/gui/SliceViewer.h"
#include "app/gui/settings_file.h"
#include "commands/calibrate_command.h"
#include "commands/correct_command.h"
#include "commands/ge_command.h"
#include "commands/report_program.h"
#include "formats/analyze.h"
#include "formats/dump.h"
#include "formats/image_format.h"
#include "formats/image_io.h"
#include "formats/sidecar.h"

using namespace fieldmend;

namespace {

// Each entry is a label with its pattern in parentheses, and a tab ends it. The filter only
// narrows what a chooser lists: the Browse handlers for images then go by what read_image_info
// finds in the file.
constexpr const char* header_filter =
    "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t";  // every image format first, the Analyze headers beside
                                                                 // it
constexpr const char* scheme_filter = "Diffusion Directional Scheme Files (*.{grads,txt})";
constexpr const char* scheme_title = "Diffusion Weighting Directional Scheme";
constexpr const char* help_page = "help.html";

// "help.html" in the working directory; failing that, the copy beside the built program, or the
// installed one in ../share/fieldmend from the program's bin/.
std::string helpPagePath() {
    // The error_code overloads keep a failed lookup from throwing; a path that cannot be examined
    // simply counts as absent and the next one is tried.
    std::error_code ec;
    if (std::filesystem::exists(help_page, ec)) return help_page;
    // The link names the running program's real file, so the search depends neither on PATH nor on
    // the working directory. A program at /opt/x/bin/prog gives /opt/x/bin/help.html first, then
    // /opt/x/share/fieldmend/help.html.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto folder = program.parent_path();
        for (const auto& page : {folder / help_page, folder.parent_path() / "share" / "fieldmend" / help_page})
            if (std::filesystem::exists(page, ec)) return page.string();
    }
    // With no copy found the bare name is still returned, so the caller has a name to load in
    // every case.
    return help_page;
}

// Passes every question on but the first for a file to open: the raw-phase field's name when
// it holds one, else the user's choice, put into the field at once so that it shows while the
// later dialogs are up.
class RawPhaseFirst : public Dialogs {
public:
    // The field's text is copied here, so the name given to the run is the one present when it was
    // set up, whatever is typed afterwards.
    RawPhaseFirst(Dialogs& inner, Fl_File_Input* field) : inner_(inner), field_(field), typed_(field->value()) {}
    std::optional<std::string> choose_file(const FileRequest& request) override {
        if (!field_ || request.kind != ChooserKind::open_existing) return inner_.choose_file(request);
        // Emptying field_ marks the one special question as used, and this happens before the
        // inner chooser opens. Every later request goes straight to inner_, even when the user
        // dismisses this first one.
        Fl_File_Input* field = std::exchange(field_, nullptr);
        if (!typed_.empty()) return typed_;
        auto chosen = inner_.choose_file(request);
        if (chosen) field->value(chosen->c_str());
        return chosen;
    }
    void show_message(const std::string& text) override { inner_.show_message(text); }
    void show_alert(const std::string& text) override { inner_.show_alert(text); }
    bool confirm_replace(const std::string& path) override { return inner_.confirm_replace(path); }

private:
    // Held by reference and not owned: the inner dialogs must outlive this object, and this object
    // must outlive the run that asks through it.
    Dialogs& inner_;
    Fl_File_Input* field_;
    std::string typed_;
};

// Correct's questions as its flow asks them, once the inputs are checked: the save chooser gets
// the proposed name, and the flow's closing message is left to the window, which says more.
class CorrectQuestions : public Dialogs {
public:
    CorrectQuestions(Dialogs& inner, std::string proposed, CorrectAnswers& answers)
        : inner_(inner), proposed_(std::move(proposed)), answers_(answers) {}
    std::optional<std::string> choose_file(const FileRequest& request) override {
        // The request is const, so the proposed name goes into a copy; requests for existing files
        // pass through unchanged.
        FileRequest asked = request;
        if (request.kind == ChooserKind::save_new) asked.proposed_name = proposed_;
        auto chosen = inner_.choose_file(asked);
        // Only the save chooser sets this, and an empty name counts as none. correctionEnded
        // relies on it to tell a dismissed name question from a refused replacement.
        if (request.kind == ChooserKind::save_new) answers_.named = chosen && !chosen->empty();
        // Each answer overwrites the time before it, so what remains is the moment of the last
        // question, from which correctionEnded measures the work.
        answers_.answered = std::chrono::steady_clock::now();
        return chosen;
    }
    void show_message(const std::string&) override {}
    void show_alert(const std::string& text) override { inner_.show_alert(text); }
    bool confirm_replace(const std::string& path) override {
        const bool replace = inner_.confirm_replace(path);
        answers_.answered = std::chrono::steady_clock::now();
        return replace;
    }

private:
    Dialogs& inner_;
    std::string proposed_;
    CorrectAnswers& answers_;
};

// Passes every question on and keeps the messages, for the window to show once the run has
// ended: a box that says a run has finished comes after its status line and buttons do.
class LaterMessages : public Dialogs {
public:
    // The vector belongs to the caller and has to survive until the run's closing step reads it;
    // runCalibration shares its ownership between the job and that step.
    LaterMessages(Dialogs& inner, std::vector<std::string>& kept) : inner_(inner), kept_(kept) {}
    std::optional<std::string> choose_file(const FileRequest& request) override { return inner_.choose_file(request); }
    void show_message(const std::string& text) override { kept_.push_back(text); }
    void show_alert(const std::string& text) override { inner_.show_alert(text); }
    bool confirm_replace(const std::string& path) override { return inner_.confirm_replace(path); }

private:
    Dialogs& inner_;
    std::vector<std::string>& kept_;
};

// What a correction request applies, in the words of the success message.
std::string appliedCorrections(const CorrectRequest& request) {
    // The kind of calibration is told by the same is_image_name test that updateSchemeField uses,
    // so this wording agrees with the scheme field being active or not.
    if (!request.use_calibration) return "B0 map";
    if (is_image_name(request.calibration_path)) return "B0 map + ECIF map";
    return "B0 map + calibration table";
}

// The stored type as the header names it: NIfTI's own names ("FLOAT32"), Analyze's words.
std::string dataTypeText(const ImageInfo& info) {
    return info.nifti ? info.nifti->datatype_name : data_type_name(info.datatype);
}

// The acquisition a correction was made with, and where its readout time came from.
std::string acquisitionUsed(const CorrectResult& result) {
    // Without a single encoding for the whole series there is no one time to quote, so the text
    // says that the values differ by volume.
    if (!result.encoding) return "Phase encoding and readout time per volume.";
    // A time the user gave needs no source, so "given" adds nothing; any other origin is named.
    // The time is kept in seconds and shown in milliseconds: 0.0325 s reads "Readout time 32.5
    // ms".
    const std::string origin = result.readout_origin == "given" ? "" : " from " + result.readout_origin;
    char text[64];
    std::snprintf(text, sizeof text, "Readout time %g ms", result.encoding->readout_time_s * 1000);
    return text + origin + ", phase encoding " + phase_encoding_name(*result.encoding) + ", field map in " +
           result.field_units + ".";
}

}  // namespace

// When there is no newline, find returns npos and substr then takes the whole text, so one-line
// and empty strings come back as they are.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string secondsText(std::chrono::steady_clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

// ---- callbacks

DistortionCorrectionUI* DistortionCorrectionUI::owner(Fl_Widget* widget) {
    // Climbs from whichever widget fired to its top-level window, whose user_data must hold the
    // DistortionCorrectionUI pointer. The cast checks nothing, so a window whose widgets use these
    // callbacks needs that pointer set first.
    Fl_Widget* top = widget;
    while (top->parent()) top = top->parent();
    return static_cast<DistortionCorrectionUI*>(top->user_data());
}

// FLTK calls a window's callback for the close box and for Escape in place of hiding it, which
// lets closeRequested turn the first request into a cancel.
void DistortionCorrectionUI::cbWindow(Fl_Widget* widget, void*) { owner(widget)->closeRequested(); }
void DistortionCorrectionUI::cbBrowseDti(Fl_Widget* widget, void*) { owner(widget)->browseDti(); }
void DistortionCorrectionUI::cbBrowseB0Map(Fl_Widget* widget, void*) { owner(widget)->browseB0Map(); }
void DistortionCorrectionUI::cbBrowseFieldMaps(Fl_Widget* widget, void*) { owner(widget)->browseFieldMaps(); }
void DistortionCorrectionUI::cbBrowseCalibration(Fl_Widget* widget, void*) { owner(widget)->browseCalibration(); }
void DistortionCorrectionUI::cbBrowseCorrectionScheme(Fl_Widget* widget, void*) {
    owner(widget)->browseCorrectionScheme();
}
void DistortionCorrectionUI::cbBrowseEcifScheme(Fl_Widget* widget, void*) { owner(widget)->browseEcifScheme(); }
void DistortionCorrectionUI::cbUseCalibration(Fl_Widget* widget, void*) { owner(widget)->useCalibrationChanged(); }
// Mode 1 is raw phase and mode 2 is field maps; selectInputMode ignores any other number.
void DistortionCorrectionUI::cbRawPhaseMode(Fl_Widget* widget, void*) { owner(widget)->selectInputMode(1); }
void DistortionCorrectionUI::cbFieldMapMode(Fl_Widget* widget, void*) { owner(widget)->selectInputMode(2); }
void DistortionCorrectionUI::cbRunCorrection(Fl_Widget* widget, void*) { owner(widget)->runCorrection(); }
void DistortionCorrectionUI::cbRunCalibration(Fl_Widget* widget, void*) { owner(widget)->runCalibration(); }
void DistortionCorrectionUI::cbRunGeImport(Fl_Widget* widget, void*) { owner(widget)->runGeImport(); }
void DistortionCorrectionUI::cbSaveQcReport(Fl_Widget* widget, void*) { owner(widget)->saveQcReport(); }
void DistortionCorrectionUI::cbShowHelp(Fl_Widget* widget, void*) { owner(widget)->showHelp(); }
void DistortionCorrectionUI::cbViewSeries(Fl_Widget* widget, void*) { owner(widget)->viewSeries(); }
void DistortionCorrectionUI::cbCancel(Fl_Widget* widget, void*) { owner(widget)->cancelRun(); }
void DistortionCorrectionUI::cbCalibrationPath(Fl_Widget* widget, void*) { owner(widget)->updateSchemeField(); }
void DistortionCorrectionUI::cbAmplitude(Fl_Widget* widget, void*) { owner(widget)->updateAmplitudeNote(); }
// The percentage travels as an integer inside the callback's pointer argument. What is kept in the
// settings is ui->scale(), read after setScale has reduced the value to 100, 150 or 200, not the
// raw argument.
void DistortionCorrectionUI::cbScale(Fl_Widget* widget, void* percent) {
    DistortionCorrectionUI* ui = owner(widget);
    ui->setScale(static_cast<int>(reinterpret_cast<std::intptr_t>(percent)));
    ui->keepSetting(settings_scale_name, std::to_string(ui->scale()));
}
void DistortionCorrectionUI::cbWriteDiagnostics(Fl_Widget* widget, void*) {
    DistortionCorrectionUI* ui = owner(widget);
    ui->keepSetting(settings_diagnostics_name, ui->writeDumps() ? "yes" : "no");
}
// The cast holds only because the sender is a file input, so this callback may be attached to
// Fl_File_Input fields alone.
void DistortionCorrectionUI::cbPathTyped(Fl_Widget* widget, void*) {
    owner(widget)->pathTyped(static_cast<Fl_File_Input*>(widget));
}
// FLTK timeouts fire once, so each tick arms the next while the run lasts, about 20 times a
// second. As that happens after pumpRun returns, no second tick can start while a dialog opened by
// pumpRun is still up.
void DistortionCorrectionUI::cbTimer(void* data) {
    auto* ui = static_cast<DistortionCorrectionUI*>(data);
    ui->pumpRun();
    if (ui->running()) Fl::repeat_timeout(0.05, cbTimer, data);
}

// The timer goes first, so that no tick can reach an object being taken apart.
DistortionCorrectionUI::~DistortionCorrectionUI() {
    Fl::remove_timeout(cbTimer, this);
    // A run still going when the program ends is cancelled and waited for; its questions are
    // still answered (the worker waits for them), its outcome is not shown any more.
    runDone_ = nullptr;
    // Cancelling only asks the run to stop; the loop keeps pumping until it has ended, since the
    // job still uses members such as reporter_. Clearing runDone_ beforehand keeps the closing
    // step from touching the windows.
    run_.cancel();
    while (running() && !run_.pump()) std::this_thread::yield();
    // The pointer is static and would outlive this object, so dispatchEvent must not find it
    // again.
    if (keyboardOwner_ == this) keyboardOwner_ = nullptr;
    viewer_.reset();
    // Deleting an FLTK window deletes the widgets inside it as well, so none of them is freed
    // singly. A pepolarWindow that is null is harmless to delete.
    delete pepolarWindow;
    delete mainWindow;
}

// ---- keyboard

DistortionCorrectionUI* DistortionCorrectionUI::keyboardOwner_ = nullptr;

// Takes over Tab and Shift+Tab in the main window only. Returning 1 marks the key as used, so
// neither a text field nor FLTK's own navigation acts on it too.
int DistortionCorrectionUI::dispatchEvent(int event, Fl_Window* window) {
    DistortionCorrectionUI* ui = keyboardOwner_;
    if (ui && window == ui->mainWindow && event == FL_KEYBOARD && Fl::event_key() == FL_Tab &&
        !Fl::event_state(FL_CTRL | FL_ALT | FL_META)) {
        ui->moveFocus(Fl::event_state(FL_SHIFT) != 0);
        return 1;
    }
    // Fl::handle_ is the toolkit's own handling; Fl::handle would go through the installed
    // dispatcher again and recurse.
    return Fl::handle_(event, window);
}

// The page is recognised by its tab label, so renaming a tab means changing the text here too. A
// page without a list of its own offers just the Cancel button and the tabs.
std::vector<Fl_Widget*> DistortionCorrectionUI::tabOrder() const {
    std::vector<Fl_Widget*> all;
    Fl_Widget* page = tabs->value();
    if (page && page->label() == std::string("Correct"))
        all = {dtiPath,
               dtiBrowse,
               b0MapPath,
               b0MapBrowse,
               useCalibration,
               calibrationPath,
               calibrationBrowse,
               correctionSchemePath,
               correctionSchemeBrowse,
               acquisitionTime,
               correctButton};
    else if (page && page->label() == std::string("Calibrate"))
        all = {rawPhaseMode, geButton,       siemensButton,  phillipsButton,   rawPhasePath,      fieldMapMode,
               fieldMapPath, fieldMapBrowse, ecifSchemePath, ecifSchemeBrowse, gradientAmplitude, calibrateButton};
    else if (page && page->label() == std::string("Options"))
        all = {peDirection, fieldUnits, readoutSource, jacobianModulation, plausibilityCheck, writeDiagnostics};
    // The Messages page's log scrolls with the mouse; it takes no focus.
    all.push_back(cancelButton);
    all.push_back(tabs);
    std::vector<Fl_Widget*> order;
    // The _r forms also look at the parents, so a widget inside a disabled or hidden group is left
    // out. The order is rebuilt on each Tab press and therefore follows whatever is active at that
    // moment.
    for (Fl_Widget* w : all)
        if (w->active_r() && w->visible_r()) order.push_back(w);
    return order;
}

void DistortionCorrectionUI::moveFocus(bool back) {
    const std::vector<Fl_Widget*> order = tabOrder();
    if (order.empty()) return;
    // The focus may be inside a listed widget (a value field's own text input).
    std::size_t at = order.size();
    // The climb stops at the nearest listed ancestor. It has to, because the tabs are listed too
    // and enclose the page's widgets: going on would find the tabs whichever field had the focus.
    for (Fl_Widget* w = Fl::focus(); w && at == order.size(); w = w->parent())
        for (std::size_t i = 0; i < order.size(); ++i)
            if (order[i] == w) at = i;
    const std::size_t n = order.size();
    // Wraps at both ends. With 5 entries, forward from 4 gives 0, and back from 0 gives (0 + 5 -
    // 1) % 5 = 4; adding n first keeps the unsigned index from going below zero. With no listed
    // focus, Tab starts at the first entry and Shift+Tab at the last.
    const std::size_t next = at == n ? (back ? n - 1 : 0) : (back ? (at + n - 1) % n : (at + 1) % n);
    // The tabs take the focus as a click gives it (their own would pass it on to the page).
    if (order[next] == tabs) {
        Fl::focus(tabs);
        tabs->redraw();
    } else {
        order[next]->take_focus();
    }
}

// ---- input selection

bool DistortionCorrectionUI::chooseInto(Fl_File_Input* field, const char* title, const char* filter) {
    // Returns false and leaves the field alone when the chooser is dismissed. Setting a field's
    // value in FLTK does not run its callback, so callers refresh whatever depends on the path
    // themselves.
    const auto chosen = dialogs().choose_file(FileRequest{ChooserKind::open_existing, title, filter});
    if (!chosen) return false;
    field->value(chosen->c_str());
    return true;
}

bool DistortionCorrectionUI::showHeader(const char* path, Fl_Output* dataType, Fl_Value_Input* const* dims,
                                        int dimCount, bool needsFourDims, bool quiet) {
    // Any image format, through the one reader of headers.
    const auto info = read_image_info(path);
    // Quiet is for paths filled in from the settings at start: an unreadable one becomes a red
    // status line, where a file the user has just chosen brings up a dialog.
    if (!info && quiet) {
        setStatus(std::string("fieldmend.ini names ") + path +
                      ", which cannot be read: " + firstLine(info.error().message),
                  true);
        return false;
    }
    if (!info) {
        // The problem is queued in the reporter and shown at once, since there is no end of a run
        // here at which pumpRun would show it.
        reporter_.error(info.error().with_context("ERROR: File read error!"));
        reporter_.showPending(dialogs());
        return false;
    }
    dataType->value(dataTypeText(*info).c_str());
    // Where four dimensions are wanted, a header with fewer leaves the size boxes as they were,
    // while its data type is still shown and the call still returns true.
    if (!needsFourDims || info->grid.dimensions >= 4) {
        for (int i = 0; i < dimCount; ++i) dims[i]->value(info->grid.size[static_cast<std::size_t>(i)]);
    }
    return true;
}

void DistortionCorrectionUI::browseDti() {
    if (!chooseInto(dtiPath, "DTI File", header_filter)) return;
    Fl_Value_Input* const dims[] = {dtiDimX, dtiDimY, dtiDimZ, dtiDimW};
    showHeader(dtiPath->value(), dtiDataType, dims, 4, true);
}

void DistortionCorrectionUI::browseB0Map() {
    if (!chooseInto(b0MapPath, "B0 Map Real File", header_filter)) return;
    Fl_Value_Input* const dims[] = {b0DimX, b0DimY, b0DimZ};
    showHeader(b0MapPath->value(), b0DataType, dims, 3, false);
}

// The ECIF fields open up only after a header was read; a dismissed chooser or an unreadable file
// returns before that.
void DistortionCorrectionUI::browseFieldMaps() {
    if (!chooseInto(fieldMapPath, "B0 and DW Field Maps File", header_filter)) return;
    Fl_Value_Input* const dims[] = {fieldMapDimX, fieldMapDimY, fieldMapDimZ, fieldMapDimW};
    if (!showHeader(fieldMapPath->value(), fieldMapDataType, dims, 4, true)) return;
    activateEcifEstimation();
}

void DistortionCorrectionUI::activateEcifEstimation() {
    // Once a series is known the ECIF estimation can be set up; nothing turns it off again.
    ecifSchemePath->activate();
    ecifSchemeBrowse->activate();
    gradientAmplitude->activate();
}

// Filling the field from code does not trigger cbCalibrationPath, so the scheme field is brought
// up to date by hand.
void DistortionCorrectionUI::browseCalibration() {
    if (!chooseInto(calibrationPath, "ECIF Map File", "Calibration Files (*.{calb,hdr})")) return;
    updateSchemeField();
}

void DistortionCorrectionUI::updateSchemeField() {
    // Only an ECIF map is expanded over the gradient directions; a table carries its own.
    const bool ecif = useCalibration->value() && is_image_name(calibrationPath->value());
    // The casts give both widgets one common type, which the braced list needs.
    for (Fl_Widget* widget :
         {static_cast<Fl_Widget*>(correctionSchemePath), static_cast<Fl_Widget*>(correctionSchemeBrowse)})
        ecif ? widget->activate() : widget->deactivate();
    // The note depends on the same two conditions as the scheme field, so every change to them
    // refreshes both.
    updateAmplitudeNote();
}

void DistortionCorrectionUI::updateAmplitudeNote() {
    char text[160];
    std::snprintf(text, sizeof text, "ECIF map used at %g G/cm, the Calibrate page's amplitude",
                  gradientAmplitude->value());
    // The label has to be copied because text lives only until this function returns.
    amplitudeNote->copy_label(text);
    const bool ecif = useCalibration->value() && is_image_name(calibrationPath->value());
    ecif ? amplitudeNote->activate() : amplitudeNote->deactivate();
}

void DistortionCorrectionUI::browseCorrectionScheme() { chooseInto(correctionSchemePath, scheme_title, scheme_filter); }

void DistortionCorrectionUI::browseEcifScheme() { chooseInto(ecifSchemePath, scheme_title, scheme_filter); }

// Switching the calibration off greys out its path but does not clear it, so switching it on again
// brings the same file back. The request carries the flag and the path separately.
void DistortionCorrectionUI::useCalibrationChanged() {
    if (useCalibration->value()) {
        calibrationPath->activate();
        calibrationBrowse->activate();
    } else {
        calibrationPath->deactivate();
        calibrationBrowse->deactivate();
    }
    updateSchemeField();
}

void DistortionCorrectionUI::selectInputMode(int mode) {
    if (mode != 1 && mode != 2) return;
    const bool rawPhase = mode == 1;
    Fl_Widget* const fieldMapWidgets[] = {fieldMapPath, fieldMapDimX,   fieldMapDimY,    fieldMapDimZ,
                                          fieldMapDimW, fieldMapBrowse, fieldMapDataType};
    // The whole field map row follows the mode: its path, sizes, type and Browse button.
    for (Fl_Widget* widget : fieldMapWidgets) rawPhase ? widget->deactivate() : widget->activate();
    (rawPhase ? fieldMapMode : rawPhaseMode)->value(0);
    inputMode_ = mode;
    // This has to come after inputMode_ is set, because setCommandsActive reads it to choose
    // between Calibrate and the raw-phase buttons. During a run the commands stay off and only the
    // mode changes.
    setCommandsActive(!running());
}

// ---- commands

std::string DistortionCorrectionUI::proposedCorrectedName(const std::string& dtiPath) {
    return proposed_corrected_name(dtiPath);
}

// Takes a snapshot of the widgets before the run starts. The job works from this copy, so editing
// a field meanwhile does not affect it.
CorrectRequest DistortionCorrectionUI::correctRequest() const {
    CorrectRequest request;
    request.dti_path = dtiPath->value();
    request.b0_path = b0MapPath->value();
    request.use_calibration = useCalibration->value() != 0;
    request.calibration_path = calibrationPath->value();
    request.scheme_path = correctionSchemePath->value();
    request.acquisition_time_ms = acquisitionTime->value();
    request.gradient_amplitude = gradientAmplitude->value();  // of the "Calibrate" page, active or not
    // The "Options" page; its first choices leave the sidecar's values (else j and tesla).
    if (peDirection->value() > 0) request.pe_direction = peDirection->text();
    if (fieldUnits->value() > 0) request.field_units = fieldUnits->text();
    // Modulation is stated either way, so the checkbox decides and not the request's default.
    request.modulation = jacobianModulation->value() ? Modulation::jacobian : Modulation::none;
    // The sidecar's readout time by default; without a sidecar the flow takes the time of acquisition.
    request.acquisition_time_given = readoutSource->value() == 1;
    request.plausibility_guard = plausibilityCheck->value() != 0;
    // The quality record as OUTPUT_qc.json, for "Save QC report".
    request.qc_beside_output = true;
    return request;
}

void DistortionCorrectionUI::runCorrection() {
    if (running()) return;
    const CorrectRequest request = correctRequest();
    // An earlier record is dropped before the new run, so "Save QC report" cannot offer the
    // previous result if this run fails or is cancelled.
    qcRecord_.clear();
    // The flow checks the inputs, then asks for the output's name and whether to replace what is
    // there, then works: a missing file or a wrong size is said before any name is asked.
    const std::string proposed = proposedCorrectedName(request.dti_path);
    // The job fills the result and the answers, and the closing step reads them once the run has
    // ended. Shared ownership keeps them alive for both, as this function may return long before
    // either is done.
    auto result = std::make_shared<CorrectResult>();
    auto answers = std::make_shared<CorrectAnswers>();
    startRun(
        "Correct",
        [request, proposed, result, answers, dumping = writeDumps()](Reporter& reporter, Dialogs& asked) {
            CorrectQuestions questions(asked, proposed, *answers);
            // The window's dumps and log.txt go to the working folder, as they always have.
            std::optional<DumpFolder> dumps;
            // The choice was captured as dumping when the job was made, so the job reads no
            // widget. Without it, the command gets no_diagnostics().
            if (dumping) dumps.emplace(".", reporter);
            *result = run_correct_command(request, {questions, reporter, dumps ? *dumps : no_diagnostics()});
        },
        dialogs(), [this, request, result, answers] { correctionEnded(request, *answers, *result); });
}

// Runs from pumpRun after the run has ended, when the commands are active again and any problems
// have been shown. It settles the status line first and only then opens the message box and the
// viewer.
void DistortionCorrectionUI::correctionEnded(const CorrectRequest& request, const CorrectAnswers& answers,
                                             const CorrectResult& result) {
    // A run that stopped before reading a header leaves the earlier names.
    if (!result.dti_image_name.empty()) dtiImageName = result.dti_image_name;
    if (!result.b0_image_name.empty()) b0ImageName = result.b0_image_name;
    // The time of the work alone, not of the questions before it.
    const auto start = answers.named ? answers.answered : runStart_;
    const std::string elapsed = secondsText(std::chrono::steady_clock::now() - start);
    // Three outcomes share this status, and the order of the tests matters: a run cancelled by
    // button may also lack a name, so that is asked first. A name without a cancel means that the
    // replacement was refused.
    if (result.status == CommandStatus::cancelled) {
        if (run_.cancelRequested())
            setStatus("Correct cancelled; nothing written.");
        else if (!answers.named)
            setStatus("Correct: no output name chosen; nothing written.");
        else
            setStatus("Correct: the existing output was kept; nothing written.");
        return;
    }
    if (result.status != CommandStatus::written || result.written.empty()) return;  // the error is on the status line
    // pumpRun switched the commands on while the record was still empty, which left the report
    // item off; it is switched on here, once there is a record.
    qcRecord_ = result.qc_record;
    setQcReportActive(!qcRecord_.empty());
    const std::string name = result.written.front();
    // The last step with a count gives the number of volumes. Steps with totals 0, 64 and 0 give
    // 64, as uncounted steps are passed over.
    int volumes = 0;
    for (const auto& step : runSteps())
        if (step.total > 0) volumes = step.total;
    const std::string applied = appliedCorrections(request) + ", " + std::to_string(volumes) + " volumes, " + elapsed;
    setStatus("Wrote " + std::filesystem::path(name).filename().string() + ": " + applied);
    // The status line shows the bare file name and the tooltip the full path. This must follow
    // setStatus, which sets the tooltip to its own text.
    statusLine->copy_tooltip(("Wrote " + name + ": " + applied).c_str());
    const std::string used = acquisitionUsed(result);
    logLine(ReportLevel::info, "Wrote " + name + ": " + applied + ". " + used);
    dialogs().show_message("Correction finished!\nWrote " + name + "\n" + applied + "\n" + used);
    const std::string units = result.field_units.empty() ? "" : " (" + result.field_units + ")";
    showViewer(request.dti_path, name, true, request.b0_path, "B0 map" + units);
}

// Needs the record of a finished correction and no run in progress; otherwise it does nothing.
void DistortionCorrectionUI::saveQcReport() {
    if (running() || qcRecord_.empty()) return;
    std::string looked;
    // The search also fills looked with the places it tried, for the alert below.
    const std::string program = find_report_program(looked);
    if (program.empty()) {
        dialogs().show_alert("Cannot draw the QC report: fieldmend-report was not found (looked in " + looked + ").");
        return;
    }
    std::string proposed = qcRecord_;
    // Proposes the page beside the record under the same stem: "sub1_qc.json" becomes
    // "sub1_qc.html". A name that is nothing but ".json", or has another ending, is kept whole and
    // just gets ".html" added.
    if (proposed.size() > 5 && proposed.compare(proposed.size() - 5, 5, ".json") == 0)
        proposed.resize(proposed.size() - 5);
    const auto chosen = dialogs().choose_file(
        FileRequest{ChooserKind::save_new, "QC Report", "Web Pages (*.html)", proposed + ".html"});
    if (!chosen || chosen->empty()) return;
    std::error_code ec;
    if (std::filesystem::exists(*chosen, ec) && !dialogs().confirm_replace(*chosen)) {
        setStatus("QC report: the existing page was kept.");
        return;
    }
    const std::string page = *chosen;
    // Tells the closing step whether the page was made. It stays false on an error, and that step
    // then returns without overwriting the problem pumpRun put on the status line.
    auto drawn = std::make_shared<bool>(false);
    startRun(
        "QC report",
        [program, record = qcRecord_, page, drawn](Reporter& reporter, Dialogs&) {
            const auto drawnPage = run_report_program(program, record, page);
            if (!drawnPage) {
                reporter.error(drawnPage.error());
                return;
            }
            *drawn = true;
        },
        dialogs(),
        [this, page, drawn] {
            if (!*drawn) return;
            setStatus("Wrote " + std::filesystem::path(page).filename().string());
            logLine(ReportLevel::info, "Wrote " + page);
            // The browser is held back when the variable is set to something other than an empty
            // string or "0": "1" suppresses it, while "0" leaves it on.
            const char* quiet = std::getenv("FIELDMEND_NO_BROWSER");
            if (quiet && *quiet && std::string(quiet) != "0") return;
            std::error_code ec;
            // A file URI needs an absolute path, and the name chosen may be relative to the
            // working directory.
            const std::string uri = "file://" + std::filesystem::absolute(page, ec).string();
            char problem[512] = "";
            if (!fl_open_uri(uri.c_str(), problem, sizeof problem))
                setStatus(std::string("QC report: ") + problem, true);
        });
}

void DistortionCorrectionUI::runCalibration() {
    if (running()) return;
    CalibrateRequest request;
    request.field_map_path = fieldMapPath->value();
    request.scheme_path = ecifSchemePath->value();
    request.gradient_amplitude = gradientAmplitude->value();
    auto result = std::make_shared<CalibrateResult>();
    // The command's own messages are collected here during the run and shown below, after
    // tableRunEnded has settled the status line.
    auto messages = std::make_shared<std::vector<std::string>>();
    startRun(
        "Calibrate",
        [request, result, messages, dumping = writeDumps()](Reporter& reporter, Dialogs& asked) {
            LaterMessages later(asked, *messages);
            std::optional<DumpFolder> dumps;
            if (dumping) dumps.emplace(".", reporter);
            *result = run_calibrate_command(request, {later, reporter, dumps ? *dumps : no_diagnostics()});
        },
        dialogs(),
        [this, result, messages] {
            tableRunEnded("Calibrate", result->status, result->written);
            for (const std::string& text : *messages) dialogs().show_message(text);
        });
}

void DistortionCorrectionUI::runGeImport() {
    if (running()) return;
    // Kept in a member because startRun takes the dialogs by reference and normally returns while
    // the run is still going; a local would be gone at the first question. pumpRun releases it at
    // the end.
    runDialogs_ = std::make_unique<RawPhaseFirst>(dialogs(), rawPhasePath);
    auto result = std::make_shared<GeResult>();
    startRun(
        "GE",
        [result, dumping = writeDumps()](Reporter& reporter, Dialogs& asked) {
            std::optional<DumpFolder> dumps;
            if (dumping) dumps.emplace(".", reporter);
            *result = run_ge_command({asked, reporter, dumps ? *dumps : no_diagnostics()});
        },
        *runDialogs_, [this, result] { tableRunEnded("GE", result->status, result->written); });
}

// Common ending of Calibrate and GE. A failed run matches neither branch, so the error pumpRun put
// on the status line stays.
void DistortionCorrectionUI::tableRunEnded(const char* what, CommandStatus status,
                                           const std::vector<std::string>& written) {
    const std::string elapsed = secondsText(std::chrono::steady_clock::now() - runStart_);
    if (status == CommandStatus::cancelled) setStatus(std::string(what) + ": nothing written.");
    if (status == CommandStatus::written && !written.empty()) {
        setStatus("Wrote " + written.front() + " (" + elapsed + ")");
        logLine(ReportLevel::info, "Wrote " + written.front() + " (" + elapsed + ")");
        // Calibrate says it has finished itself; GE's flow has no closing message.
        if (std::string(what) == "GE") dialogs().show_message("GE import finished!\nWrote " + written.front());
    }
}

bool DistortionCorrectionUI::writeDumps() const { return writeDiagnostics->value() != 0; }

// ---- background runs

void DistortionCorrectionUI::setStatus(const std::string& text, bool problem) {
    // The label and tooltip are copied, so callers may pass temporary strings.
    statusLine->copy_label(text.c_str());
    statusLine->copy_tooltip(text.c_str());  // the whole line, when the box clips it
    statusLine->labelcolor(problem ? FL_RED : FL_FOREGROUND_COLOR);
    statusLine->redraw();
}

void DistortionCorrectionUI::logLine(ReportLevel level, const std::string& text) {
    // "@." ends the browser's formatting codes, so a line's own "@" is shown as typed.
    char colour[32] = "";
    // "@C" followed by a colour number is the browser's code for coloured text. Plain information
    // gets no such prefix and keeps the default colour.
    if (level == ReportLevel::error) std::snprintf(colour, sizeof colour, "@C%u", unsigned(FL_RED));
    if (level == ReportLevel::warning)
        std::snprintf(colour, sizeof colour, "@C%u", unsigned(fl_rgb_color(200, 110, 0)));
    if (level == ReportLevel::detail) std::snprintf(colour, sizeof colour, "@C%u", unsigned(FL_DARK3));
    // Wrapped to the page's width: a long refusal reads without scrolling sideways.
    const std::string lines = wrapped(text, 68);
    std::size_t start = 0;
    // The comparison includes the end, so an empty text still adds one blank line. For "a\nb" the
    // passes cover 0 to 1 and 2 to 3; start then becomes 4, past the size of 3, and the loop ends.
    while (start <= lines.size()) {
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        messageLog->add((std::string(colour) + "@." + lines.substr(start, end - start)).c_str());
        start = end + 1;
    }
    // The log keeps the last few thousand lines.
    while (messageLog->size() > 5000) messageLog->remove(1);
    messageLog->bottomline(messageLog->size());
}

std::string DistortionCorrectionUI::statusText() const { return statusLine->label() ? statusLine->label() : ""; }

// The one place that decides which commands can be pressed: startRun calls it with false, pumpRun
// with true at the end, and selectInputMode whenever the input changes. Cancel goes the opposite
// way to the rest.
void DistortionCorrectionUI::setCommandsActive(bool active) {
    active ? correctButton->activate() : correctButton->deactivate();
    setQcReportActive(active && !qcRecord_.empty());
    // Calibrate reads the field maps, GE (and the vendor placeholders) the raw phase: each is
    // active only with its input chosen.
    const bool rawPhase = inputMode_ == 1;
    active && !rawPhase ? calibrateButton->activate() : calibrateButton->deactivate();
    for (Fl_Widget* widget : {geButton, siemensButton, phillipsButton})
        active&& rawPhase ? widget->activate() : widget->deactivate();
    active ? cancelButton->deactivate() : cancelButton->activate();
    // The button exists only once its window has been built, while the menu item is looked up by
    // its callback; each may be null and is checked.
    if (pepolarRunButton) active ? pepolarRunButton->activate() : pepolarRunButton->deactivate();
    auto* pepolarItem = const_cast<Fl_Menu_Item*>(menuBar->find_item(cbShowPepolar));
    if (pepolarItem) active ? pepolarItem->activate() : pepolarItem->deactivate();
}

void DistortionCorrectionUI::setQcReportActive(bool active) {
    auto* item = const_cast<Fl_Menu_Item*>(menuBar->find_item(cbSaveQcReport));
    if (item) active ? item->activate() : item->deactivate();
}

bool DistortionCorrectionUI::qcReportActive() const {
    const Fl_Menu_Item* item = menuBar->find_item(cbSaveQcReport);
    return item && item->active();
}

// Starts the one run the window can have; callers check running() first. The job gets its own
// reporter and dialogs to work through, while done is called from pumpRun. mainDialogs is kept by
// reference and must last until the run has ended.
void DistortionCorrectionUI::startRun(const char* what, BackgroundRun::Job job, Dialogs& mainDialogs,
                                      std::function<void()> done) {
    runDone_ = std::move(done);
    runStart_ = std::chrono::steady_clock::now();
    setCommandsActive(false);
    progressBar->maximum(1);
    progressBar->value(0);
    progressBar->copy_label("");
    setStatus(std::string(what) + ": running...");
    messageLog->add((std::string("@b@.") + what).c_str());
    std::function<void()> wake;
    // Lets the run wake the event loop, so that progress and questions need not wait for the next
    // timer tick. With useAwake_ off, the timer alone drives the run.
    if (useAwake_) wake = [] { Fl::awake(); };
    run_.start(std::move(job), reporter_, mainDialogs, std::move(wake));
    // In waiting mode the run is pumped right here, so startRun returns only after done has been
    // called, and no timer is needed.
    if (waitForRuns_) {
        while (!pumpRun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    Fl::add_timeout(0.05, cbTimer, this);
}

void DistortionCorrectionUI::closeRequested() {
    // Escape (or the close box) during a run cancels it first; asked again, the program ends.
    if (running() && !run_.cancelRequested()) {
        cancelRun();
        // Comes after cancelRun, which sets a message of its own, so that the hint about a second
        // Escape is the one left showing.
        setStatus("Cancelling the run at the next volume; Escape again ends the program.");
        return;
    }
    mainWindow->hide();
}

void DistortionCorrectionUI::cancelRun() {
    if (!running()) return;
    // This only asks for the stop. The run counts as running until a later pumpRun sees it end,
    // and the next startRun makes the Cancel button active again.
    run_.cancel();
    cancelButton->deactivate();
    setStatus("Cancelling at the next volume...");
}

// Returns true only for the call that saw the run end, which the waiting loop in startRun depends
// on. With no run it returns false and changes nothing.
bool DistortionCorrectionUI::pumpRun() {
    if (!running()) return false;
    const bool ended = run_.pump();
    if (!run_.steps().empty()) {
        const auto& step = run_.steps().back();
        // A step without a count (reading, writing) keeps the bar where the volumes left it.
        if (step.total > 0) {
            progressBar->maximum(static_cast<float>(step.total));
            progressBar->value(static_cast<float>(step.done));
        }
        progressBar->copy_label(step.step.c_str());
        // Once a cancel has been asked for, the step names no longer replace the message about it.
        if (!ended && !run_.cancelRequested()) setStatus(step.step);
    }
    if (!ended) return false;
    Fl::remove_timeout(cbTimer, this);
    setCommandsActive(true);
    progressBar->value(0);
    progressBar->copy_label("");
    // The lines are read before showPending deals with them. The status line has room for one, so
    // it takes the first line of the latest problem.
    const std::vector<std::string> problems = reporter_.pendingLines();
    if (!problems.empty()) setStatus(firstLine(problems.back()), true);
    reporter_.showPending(dialogs());
    runDialogs_.reset();
    // Moved out and cleared before the call, so that a closing step which starts another run can
    // store its own without this code wiping it afterwards.
    const auto done = std::move(runDone_);
    runDone_ = nullptr;
    if (done) done();
    return true;
}

void DistortionCorrectionUI::showViewer(const std::string& inputPath, const std::string& correctedPath,
                                        bool afterCorrection, const std::string& fieldMapPath,
                                        const std::string& fieldMapLabel) {
    // The viewer is made at its first use and then kept, so later series open in the same window.
    if (!viewer_) viewer_ = std::make_unique<SliceViewer>();
    viewer_->setScale(scale_);
    // Reading both series takes a moment: the message box closes first, under a busy cursor.
    mainWindow->cursor(FL_CURSOR_WAIT);
    // Loading blocks the event loop, so waiting redraws are carried out now; otherwise the closed
    // message box could stay on the screen meanwhile.
    Fl::flush();
    // load and loadOverlay both return an empty string on success and the reason otherwise. A
    // failed load ends here, while a failed overlay is just logged.
    const std::string failed = viewer_->load(inputPath, correctedPath, afterCorrection);
    mainWindow->cursor(FL_CURSOR_DEFAULT);
    if (!failed.empty()) {
        setStatus("Viewer: " + firstLine(failed), true);
        return;
    }
    if (!fieldMapPath.empty()) {
        // The series are shown without the map when it cannot be laid over them.
        const std::string unplaced = viewer_->loadOverlay(fieldMapPath, fieldMapLabel);
        if (!unplaced.empty()) logLine(ReportLevel::warning, "Viewer: " + firstLine(unplaced));
    }
    // With the main window hidden the series are still loaded, but no viewer window appears.
    if (mainWindow->shown()) viewer_->show();
}

// Dismissing either chooser ends it without touching the viewer. No field map is passed on, so the
// pair is shown without an overlay.
void DistortionCorrectionUI::viewSeries() {
    const auto first = dialogs().choose_file(FileRequest{ChooserKind::open_existing, "Series to View", header_filter});
    if (!first) return;
    const auto second =
        dialogs().choose_file(FileRequest{ChooserKind::open_existing, "Series to Compare With", header_filter});
    if (!second) return;
    showViewer(*first, *second, false);
}

// ---- settings and help

void DistortionCorrectionUI::readSettings() {
    const SettingsValues settings = read_settings_file(settings_file_name);
    acquisitionTime->value(settings.acquisitionTime);
    lastDirectory = settings.lastDirectory;
    const std::pair<const std::optional<std::string>*, Fl_File_Input*> paths[] = {
        {&settings.dtiPath, dtiPath},
        {&settings.b0MapPath, b0MapPath},
        {&settings.calibrationPath, calibrationPath},
        {&settings.fieldMapPath, fieldMapPath},
    };
    // An entry missing from the file leaves its field as it was. None of the field callbacks run
    // here, which is why the headers are read separately at the end.
    for (const auto& [value, field] : paths)
        if (*value) field->value((*value)->c_str());
    // The button only: its callback would change which widgets are active.
    if (settings.fieldMapMode) {
        fieldMapMode->value(1);
        inputMode_ = 2;
    }
    writeDiagnostics->value(settings.writeDiagnostics ? 1 : 0);
    // The handler is called by hand because setting the value does not run the callback. It has to
    // come after the paths are filled in, since it looks at the calibration's name to set up the
    // scheme field.
    if (settings.useCalibration) {
        useCalibration->value(*settings.useCalibration ? 1 : 0);
        useCalibrationChanged();
    }
    if (settings.page)
        for (int i = 0; i < tabs->children(); ++i)
            if (tabs->child(i)->label() && *settings.page == tabs->child(i)->label()) tabs->value(tabs->child(i));
    if (settings.scale != scale_) setScale(settings.scale);
    for (const std::string& entry : settings.ignoredEntries) {
        std::error_code ec;
        const std::string file = (std::filesystem::current_path(ec) / settings_file_name).string();
        logLine(ReportLevel::warning, file + ": \"" + entry +
                                          "\" is ignored (Scale is 100, 150 or 200; Page is Correct or Calibrate; "
                                          "Write diagnostic files and Use calibration are yes or no)");
    }
    // Comes last because it reads the path fields filled in above.
    showPrefilledHeaders();
}

void DistortionCorrectionUI::keepSetting(const std::string& name, const std::string& value) {
    const std::string entry = name + " = " + value;
    std::error_code ec;
    // The full path is used so that the log says exactly which file was or was not changed.
    const std::string file = (std::filesystem::current_path(ec) / settings_file_name).string();
    const auto kept = keep_settings_entry(file, name, value);
    // Each outcome gives one log line. Whatever it is, the setting already holds in the window;
    // only its lasting beyond the session depends on the file.
    if (!kept)
        logLine(ReportLevel::error, entry + " was not kept: " + firstLine(kept.error().message));
    else if (*kept == KeptSetting::written)
        logLine(ReportLevel::info, "Kept " + entry + " in " + file);
    else if (*kept == KeptSetting::no_file)
        logLine(ReportLevel::info, entry + " lasts for this session only: there is no " + file + " to keep it in.");
    else if (*kept == KeptSetting::too_few_values)
        logLine(ReportLevel::info,
                entry + " lasts for this session only: " + file + " has not the six values it would follow.");
}

// Empty paths are skipped, and the last argument asks for quiet reading, so a stale entry in the
// settings does not open a dialog at start.
void DistortionCorrectionUI::showPrefilledHeaders() {
    if (dtiPath->size() > 0) {
        Fl_Value_Input* const dims[] = {dtiDimX, dtiDimY, dtiDimZ, dtiDimW};
        showHeader(dtiPath->value(), dtiDataType, dims, 4, true, true);
    }
    if (b0MapPath->size() > 0) {
        Fl_Value_Input* const dims[] = {b0DimX, b0DimY, b0DimZ};
        showHeader(b0MapPath->value(), b0DataType, dims, 3, false, true);
    }
    if (fieldMapPath->size() > 0) {
        Fl_Value_Input* const dims[] = {fieldMapDimX, fieldMapDimY, fieldMapDimZ, fieldMapDimW};
        // Header fields only: the ECIF estimation is set up by a Browse, as it always was.
        showHeader(fieldMapPath->value(), fieldMapDataType, dims, 4, true, true);
    }
}

void DistortionCorrectionUI::pathTyped(Fl_File_Input* field) {
    // Anything but the DTI and B0 fields is taken as the field map here, so attaching this handler
    // to a fourth path needs a branch of its own.
    Fl_Output* type = field == dtiPath ? dtiDataType : field == b0MapPath ? b0DataType : fieldMapDataType;
    std::vector<Fl_Value_Input*> sizes;
    if (field == dtiPath) sizes = {dtiDimX, dtiDimY, dtiDimZ, dtiDimW};
    if (field == b0MapPath) sizes = {b0DimX, b0DimY, b0DimZ};
    if (field == fieldMapPath) sizes = {fieldMapDimX, fieldMapDimY, fieldMapDimZ, fieldMapDimW};
    const auto info = read_image_info(field->value());
    // A path that cannot be read, such as one half typed, clears the type and sets the sizes to 0
    // without a message, so the boxes never show values from an earlier file.
    type->value(info ? dataTypeText(*info).c_str() : "");
    for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i]->value(info ? info->grid.size[i] : 0);
}

namespace {

// The text size of the widgets that have one: -1 for the others.
int textSize(Fl_Widget* w) {
    // FLTK's common widget class has no text size; each family declares its own, so the type has
    // to be found by casting.
    if (auto* input = dynamic_cast<Fl_Input_*>(w)) return input->textsize();
    if (auto* menu = dynamic_cast<Fl_Menu_*>(w)) return menu->textsize();
    if (auto* browser = dynamic_cast<Fl_Browser_*>(w)) return browser->textsize();
    if (auto* value = dynamic_cast<Fl_Value_Input*>(w)) return value->textsize();
    if (auto* slider = dynamic_cast<Fl_Value_Slider*>(w)) return slider->textsize();
    return -1;
}

// Handles the same widget families as textSize. A new one must be added to both, or setScale would
// record its size without ever changing it.
void setTextSize(Fl_Widget* w, int size) {
    if (auto* input = dynamic_cast<Fl_Input_*>(w)) input->textsize(size);
    if (auto* menu = dynamic_cast<Fl_Menu_*>(w)) menu->textsize(size);
    if (auto* browser = dynamic_cast<Fl_Browser_*>(w)) browser->textsize(size);
    if (auto* value = dynamic_cast<Fl_Value_Input*>(w)) value->textsize(size);
    if (auto* slider = dynamic_cast<Fl_Value_Slider*>(w)) slider->textsize(size);
}

// Visits everything inside the group, each parent before its children, but not the group itself.
// as_group gives null for a plain widget, which ends the descent there.
void eachWidget(Fl_Group* group, const std::function<void(Fl_Widget*)>& visit) {
    for (int i = 0; i < group->children(); ++i) {
        visit(group->child(i));
        if (Fl_Group* inner = group->child(i)->as_group()) eachWidget(inner, visit);
    }
}

}  // namespace

void DistortionCorrectionUI::setScale(int percent) {
    // Any value other than 150 or 200, including a wrong one, becomes 100.
    if (percent != 150 && percent != 200) percent = 100;
    scale_ = percent;
    // Adding 50 before the division rounds to the nearest whole size: 11 at 150% is (1650 + 50) /
    // 100 = 17, where plain division would give 16.
    const auto scaled = [percent](int size) { return (size * percent + 50) / 100; };
    eachWidget(mainWindow, [&](Fl_Widget* w) {
        // try_emplace stores the sizes only the first time a widget is seen and returns the stored
        // ones afterwards. Scaling therefore starts from the originals: 14 goes to 28 at 200% and
        // then to 21 at 150%, not to 42.
        const auto known = fontSizes_.try_emplace(w, w->labelsize(), textSize(w)).first->second;
        w->labelsize(scaled(known.first));
        if (known.second > 0) setTextSize(w, scaled(known.second));
    });
    // Menu items are not widgets, so the walk above does not reach them; they are scaled from a
    // fixed size of 14. Entries without a label, such as those that end a submenu, are skipped.
    for (int i = 0; i < menuBar->size(); ++i) {
        auto* item = const_cast<Fl_Menu_Item*>(&menuBar->menu()[i]);
        if (item->label()) item->labelsize(scaled(14));
        if (item->callback() == cbScale) {
            // Marks the matching scale item and clears the others in its radio group, which keeps
            // the menu right when the scale comes from the settings and not from a click.
            if (reinterpret_cast<std::intptr_t>(item->user_data()) == percent) item->setonly();
        }
    }
    // The sizes are computed from the unscaled 469 by 652, so at 150% the window is 704 by 978.
    // The same figures then become its smallest allowed size.
    mainWindow->size(scaled(469), scaled(652));
    mainWindow->size_range(scaled(469), scaled(652));
    if (viewer_) viewer_->setScale(percent);
    mainWindow->redraw();
}

void DistortionCorrectionUI::showHelp() {
    // The dialog is a local object, so the loop must last until it is closed; returning sooner
    // would destroy it. Fl::wait goes on serving the other windows and the run's timer meanwhile.
    Fl_Help_Dialog help;
    help.load(helpPagePath().c_str());
    help.show();
    while (help.visible()) Fl::wait();
}

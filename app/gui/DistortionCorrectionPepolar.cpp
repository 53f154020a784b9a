// The "Field from pair" window: the images of a reversed phase-encode pair, each shown with the
// acquisition the estimate will take, and the run that hands them to the pepolar command.

#include <cstdio>
#include <filesystem>
#include <memory>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Input.H>

#include "app/gui/DistortionCorrectionUI.h"
#include "commands/pepolar_command.h"

using namespace fieldmend;

namespace {

// Tabs separate the entries, each with its pattern in parentheses, and braces list alternatives,
// so the first entry takes .hdr, .nii and .nii.gz.
constexpr const char* image_filter = "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t";
// Pixel widths of the first four columns; the 0 ends the list, and the fifth column takes what is
// left, about 440 - 305 = 135 pixels. The browser keeps the pointer instead of copying the array,
// so it must have static lifetime.
constexpr int list_columns[] = {150, 45, 40, 70, 0};

// The file a value came from ("b0_PA.json"), or the reader's word for it ("given", "default j").
std::string originFile(const std::string& origin) {
    // Drops the 8 characters of "sidecar " when the text starts with them; other texts, such as
    // "given", go on unchanged.
    std::string text = origin.rfind("sidecar ", 0) == 0 ? origin.substr(8) : origin;
    // Cuts a trailing remark in parentheses, but only after a .json name: "/data/b0_PA.json
    // (note)" becomes "/data/b0_PA.json", and the last step leaves "b0_PA.json". Without ".json"
    // find() returns npos, which is never less than open, so the text stays whole.
    if (const auto open = text.find(" ("); open != std::string::npos && text.find(".json") < open) text.resize(open);
    return std::filesystem::path(text).filename().string();
}

}  // namespace

void DistortionCorrectionUI::cbShowPepolar(Fl_Widget* widget, void*) { owner(widget)->showPepolar(); }
void DistortionCorrectionUI::cbPepolarAdd(Fl_Widget* widget, void*) { owner(widget)->browsePepolarInput(); }
void DistortionCorrectionUI::cbPepolarRemove(Fl_Widget* widget, void*) {
    auto* ui = owner(widget);
    ui->removePepolarInput(ui->pepolarList->value());
}
void DistortionCorrectionUI::cbPepolarRun(Fl_Widget* widget, void*) { owner(widget)->runPepolar(); }
// Closing only hides the window. Its widgets and the chosen images remain for the next time it is
// opened.
void DistortionCorrectionUI::cbPepolarClose(Fl_Widget* widget, void*) { owner(widget)->pepolarWindow->hide(); }

// Builds the window on first use and returns at once on later calls, so callers can call it freely
// before they touch its widgets.
void DistortionCorrectionUI::buildPepolarWindow() {
    if (pepolarWindow) return;
    // The current group is global state in FLTK. Clearing it keeps the new window from becoming a
    // child of a group still being built, and the old value is put back at the end.
    Fl_Group* current = Fl_Group::current();
    Fl_Group::current(nullptr);
    pepolarWindow = new Fl_Double_Window(460, 330, "Field Map from a Reversed Phase-Encode Pair");
    pepolarWindow->user_data(this);
    pepolarWindow->callback(cbPepolarClose);
    auto* intro = new Fl_Box(10, 8, 440, 40,
                             "Two or more images of opposite phase-encode polarity (AP and PA b=0), each "
                             "taken as listed:");
    intro->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
    intro->labelsize(13);
    pepolarList = new Fl_Browser(10, 52, 440, 150);
    // A hold browser keeps its one selected line after the mouse is released, so value() still has
    // it when Remove is pressed.
    pepolarList->type(FL_HOLD_BROWSER);
    pepolarList->column_widths(list_columns);
    pepolarList->column_char('\t');
    pepolarList->textsize(12);
    pepolarList->box(FL_PLASTIC_DOWN_BOX);
    pepolarAdd = new Fl_Button(10, 208, 100, 25, "Add...");
    pepolarAdd->box(FL_PLASTIC_UP_BOX);
    pepolarAdd->callback(cbPepolarAdd);
    pepolarRemove = new Fl_Button(120, 208, 100, 25, "Remove");
    pepolarRemove->box(FL_PLASTIC_UP_BOX);
    pepolarRemove->callback(cbPepolarRemove);
    pepolarNote = new Fl_Box(10, 238, 440, 36);
    pepolarNote->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
    pepolarNote->labelsize(12);
    pepolarUseAsB0 = new Fl_Check_Button(10, 276, 440, 22, "Then use the field as the Correct page's B0 map (in Hz)");
    pepolarUseAsB0->value(1);
    pepolarRunButton = new Fl_Button(240, 300, 100, 25, "Estimate");
    pepolarRunButton->box(FL_PLASTIC_UP_BOX);
    pepolarRunButton->callback(cbPepolarRun);
    pepolarRunButton->shortcut(FL_Enter);
    pepolarClose = new Fl_Button(350, 300, 100, 25, "Close");
    pepolarClose->box(FL_PLASTIC_UP_BOX);
    pepolarClose->callback(cbPepolarClose);
    pepolarWindow->end();
    Fl_Group::current(current);
    // Must come last: the refresh also writes to pepolarNote and redraws the window, but tests
    // only pepolarList for null.
    refreshPepolarList();
}

void DistortionCorrectionUI::showPepolar() {
    buildPepolarWindow();
    refreshPepolarList();  // the Options page's plausibility check may have changed
    // While the main window isn't shown, this one is built and filled but not opened.
    if (mainWindow->shown()) pepolarWindow->show();
}

void DistortionCorrectionUI::browsePepolarInput() {
    const auto chosen = dialogs().choose_file(
        FileRequest{ChooserKind::open_existing, "Image of One Phase-Encode Polarity", image_filter});
    if (chosen && !chosen->empty()) addPepolarInput(*chosen);
}

// Nothing is checked here: a path added twice is listed twice, and a file that can't be read is
// kept and shown as a red row with the reason.
void DistortionCorrectionUI::addPepolarInput(const std::string& path) {
    buildPepolarWindow();
    pepolarInputs_.push_back(path);
    refreshPepolarList();
}

void DistortionCorrectionUI::removePepolarInput(int line) {
    // With no images, size() - 1 below would wrap around to a huge index.
    if (pepolarInputs_.empty()) return;
    const std::size_t at = line >= 1 && static_cast<std::size_t>(line) <= pepolarInputs_.size()
                               ? static_cast<std::size_t>(line - 1)
                               : pepolarInputs_.size() - 1;
    pepolarInputs_.erase(pepolarInputs_.begin() + static_cast<std::ptrdiff_t>(at));
    refreshPepolarList();
}

void DistortionCorrectionUI::refreshPepolarList() {
    if (!pepolarList) return;
    pepolarList->clear();
    // The browser has no header of its own, so the titles are an ordinary row. @b makes a cell
    // bold, and @. ends the formatting, so an @ later in the cell is shown as text. Formats apply
    // per column, hence one in each cell.
    pepolarList->add("@b@.Image\t@b@.Vols\t@b@.PE\t@b@.Readout\t@b@.From");
    PepolarRequest request;
    request.inputs = pepolarInputs_;
    for (std::size_t k = 0; k < pepolarInputs_.size(); ++k) {
        const std::string name = std::filesystem::path(pepolarInputs_[k]).filename().string();
        const auto facts = pepolar_input_facts(request, k);
        if (!facts) {
            // Large enough for the longest result: "@C", up to 10 digits, "@." and the final null
            // make 15 characters.
            char colour[16];
            std::snprintf(colour, sizeof colour, "@C%u@.", unsigned(FL_RED));
            // The four tabs skip the facts' columns and put the message under "From". The colour
            // is repeated there because it doesn't carry over from the first cell.
            pepolarList->add(
                (std::string(colour) + name + "\t\t\t\t" + colour + firstLine(facts.error().message)).c_str());
            continue;
        }
        char readout[32];
        // Seconds become milliseconds with four significant digits: 0.04567 s is shown as "45.67
        // ms".
        std::snprintf(readout, sizeof readout, "%.4g ms", facts->readout_time_s * 1000);
        const std::string pe_from = originFile(facts->pe_origin), readout_from = originFile(facts->readout_origin);
        // One name is enough when both values come from the same place; otherwise the direction's
        // source comes first, as in "b0_PA.json, given".
        const std::string from = pe_from == readout_from ? pe_from : pe_from + ", " + readout_from;
        pepolarList->add(("@." + name + "\t@." + std::to_string(facts->volumes) + "\t@." + facts->phase_encoding +
                          "\t@." + readout + "\t@." + from)
                             .c_str());
    }
    pepolarNote->copy_label(plausibilityCheck->value()
                                ? "A readout time outside 5-200 ms is refused (Options: Check plausibility). The "
                                  "field is saved with a sidecar; each image corrected with it is saved beside it."
                                : "Check plausibility is off in Options: any readout time is used. The field is "
                                  "saved with a sidecar; each image corrected with it is saved beside it.");
    pepolarWindow->redraw();
}

void DistortionCorrectionUI::runPepolar() {
    // One run at a time: a second request is dropped without a message.
    if (running()) return;
    PepolarRequest request;
    request.inputs = pepolarInputs_;
    // Inverted: the box asks for the check, while the request field waives it. The request is a
    // copy, so edits to the list or the options during the run don't affect it.
    request.any_readout_time = plausibilityCheck->value() == 0;
    request.corrected_beside_output = true;
    // Read before the run starts, so a later click on the box doesn't change this run. If the
    // window was never built, the answer is yes.
    const bool useAsB0 = !pepolarUseAsB0 || pepolarUseAsB0->value() != 0;
    // The main window shows the run's progress and its Cancel.
    if (pepolarWindow) pepolarWindow->hide();
    // The first lambda fills the result and the last one reads it, possibly after this method has
    // returned, so they share ownership of it.
    auto result = std::make_shared<PepolarRunResult>();
    startRun(
        "Field from pair",
        [request, result](Reporter& reporter, Dialogs& asked) {
            *result = run_pepolar_command(request, {asked, reporter, no_diagnostics()});
        },
        dialogs(),
        [this, request, result, useAsB0] {
            const std::string elapsed = secondsText(std::chrono::steady_clock::now() - runStart_);
            if (result->status == CommandStatus::cancelled) {
                // The same status covers two cases: the user pressed Cancel, or gave no name for
                // the field. cancelRequested() tells them apart.
                setStatus(run_.cancelRequested() ? "Field from pair cancelled; nothing written."
                                                 : "Field from pair: no field name chosen; nothing written.");
                return;
            }
            // Any other outcome ends here without touching the B0 map. The test for an empty list
            // also protects front(), which needs at least one element.
            if (result->status != CommandStatus::written || result->written.empty()) return;
            const std::string field = result->written.front();
            const std::vector<std::string> corrected = corrected_beside_names(request.inputs, field);
            std::string text = "Field estimated!\nWrote " + field + " (Hz, with its sidecar)";
            for (const std::string& name : corrected) text += "\nWrote " + name;
            setStatus("Wrote " + std::filesystem::path(field).filename().string() + " (" + elapsed + ")");
            logLine(ReportLevel::info, "Wrote " + field + " (" + elapsed + ")");
            if (useAsB0) {
                b0MapPath->value(field.c_str());
                // value() doesn't run the field's callback, so the step that follows typing is
                // called by hand.
                pathTyped(b0MapPath);
                // The field's sidecar says Hz; a unit chosen on the Options page would override it.
                if (fieldUnits->value() != 0) fieldUnits->value(fieldUnits->find_index("Hz"));
                const std::string used = "The Correct page's B0 map is now " + field + ", in Hz.";
                // Goes through the sink to logLine(), so the change of B0 map is logged as well as
                // told in the message below.
                reporter_.info(used);
                text += "\n" + used;
            }
            // Shown last, when the status, the log and the B0 map are already up to date.
            dialogs().show_message(text);
            // The corrected pair and their difference: what the field leaves unexplained.
            if (corrected.size() >= 2) showViewer(corrected[0], corrected[1], false);
        });
}

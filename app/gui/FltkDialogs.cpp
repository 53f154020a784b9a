#include "app/gui/FltkDialogs.h"

#include <FL/Fl.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Input_.H>
#include <FL/fl_ask.H>

using fieldmend::FileRequest;

std::optional<ChooserChoice> FlFileChooser::choose(const std::string& directory, const FileRequest& request) {
    const bool save = request.kind == fieldmend::ChooserKind::save_new;
    const int type = save ? Fl_File_Chooser::CREATE : Fl_File_Chooser::SINGLE;
    const std::string proposed = save ? request.proposed_name : std::string();
    Fl_File_Chooser chooser(directory.c_str(), nullptr, type, request.title.c_str());
    chooser.filter(request.filter.c_str());
    chooser.preview(0);
    if (!proposed.empty()) chooser.value((directory + "/" + proposed).c_str());
    chooser.show();
    if (!proposed.empty()) {
        // The chooser selects its name field's text on showing: typing would replace it, and
        // a click sends the caret to the start. Start with the caret after the proposed name.
        Fl::flush();
        if (auto* name = dynamic_cast<Fl_Input_*>(Fl::focus())) name->position(name->size());
    }
    while (chooser.shown()) Fl::wait();
    const char* chosen = chooser.value(1);
    if (chosen == nullptr || *chosen == '\0') return std::nullopt;
    ChooserChoice choice;
    choice.path = chosen;
    if (const char* folder = chooser.directory()) choice.directory = folder;
    return choice;
}

FltkDialogs::FltkDialogs(std::string& lastDirectory, std::unique_ptr<FileChooser> chooser)
    : lastDirectory_(lastDirectory), chooser_(std::move(chooser)) {}

std::optional<std::string> FltkDialogs::choose_file(const FileRequest& request) {
    auto choice = chooser_->choose(lastDirectory_, request);
    if (!choice) return std::nullopt;
    lastDirectory_ = choice->directory;
    return choice->path;
}

void FltkDialogs::show_message(const std::string& text) { fl_message("%s", text.c_str()); }

void FltkDialogs::show_alert(const std::string& text) { fl_alert("%s", text.c_str()); }

bool FltkDialogs::confirm_replace(const std::string& path) {
    return fl_choice("%s already exists.\nReplace it?", "Cancel", "Replace", nullptr, path.c_str()) == 1;
}

#include "app/gui/FltkDialogs.h"

#include <filesystem>
#include <system_error>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_ask.H>

namespace fs = std::filesystem;
using fieldmend::FileRequest;

namespace {

std::string absolute_in(const std::string& folder, const std::string& name) {
    if (name.empty() || name[0] == '/') return name;
    return (fs::path(folder.empty() ? "." : folder) / name).string();
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

template <class W> W* find_in(Fl_Group* group) {
    for (int i = 0; i < group->children(); ++i) {
        Fl_Widget* child = group->child(i);
        if (auto* found = dynamic_cast<W*>(child)) return found;
        if (Fl_Group* inner = child->as_group())
            if (auto* found = find_in<W>(inner)) return found;
    }
    return nullptr;
}

// Debian 12's FLTK 1.3.8 completes the name field on every key: the field becomes
// "<folder>/<key>" and the caret jumps to its start, so a typed name arrives mangled. The field
// here only follows a folder (a click on its path bar, or a folder typed and Return) and takes
// Return as OK; a typed name is kept as typed.
struct TypedNameKeeper {
    Fl_File_Chooser* chooser;
    bool mustExist;

    static void changed(Fl_Widget* widget, void* data) {
        auto* self = static_cast<TypedNameKeeper*>(data);
        auto* field = static_cast<Fl_File_Input*>(widget);
        const std::string typed = field->value();
        const char* shown = self->chooser->directory();
        const std::string path = absolute_in(shown ? shown : ".", typed);
        const bool enter =
            Fl::event() == FL_KEYBOARD && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter);
        if (is_folder(path) && (enter || (!typed.empty() && typed.back() == '/'))) {
            self->chooser->directory(path.c_str());
            std::string folder = self->chooser->directory();
            if (folder.empty() || folder.back() != '/') folder += '/';
            field->value(folder.c_str());
            field->position(field->size());
            return;
        }
        if (!enter) return;
        std::error_code ec;
        if (typed.empty() || (self->mustExist && !fs::exists(path, ec))) {
            fl_beep();
            return;
        }
        field->window()->hide();
    }
};

}  // namespace

std::string wrapped(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        while (line.size() > width) {
            std::size_t cut = line.rfind(' ', width);
            if (cut == std::string::npos || cut == 0) cut = width;
            out += line.substr(0, cut) + "\n";
            line = line.substr(cut == width && line[cut] != ' ' ? cut : cut + 1);
        }
        out += line;
        if (end < text.size()) out += "\n";
        start = end + 1;
    }
    return out;
}

std::optional<ChooserChoice> FlFileChooser::choose(const std::string& directory, const FileRequest& request) {
    const bool save = request.kind == fieldmend::ChooserKind::save_new;
    const int type = save ? Fl_File_Chooser::CREATE : Fl_File_Chooser::SINGLE;
    const std::string proposed = save ? request.proposed_name : std::string();
    // An absolute folder: the chooser compares its folder with what the field holds, as text.
    std::error_code ec;
    std::string folder = fs::absolute(is_folder(directory) ? directory : ".", ec).lexically_normal().string();
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    Fl_File_Chooser chooser(folder.c_str(), nullptr, type, request.title.c_str());
    chooser.filter(request.filter.c_str());
    chooser.preview(0);
    if (!proposed.empty()) chooser.value((folder + "/" + proposed).c_str());
    chooser.show();
    Fl::flush();
    TypedNameKeeper keeper{&chooser, !save};
    Fl_Widget* focused = Fl::focus();
    if (focused && focused->window())
        if (auto* name = find_in<Fl_File_Input>(focused->window())) {
            name->callback(TypedNameKeeper::changed, &keeper);
            // The chooser selects its name field's text on showing: typing would replace it, and
            // a click sends the caret to the start. Start with the caret after the proposed name.
            if (!proposed.empty()) name->position(name->size());
        }
    while (chooser.shown()) Fl::wait();
    const char* chosen = chooser.value(1);
    if (chosen == nullptr || *chosen == '\0') return std::nullopt;
    ChooserChoice choice;
    const char* shown = chooser.directory();
    choice.path = absolute_in(shown ? shown : folder, chosen);
    if (shown) choice.directory = shown;
    if (is_folder(choice.path)) return std::nullopt;  // a folder is no file
    return choice;
}

FltkDialogs::FltkDialogs(std::string& lastDirectory, std::unique_ptr<FileChooser> chooser)
    : lastDirectory_(lastDirectory), chooser_(std::move(chooser)) {}

std::optional<std::string> FltkDialogs::choose_file(const FileRequest& request) {
    auto choice = chooser_->choose(lastDirectory_, request);
    if (!choice) return std::nullopt;
    // The next chooser opens where this file is; a folder that does not exist is never kept.
    const std::string parent = fs::path(choice->path).parent_path().string();
    if (is_folder(choice->directory))
        lastDirectory_ = choice->directory;
    else if (is_folder(parent))
        lastDirectory_ = parent;
    return choice->path;
}

void FltkDialogs::show_message(const std::string& text) {
    fl_message_title("fieldmend");
    fl_message("%s", wrapped(text).c_str());
}

void FltkDialogs::show_alert(const std::string& text) {
    fl_message_title("fieldmend: problem");
    fl_alert("%s", wrapped(text).c_str());
}

bool FltkDialogs::confirm_replace(const std::string& path) {
    // Return and Escape both keep the file: only a click on "Replace" replaces it.
    auto* box = new Fl_Double_Window(440, 130, "Replace File?");
    auto* question = new Fl_Box(15, 10, 410, 70);
    const std::string text = wrapped(path + " already exists.\nReplace it?", 60);
    question->copy_label(text.c_str());
    question->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
    auto* keep = new Fl_Return_Button(335, 90, 90, 28, "Cancel");
    auto* replace = new Fl_Button(235, 90, 90, 28, "Replace");
    box->end();
    box->set_modal();
    int answer = 0;
    static const auto pick = [](Fl_Widget* w, void* data) {
        *static_cast<int*>(data) = w->label()[0] == 'R' ? 1 : 2;
        w->window()->hide();
    };
    keep->callback(+pick, &answer);
    replace->callback(+pick, &answer);
    box->show();
    while (box->shown()) Fl::wait();
    delete box;
    return answer == 1;
}

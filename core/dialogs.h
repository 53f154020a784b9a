#pragma once
// What a command flow asks of its front end: a file name and a message box.
// The window answers with FLTK choosers, the CLI with its arguments, tests with a fake.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fieldmend {

enum class ChooserKind { open_existing, save_new };

struct FileRequest {
    FileRequest() = default;
    FileRequest(ChooserKind kind_, std::string title_, std::string filter_, std::string proposed_name_ = {})
        : kind(kind_), title(std::move(title_)), filter(std::move(filter_)), proposed_name(std::move(proposed_name_)) {}

    ChooserKind kind = ChooserKind::open_existing;
    std::string title;
    std::string filter;  // FLTK filter text, e.g. "Header Files (*.hdr)\t"
    // The name a save chooser starts with, in the folder it opens in; empty for none. Front ends
    // whose answers are given beforehand ignore it.
    std::string proposed_name;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen name, or nothing when the user cancelled.
    virtual std::optional<std::string> choose_file(const FileRequest& request) = 0;
    virtual void show_message(const std::string& text) = 0;
    // An error or warning the user must see (the window's alert box); a message by default.
    virtual void show_alert(const std::string& text) { show_message(text); }
    // Whether an existing file may be replaced by an output. A name given on a command line was
    // typed on purpose; a chooser's name may have been completed by the chooser, so the window asks.
    virtual bool confirm_replace(const std::string& path) {
        (void)path;
        return true;
    }
};

// How a command flow ended; each front end says what it means to its user (the CLI: its exit status).
enum class CommandStatus {
    written,    // every output file written (or the summary given)
    cancelled,  // the user cancelled a dialog; nothing written
    failed,     // an input or a writer failed (the reporter says which)
};

}  // namespace fieldmend

#pragma once
// What a command flow asks of its front end: a file name and a message box.
// The window answers with FLTK choosers, the CLI with its arguments, tests with a fake.

#include <optional>
#include <string>
#include <vector>

namespace fieldmend {

enum class ChooserKind { open_existing, save_new };

struct FileRequest {
    ChooserKind kind = ChooserKind::open_existing;
    std::string title;
    std::string filter;  // FLTK filter text, e.g. "Header Files (*.hdr)\t"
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

// How a command flow ended; front ends turn it into an exit status.
enum class CommandStatus {
    written = 0,    // every output file written
    cancelled = 1,  // the user cancelled a dialog; nothing written
    failed = 2,     // an input or a writer failed (the console says which)
};

inline int exit_code(CommandStatus s) { return static_cast<int>(s); }

}  // namespace fieldmend

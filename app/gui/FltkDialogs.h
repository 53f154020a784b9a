#pragma once
// The window's answer to the command flows' questions: Fl_File_Chooser for
// file names (its name field mended so that a typed name is kept), fl_message for messages,
// wrapped so that a box never outgrows the screen, and a replace question whose default is Cancel.

#include <memory>
#include <optional>
#include <string>

#include "core/dialogs.h"

// Long lines (paths, a refusal with its hint) wrapped at spaces to `width` characters, so that a
// box never outgrows the screen; a word longer than a line is cut.
std::string wrapped(const std::string& text, std::size_t width = 90);

// A name chosen in a file chooser and the folder the chooser was showing then.
struct ChooserChoice {
    std::string path;
    std::string directory;
};

// One modal file chooser, opened in `directory`.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // A save request's proposed name is where the chooser starts, the caret after it.
    virtual std::optional<ChooserChoice> choose(const std::string& directory,
                                                const fieldmend::FileRequest& request) = 0;
};

// The toolkit's Fl_File_Chooser: single selection for opening, CREATE for saving,
// preview off, waited for in an Fl::wait loop until it is hidden. A name typed without a
// folder is in the chooser's folder.
class FlFileChooser : public FileChooser {
public:
    std::optional<ChooserChoice> choose(const std::string& directory, const fieldmend::FileRequest& request) override;
};

// Every chooser opens in `lastDirectory`; a choice replaces it with the chooser's folder, or the
// chosen file's, whichever exists (a folder that does not exist is never remembered).
class FltkDialogs : public fieldmend::Dialogs {
public:
    explicit FltkDialogs(std::string& lastDirectory,
                         std::unique_ptr<FileChooser> chooser = std::make_unique<FlFileChooser>());
    std::optional<std::string> choose_file(const fieldmend::FileRequest& request) override;
    void show_message(const std::string& text) override;
    void show_alert(const std::string& text) override;
    // The save chooser completes a typed name to an existing file: ask before replacing one.
    bool confirm_replace(const std::string& path) override;

private:
    std::string& lastDirectory_;
    std::unique_ptr<FileChooser> chooser_;
};

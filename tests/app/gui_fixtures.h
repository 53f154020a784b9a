#pragma once
// A window built in a temporary working folder, with file choosers and message
// boxes replaced by a script of answers.

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/gui/DistortionCorrectionUI.h"
#include "app/gui/FltkDialogs.h"
#include "support/test_support.h"

namespace fmtest {

// Stands in for Fl_File_Chooser: answers from a queue (nothing = cancel) and
// reports the answer's folder as the chooser's folder, as the toolkit's does.
class ScriptedChooser : public FileChooser {
public:
    struct Opened {
        std::string directory;
        fieldmend::FileRequest request;
        std::string proposed;
    };
    std::deque<std::optional<std::string>>& answers;
    std::vector<Opened>& opened;

    ScriptedChooser(std::deque<std::optional<std::string>>& a, std::vector<Opened>& o) : answers(a), opened(o) {}
    std::optional<ChooserChoice> choose(const std::string& directory, const fieldmend::FileRequest& request) override {
        opened.push_back({directory, request, request.proposed_name});
        if (answers.empty()) return std::nullopt;
        const auto answer = answers.front();
        answers.pop_front();
        if (!answer) return std::nullopt;
        return ChooserChoice{*answer, std::filesystem::path(*answer).parent_path().string()};
    }
};

// What the replace question is asked about, and how it is answered.
struct ReplaceAnswers {
    std::vector<std::string> questions;
    bool replace = true;
};

// The window's own dialogs (so `lastDirectory` is kept as in a real run) with
// the chooser scripted and the message and alert boxes recorded.
class RecordingDialogs : public FltkDialogs {
public:
    std::vector<std::string>& messages;
    std::vector<std::string>& alerts;
    ReplaceAnswers& replaces;
    RecordingDialogs(std::string& lastDirectory, std::unique_ptr<FileChooser> chooser, std::vector<std::string>& m,
                     std::vector<std::string>& a, ReplaceAnswers& r)
        : FltkDialogs(lastDirectory, std::move(chooser)), messages(m), alerts(a), replaces(r) {}
    void show_message(const std::string& text) override { messages.push_back(text); }
    void show_alert(const std::string& text) override { alerts.push_back(text); }
    bool confirm_replace(const std::string& path) override {
        replaces.questions.push_back(path);
        return replaces.replace;
    }
};

// A window in a fresh working folder; construct after any "fieldmend.ini" is written.
struct ScriptedWindow {
    std::deque<std::optional<std::string>> answers;
    std::vector<ScriptedChooser::Opened> opened;
    std::vector<std::string> messages;
    std::vector<std::string> alerts;
    ReplaceAnswers replaces;
    std::unique_ptr<DistortionCorrectionUI> ui;

    ScriptedWindow() : ui(std::make_unique<DistortionCorrectionUI>()) {
        ui->setDialogs(std::make_unique<RecordingDialogs>(
            ui->lastDirectory, std::make_unique<ScriptedChooser>(answers, opened), messages, alerts, replaces));
        // A command returns once its run has ended; tests of the background runs turn this off.
        ui->setWaitForRuns(true);
    }
    void answer(std::optional<std::string> name) { answers.push_back(std::move(name)); }
};

}  // namespace fmtest

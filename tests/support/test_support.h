#pragma once
// Fixtures shared by the test programs.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dialogs.h"
#include "formats/analyze.h"

namespace fmtest {

// A fresh folder under the system temp dir, made the working directory for the
// fixture's life (a DumpFolder for "." writes its dumps and "log.txt" there).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

// Replays queued answers to file requests and records every call.
class FakeDialogs : public fieldmend::Dialogs {
public:
    std::vector<std::optional<std::string>> answers;  // consumed front to back; nothing = cancel
    std::vector<fieldmend::FileRequest> requests;
    std::vector<std::string> messages;
    std::vector<std::string> alerts;  // errors and warnings a front end showed

    explicit FakeDialogs(std::vector<std::optional<std::string>> queued = {}) : answers(std::move(queued)) {}
    std::optional<std::string> choose_file(const fieldmend::FileRequest& request) override;
    void show_message(const std::string& text) override { messages.push_back(text); }
    void show_alert(const std::string& text) override { alerts.push_back(text); }
    std::vector<std::string> replace_questions;
    bool replace = true;
    bool confirm_replace(const std::string& path) override {
        replace_questions.push_back(path);
        return replace;
    }
};

// A little-endian (or big-endian) Analyze header for the given sizes and datatype.
fieldmend::AnalyzeHeader make_header(const std::vector<int>& sizes, int datatype,
                                     const std::vector<float>& voxel_size = {1, 1, 1});

// Writes an Analyze pair stem.hdr / stem.img holding `values` as `datatype`,
// independently of the library's writers. Returns the header path.
std::string write_analyze_pair(const std::string& stem, const std::vector<int>& sizes,
                               const std::vector<double>& values, int datatype = 64, bool big_endian = false,
                               const std::vector<float>& voxel_size = {1, 1, 1});

std::vector<char> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<char>& bytes);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// Runs fieldmend-cli with the arguments in `workdir`; captures both streams.
struct CliRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// timeout_s > 0: a run still going after that many seconds is ended by SIGALRM (exit code 142),
// so that a test of a reader that could block fails rather than hangs.
CliRun run_cli(const std::vector<std::string>& args, const std::string& workdir = ".", unsigned timeout_s = 0);

// fieldmend-cli started and left running, for a test that signals it mid-way; wait() collects
// it as run_cli does. A run still going at destruction is killed.
class CliProcess {
public:
    CliProcess(const std::vector<std::string>& args, const std::string& workdir = ".");
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;
    int pid() const { return pid_; }
    CliRun wait();

private:
    int pid_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_name_, err_name_;
};

// Reads a whole file of little-endian doubles.
std::vector<double> read_doubles(const std::string& path);

}  // namespace fmtest

#pragma once
// fieldmend-cli's shared pieces: each command declares its options once on CLI11
// (type, unit, default and help in one place; the usage text is generated from
// them), then hands plain values to its flow in the core.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_context.h"
#include "commands/field_request.h"

namespace fieldmend::cli {

// Exit statuses, as --help documents them.
constexpr int exit_written = 0;  // the output was written (or, for info and compare, printed)
constexpr int exit_failed = 1;   // the run failed: an input, the computation or a writer
constexpr int exit_usage = 2;    // the command line was wrong: nothing was read

// A declared command and what runs it once its options are parsed.
struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;
};

// Each cmd_*.cpp adds its command to the program.
Command add_calibrate(CLI::App& program);
Command add_compare(CLI::App& program);
Command add_correct(CLI::App& program);
Command add_distort(CLI::App& program);
Command add_fieldmap(CLI::App& program);
Command add_ge(CLI::App& program);
Command add_info(CLI::App& program);
Command add_pepolar(CLI::App& program);
Command add_phantom(CLI::App& program);
Command add_report(CLI::App& program);
Command add_snapshot(CLI::App& program);

// fieldmend-cli's whole command line: every command declared on one CLI11 program.
struct Program {
    CLI::App app{"fieldmend-cli: distortion correction for diffusion MRI", "fieldmend-cli"};
    std::vector<Command> commands;
};
std::unique_ptr<Program> make_program();

// Parses argv (argv[0] the program's name) without running anything: the command to run, or
// nullptr with the exit status in `status` once the help or the version went to `out`, or the
// reason and the usage to `err`. Only what CLI11 refuses is caught: nothing else is thrown.
const Command* parse_command_line(Program& program, int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err, int& status);

// Console lines: details with --verbose, info and warnings unless --quiet, errors always;
// errors and warnings go to standard output as every line does, and also to standard error.
class ConsoleReporter : public Reporter {
public:
    // `output` names the command's output: when that is standard output (--output /dev/stdout),
    // which holds the image, every line goes to standard error.
    ConsoleReporter(bool verbose, bool quiet, const std::string& output = "");
    void report(ReportLevel level, const std::string& text) override;
    // In the command line's terms: the option that settles the failure.
    std::string hint(ErrorCode code) const override;

private:
    bool verbose_, quiet_;
    bool same_stream_;  // standard output and error are one file: print each line once
    std::FILE* lines_;  // standard output, or standard error when the output is written there
};

// The options shared by the commands that write an output, and the front end they make.
struct RunOptions {
    std::string dumps;  // --dumps DIR
    bool verbose = false;
    bool quiet = false;
    bool force = false;
    int nthreads = 0;  // 0: FIELDMEND_NTHREADS, else the CPUs the process may use
};
void add_run_options(CLI::App& command, RunOptions& options, bool has_dumps = true);

// The options two commands share: the gradient amplitude (G/cm, not negative, default as given)
// and the required output name.
CLI::Option* add_amplitude_option(CLI::App& command, double& amplitude, const std::string& help);
CLI::Option* add_output_option(CLI::App& command, std::string& output, const std::string& help);

// The acquisition and field-map options that correct and distort share, declared once:
// --tacq, --pe-dir, --readout-time, --field-units, --json, --bvec, --bval, --b0-threshold.
class StudyOptions {
public:
    // Binds the options to request; series_option names the series' option in the help (--dti, --input).
    StudyOptions(CLI::App& command, FieldRequest& request, const std::string& series_option);
    // Copies what was given into the request: false, after the error line, for a usage error.
    bool apply(FieldRequest& request, const std::string& command, Reporter& reporter) const;

private:
    std::string pe_dir_, field_units_;
    double readout_time_ = 0;
    CLI::Option* tacq_ = nullptr;
    CLI::Option* readout_ = nullptr;
};

// Answers the flows' questions from the command line: the open request gets `open`, the save
// request `save`; replacing an existing output is allowed with --force only; messages are info.
class ArgumentDialogs : public Dialogs {
public:
    ArgumentDialogs(std::string open, std::string save, bool force, Reporter& reporter)
        : open_(std::move(open)), save_(std::move(save)), force_(force), reporter_(reporter) {}
    std::optional<std::string> choose_file(const FileRequest& request) override;
    void show_message(const std::string& text) override { reporter_.info(text); }
    bool confirm_replace(const std::string&) override { return force_; }

private:
    std::string open_, save_;
    bool force_;
    Reporter& reporter_;
};

// Everything a flow run from the command line needs, made from the run options.
class CliFrontEnd {
public:
    CliFrontEnd(const RunOptions& options, std::string open, std::string save);
    ~CliFrontEnd();
    const CommandContext& context() const { return context_; }
    Reporter& reporter() { return reporter_; }

private:
    ConsoleReporter reporter_;
    std::unique_ptr<Diagnostics> dumps_;
    ArgumentDialogs dialogs_;
    CommandContext context_;
};

// Refuses, before any work, an output that exists without --force: true when the run may go on.
bool may_write(const std::string& name, const std::string& extension, const RunOptions& options, Reporter& reporter);

// The command line as typed (each word quoted when it needs it), for the records of a run.
void remember_command_line(int argc, const char* const* argv);
const std::string& command_line();

// Turns a flow's end into the exit status.
int exit_status(CommandStatus status);

// Validators for values that cannot be right (checked before any work).
const CLI::Validator& positive_time();  // milliseconds
const CLI::Validator& positive_seconds();
const CLI::Validator& non_negative_number();
const CLI::Validator& named_output();  // an output name that is not empty

}  // namespace fieldmend::cli

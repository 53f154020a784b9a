/*
 * Turns a typed command line into what a flow needs: parsed options, console reporting, answers to
 * its file questions and an exit status. make_program declares the commands and parse_command_line
 * picks one without running it; that command's run then builds a CliFrontEnd, whose context ties
 * reporter, dumps and dialogs together. The validators work during parsing, so a bad value ends as
 * a usage error before a flow starts. The typed words sit in one string shared by the whole
 * program: remember_command_line has to fill it before command_line is read.
 */
#include "app/cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "commands/output_names.h"
#include "core/parallel.h"
#include "formats/dump.h"
#include "formats/sidecar.h"

namespace fieldmend::cli {

namespace {

// Device and inode must both agree, because an inode number by itself repeats across file systems.
// A failed fstat, as on a closed descriptor, gives false, so the two then count as different
// files.
bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void print_line(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    // Flushed per line, so that lines sent by turns to standard output and standard error keep
    // their order when both end in one file or pipe.
    std::fflush(stream);
}

// A number with nothing after it; nothing when the text is not one.
std::optional<double> number_of(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use: "12ms" leaves end at the m and is
    // refused, "abc" leaves it at the start. Leading blanks are skipped and so accepted, trailing
    // ones are not. "1e999" overflows to infinity and passes here; number_check refuses it.
    if (text.empty() || end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
}

// Makes a CLI11 validator from a range check. Both follow CLI11's rule that an empty string
// accepts the value and other text is the reason for refusing it. The check is copied into the
// validator and sees finite numbers only, so it needs no case for NaN.
CLI::Validator number_check(std::function<std::string(double)> check, const std::string& name) {
    return CLI::Validator(
        [check](std::string& text) -> std::string {
            const auto v = number_of(text);
            if (!v) return "needs a number, not \"" + text + "\"";
            // "nan" and "inf" parse, but no option of ours has a meaning for them.
            if (!std::isfinite(*v)) return "needs a finite number, not \"" + text + "\"";
            return check(*v);
        },
        name);
}

}  // namespace

namespace {

// Compares the files themselves, not their names: /dev/stdout is recognised, and so is the name of
// a file the shell has redirected standard output to. A name that does not exist yet fails stat
// and gives false.
bool is_standard_output(const std::string& name) {
    struct stat named {
    }, out{};
    return !name.empty() && ::stat(name.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
           named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

}  // namespace

ConsoleReporter::ConsoleReporter(bool verbose, bool quiet, const std::string& output)
    : verbose_(verbose), quiet_(quiet), lines_(is_standard_output(output) ? stderr : stdout) {
    // Set in the body because it depends on lines_. When lines_ is stderr, standard output holds
    // the image, and true here keeps report from printing into it. After a shell's 2>&1 both
    // descriptors are one file, where a second copy of a warning would show up twice.
    same_stream_ = lines_ == stderr || same_file(STDOUT_FILENO, STDERR_FILENO);
}

// A return inside the switch ends a line that is printed or dropped; a break leads on to the
// printing on both streams. With --verbose and --quiet together quiet wins, and errors alone get
// through.
void ConsoleReporter::report(ReportLevel level, const std::string& text) {
    switch (level) {
        case ReportLevel::detail:
            if (verbose_ && !quiet_) print_line(lines_, text);
            return;
        case ReportLevel::info:
            if (!quiet_) print_line(lines_, text);
            return;
        case ReportLevel::warning:
            if (quiet_) return;
            break;
        case ReportLevel::error: break;
    }
    if (!same_stream_) print_line(stdout, text);
    print_line(stderr, text);
}

// A code without a case of its own reaches the empty string at the end, so the user gets no hint
// rather than one that does not fit.
std::string ConsoleReporter::hint(ErrorCode code) const {
    switch (code) {
        case ErrorCode::implausible_displacement:
            return "Give --field-units Hz or rad/s if the map is in those units; --readout-time is in seconds, "
                   "--tacq in milliseconds. Give --no-plausibility-check to correct all the same.";
        case ErrorCode::readout_time_unit:
            return "--tacq is in milliseconds, --readout-time in seconds. Give --no-plausibility-check to use it "
                   "all the same.";
        case ErrorCode::readout_time_missing: return "Give --readout-time S (seconds) or --tacq MS.";
        case ErrorCode::calibration_axis: return "Correct without --calibration for the B0 map alone.";
        case ErrorCode::output_exists: return "Give --force to replace it.";
        case ErrorCode::field_units_unknown: return "Give --units Hz, rad/s or T!";
        case ErrorCode::field_map_coverage:
            return "Check that the field map belongs to this series; give --no-plausibility-check to correct all the "
                   "same.";
        case ErrorCode::implausible_calibration:
            return "A table's planes are in tesla. Give --no-plausibility-check to correct all the same.";
        case ErrorCode::readout_time_range: return "Give --no-plausibility-check to use it all the same.";
        case ErrorCode::none: break;
    }
    return {};
}

// CLI11 keeps references to the fields, so options has to stay at its address until parsing is
// over. Without has_dumps the dumps name stays empty, and CliFrontEnd then takes NoDiagnostics.
void add_run_options(CLI::App& command, RunOptions& options, bool has_dumps) {
    if (has_dumps)
        command
            .add_option("--dumps", options.dumps,
                        "write the diagnostic dumps and log.txt into DIR (created if missing; "
                        "\".\" for the working folder); without it nothing but the output is written")
            ->type_name("DIR");
    command.add_flag("--force", options.force, "replace an existing output");
    // The range starts at 1, so the 0 that CliFrontEnd reads as "not given" cannot be typed.
    command
        .add_option(
            "--nthreads", options.nthreads,
            "threads to use (default: the FIELDMEND_NTHREADS environment variable, else SLURM_CPUS_PER_TASK, else "
            "the CPUs this process may use); "
            "results do not depend on it")
        ->check(CLI::Range(1, 1024))
        ->type_name("N");
    command.add_flag("--verbose", options.verbose, "print every step, the per-slice lines included");
    command.add_flag("--quiet", options.quiet, "print only errors");
}

// capture_default_str puts the value amplitude holds at this moment into the help, so a request's
// default has to be set before this call.
CLI::Option* add_amplitude_option(CLI::App& command, double& amplitude, const std::string& help) {
    return command.add_option("--amplitude", amplitude, help)
        ->check(non_negative_number())
        ->capture_default_str()
        ->type_name("G");
}

CLI::Option* add_output_option(CLI::App& command, std::string& output, const std::string& help) {
    // Every writer renames a complete temporary file into place (formats/atomic_file.h).
    return command
        .add_option("--output", output,
                    help + "; written whole or not at all, a symbolic link at the "
                           "name replaced, not followed")
        ->required()
        ->check(CLI::Validator([](std::string& text) { return output_name_problem(text); }, ""))
        ->type_name("OUT");
}

// The kind of request picks the answer: open_existing gets the open name, any other kind the save
// name. An empty name becomes nullopt, which a flow takes for a cancelled dialog.
std::optional<std::string> ArgumentDialogs::choose_file(const FileRequest& request) {
    const std::string& answer = request.kind == ChooserKind::open_existing ? open_ : save_;
    if (answer.empty()) return std::nullopt;
    return answer;
}

// The order of the members in the class carries this list: reporter_ comes first because the dump
// folder and the dialogs are given it, context_ last because it is made from the other three. The
// save name is read for reporter_ before it is moved into dialogs_; reordering the members would
// hand the reporter a moved-from string.
CliFrontEnd::CliFrontEnd(const RunOptions& options, std::string open, std::string save)
    : reporter_(options.verbose, options.quiet, save),
      dumps_(options.dumps.empty() ? std::unique_ptr<Diagnostics>(std::make_unique<NoDiagnostics>())
                                   : std::make_unique<DumpFolder>(options.dumps, reporter_)),
      dialogs_(std::move(open), std::move(save), options.force, reporter_), context_{dialogs_, reporter_, *dumps_} {
    if (options.nthreads > 0) set_thread_count(options.nthreads);
}

CliFrontEnd::~CliFrontEnd() = default;

// With --force the disk is not looked at, so true means the run may go on, not that the name is
// free. When several files stand in the way, the error names the first.
bool may_write(const std::string& name, const std::string& extension, const RunOptions& options, Reporter& reporter) {
    if (options.force) return true;
    const auto existing = existing_outputs(name, extension);
    if (existing.empty()) return true;
    reporter.error(Error("ERROR: " + existing.front() + " exists; nothing written.", ErrorCode::output_exists));
    return false;
}

namespace {
// Empty until remember_command_line runs. It has no lock, so it has to be filled before other
// threads read it.
std::string typed_command_line;
}

// Quotes the words by the rules of a POSIX shell, so that the record can be pasted back and run. A
// second call replaces the first one's text.
void remember_command_line(int argc, const char* const* argv) {
    typed_command_line.clear();
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        // An empty word is not plain: it is recorded as '', since otherwise it would vanish from
        // the line and shift the meaning of the words around it.
        const bool plain =
            !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                    "0123456789-_./=:,+@%") == std::string::npos;
        std::string quoted = "'";
        // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
        // escaped quote and opens them again: it's becomes 'it'\''s'.
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        typed_command_line += (i ? " " : "") + (plain ? word : quoted + "'");
    }
}

const std::string& command_line() { return typed_command_line; }

// Whatever status is not written counts as failed. Usage errors do not pass through here; they are
// returned before a flow is called.
int exit_status(CommandStatus status) { return status == CommandStatus::written ? exit_written : exit_failed; }

// The static is built on the first call and lives until the program ends, so options may use the
// reference at any time. The other validators below work the same way.
const CLI::Validator& positive_time() {
    static const CLI::Validator v = number_check(
        [](double x) {
            return x > 0 ? std::string()
                         : "must be more than 0 ms: it is the time of acquisition of the phase-encode train, "
                           "and its sign sets no polarity";
        },
        "MS");
    return v;
}

const CLI::Validator& positive_seconds() {
    static const CLI::Validator v = number_check(
        [](double x) { return x > 0 ? std::string() : "must be more than 0 s: it is the total readout time"; }, "S");
    return v;
}

// Zero passes, unlike in the two time checks: --smooth 0 means no smoothing, and --b0-threshold 0
// still takes volumes with b = 0.
const CLI::Validator& non_negative_number() {
    static const CLI::Validator v =
        number_check([](double x) { return x >= 0 ? std::string() : "must not be negative"; }, "NON-NEGATIVE");
    return v;
}

const CLI::Validator& named_output() {
    // An empty name names no file: refused here, before a flow would take it for a cancelled dialog.
    static const CLI::Validator v(
        [](std::string& text) { return text.empty() ? std::string("needs a name, not an empty one") : std::string(); },
        "");
    return v;
}

// Some options write straight into request, while --pe-dir, --readout-time and --field-units write
// into this object until apply copies them. Both objects therefore have to stay at their addresses
// until parsing is over. The pointers to --tacq and --readout-time are kept because apply asks
// whether they were typed, which their values do not tell.
StudyOptions::StudyOptions(CLI::App& cmd, FieldRequest& request, const std::string& series) {
    tacq_ = cmd.add_option("--tacq", request.acquisition_time_ms,
                           "time of acquisition of the phase-encode train, milliseconds (more than 0)")
                ->check(positive_time())
                ->capture_default_str()
                ->type_name("MS");
    cmd.add_option("--pe-dir", pe_dir_,
                   "phase-encode direction on the series' voxel axes: i j k, or reversed i- j- k- (FSL's x y z x- "
                   "y- z- too); default: the sidecar's PhaseEncodingDirection, else j. For j the signal of row y "
                   "is found at y + readout time x field (Hz)")
        ->type_name("DIR");
    readout_ = cmd.add_option("--readout-time", readout_time_,
                              "total readout time, seconds (BIDS TotalReadoutTime): the modern spelling of "
                              "--tacq; default: the sidecar's")
                   ->check(positive_seconds())
                   ->type_name("S");
    // IsMember compares letter by letter here, so "hz" or "t" is refused.
    cmd.add_option("--field-units", field_units_,
                   "units of the field map: T, Hz or rad/s; default: the field map sidecar's Units, else T")
        ->check(CLI::IsMember({"T", "Hz", "rad/s"}))
        ->type_name("T|Hz|rad/s");
    cmd.add_option("--json", request.json_path, "the series' BIDS sidecar; default: the .json beside " + series)
        ->type_name("F.json");
    cmd.add_option("--bvec", request.bvec_path,
                   "FSL gradient directions (3 rows or 3 columns); default: the .bvec beside a NIfTI " + series)
        ->type_name("F.bvec");
    cmd.add_option("--bval", request.bval_path, "FSL b-values, s/mm^2; default: the .bval beside a NIfTI " + series)
        ->type_name("F.bval");
    cmd.add_option("--b0-threshold", request.b0_threshold,
                   "volumes with b at or below this (s/mm^2) get the B0 field only")
        ->check(non_negative_number())
        ->capture_default_str()
        ->type_name("B");
}

// Call it after parsing. It may be given a copy of the bound request, as correct does: what CLI11
// wrote into the original came along with the copy, and the values held in this object are added
// here.
bool StudyOptions::apply(FieldRequest& request, const std::string& command, Reporter& reporter) const {
    // Counts are compared, not values, because the acquisition time in the request holds a default
    // that would look as if it had been given.
    if (tacq_->count() > 0 && readout_->count() > 0) {
        reporter.error("ERROR: " + command +
                       ": give --readout-time S (seconds) or --tacq MS (milliseconds), not both.");
        return false;
    }
    request.pe_direction = pe_dir_;
    request.field_units = field_units_;
    request.acquisition_time_given = tacq_->count() > 0;
    // Left alone when the option was not typed, so that the 0 readout_time_ starts with is not
    // taken for a time.
    if (readout_->count() > 0) request.readout_time_s = readout_time_;
    // Parsed here just to refuse a bad direction as a usage error; the request carries the text
    // on, not the parsed result. Empty text means the option was not given and is not an error.
    if (!request.pe_direction.empty()) {
        auto pe = parse_phase_encoding(request.pe_direction);
        if (!pe) {
            reporter.error(pe.error().message);
            return false;
        }
    }
    return true;
}

namespace {

constexpr const char* exit_text =
    "Exit status: 0 when the output was written (info, compare: printed), 1 when the run failed "
    "(an input, the computation or a writer; an existing output without --force), 2 for a usage error.\n";

}  // namespace

// The App pointers in commands belong to program->app, so commands and the pointers
// parse_command_line returns are valid while this Program lives.
std::unique_ptr<Program> make_program() {
    auto program = std::make_unique<Program>();
    CLI::App& app = program->app;
    app.set_version_flag("--version", std::string("fieldmend-cli ") + FIELDMEND_VERSION);
    // In CLI11 a positive count is both the least and the most, so one run takes one command.
    app.require_subcommand(1);
    app.footer(exit_text);
    program->commands = {add_calibrate(app), add_compare(app), add_correct(app), add_distort(app),
                         add_fieldmap(app),  add_ge(app),      add_info(app),    add_pepolar(app),
                         add_phantom(app),   add_report(app),  add_snapshot(app)};
    // Done after the commands are declared and added to each footer, not set in its place, because
    // the add_ functions put their own text there.
    for (const Command& c : program->commands) c.app->footer(std::string(c.app->get_footer()) + "\n\n" + exit_text);
    return program;
}

// The status is meant for a nullptr result. It starts as exit_usage, so the error paths need not
// set it, and it still has that value when a command is returned; the caller then takes the status
// from the command's run.
const Command* parse_command_line(Program& program, int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err, int& status) {
    status = exit_usage;
    // Naming no command is a usage error, so this help goes to err with status 2, while the help
    // asked for by --help goes to out.
    if (argc < 2) {
        err << program.app.help();
        return nullptr;
    }
    // A first word that is neither an option nor a command: say so, rather than CLI11's
    // "A subcommand is required".
    const std::string first = argv[1];
    // Words that begin with "-" are left to CLI11, which keeps --help and --version working
    // without a command. An empty first word is reported as an unknown command.
    if (first.empty() || first[0] != '-') {
        bool known = false;
        for (const Command& c : program.commands) known = known || c.app->get_name() == first;
        if (!known) {
            err << "fieldmend-cli: unknown command \"" << first << "\"\n\n" << program.app.help();
            return nullptr;
        }
    }
    try {
        program.app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        // CLI11 reports help and version by throwing Success, which derives from ParseError, so
        // its handler has to come before the other. exit prints the text and returns 0.
        status = program.app.exit(e, out, err);
        return nullptr;
    } catch (const CLI::ParseError& e) {
        // The reason, then the usage of the command it concerns.
        const CLI::App* where = &program.app;
        // A command counts as parsed once its name has been reached, even if one of its options
        // then fails. If the error came before that, where stays at the whole program and the
        // general usage is shown.
        for (const Command& c : program.commands)
            if (c.app->parsed()) where = c.app;
        const bool top = where == &program.app;
        err << (top ? std::string("fieldmend-cli") : "fieldmend-cli " + where->get_name()) << ": " << e.what() << "\n\n"
            << where->help(top ? "" : "fieldmend-cli");
        return nullptr;
    }
    for (const Command& c : program.commands)
        if (c.app->parsed()) return &c;
    return nullptr;
}

}  // namespace fieldmend::cli

// fieldmend-cli: the headless front end. Each command's flow lives in the core.

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "formats/atomic_file.h"

#include <unistd.h>

namespace {

constexpr const char* exit_text =
    "Exit status: 0 when the output was written (info, compare: printed), 1 when the run failed "
    "(an input, the computation or a writer; an existing output without --force), 2 for a usage error.\n";

// The flows refuse what they can foresee in words; anything thrown past them still ends as a
// failed run with a line, never as an abort.
int run_guarded(const fieldmend::cli::Command& c) {
    const std::string name = "fieldmend-cli " + c.app->get_name();
    try {
        return c.run();
    } catch (const std::bad_alloc&) {
        std::cerr << name
                  << ": ERROR: out of memory; the inputs need more memory than this machine allows. "
                     "Nothing written.\n";
    } catch (const std::exception& e) {
        std::cerr << name << ": ERROR: the run stopped: " << e.what() << ". Nothing written.\n";
    }
    return 1;
}

// SIGINT, SIGTERM and SIGHUP end the run without leaving half-written outputs: the files not
// yet committed are removed (a commit under way finishes first), a line says so, and the
// signal then ends the process as it would have.
extern "C" void end_on_signal(int signal) {
    if (fieldmend::hold_signal_for_commit(signal)) return;
    fieldmend::remove_temporaries_now();
    const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    const char* parts[] = {"fieldmend-cli: stopped by ", name,
                           "; the outputs it had not finished were removed, the previous files kept.\n"};
    for (const char* part : parts) {
        const ssize_t written = ::write(STDERR_FILENO, part, std::strlen(part));
        (void)written;
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void end_cleanly_on_signals() {
    struct sigaction action {};
    action.sa_handler = end_on_signal;
    sigfillset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace fieldmend::cli;
    CLI::App program{"fieldmend-cli: distortion correction for diffusion MRI", "fieldmend-cli"};
    program.set_version_flag("--version", std::string("fieldmend-cli ") + FIELDMEND_VERSION);
    program.require_subcommand(1);
    program.footer(exit_text);
    const std::vector<Command> commands{add_calibrate(program), add_compare(program),  add_correct(program),
                                        add_distort(program),   add_fieldmap(program), add_ge(program),
                                        add_info(program),      add_pepolar(program),  add_phantom(program),
                                        add_report(program),    add_snapshot(program)};
    for (const Command& c : commands) c.app->footer(std::string(c.app->get_footer()) + "\n\n" + exit_text);

    if (argc < 2) {
        std::cerr << program.help();
        return exit_usage;
    }
    // A first word that is neither an option nor a command: say so, rather than CLI11's
    // "A subcommand is required".
    const std::string first = argv[1];
    if (first.empty() || first[0] != '-') {
        bool known = false;
        for (const Command& c : commands) known = known || c.app->get_name() == first;
        if (!known) {
            std::cerr << "fieldmend-cli: unknown command \"" << first << "\"\n\n" << program.help();
            return exit_usage;
        }
    }
    remember_command_line(argc, argv);
    try {
        program.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return program.exit(e);
    } catch (const CLI::ParseError& e) {
        // The reason, then the usage of the command it concerns.
        const CLI::App* where = &program;
        for (const Command& c : commands)
            if (c.app->parsed()) where = c.app;
        const std::string name = where == &program ? "fieldmend-cli" : "fieldmend-cli " + where->get_name();
        std::cerr << name << ": " << e.what() << "\n\n" << where->help(where == &program ? "" : "fieldmend-cli");
        return exit_usage;
    }
    end_cleanly_on_signals();
    for (const Command& c : commands)
        if (c.app->parsed()) return run_guarded(c);
    return exit_usage;
}

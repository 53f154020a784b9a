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

#include <malloc.h>
#include <unistd.h>

namespace {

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

// One command a process: the large buffers a run frees between its steps (a level of a fit, a
// volume's work) are kept by the allocator for the next step, not handed back to the system
// and faulted in again page by page. The mmap threshold is set as well, since setting the
// others stops the allocator from raising it by itself.
void keep_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace fieldmend::cli;
    const std::unique_ptr<Program> program = make_program();
    int status = exit_usage;
    if (argc >= 2) remember_command_line(argc, argv);
    const Command* command = parse_command_line(*program, argc, argv, std::cout, std::cerr, status);
    if (!command) return status;
    end_cleanly_on_signals();
    keep_freed_memory();
    return run_guarded(*command);
}

// fieldmend-cli ge: a GE raw-data P-file of the calibration scan becomes a ".calb" table.

#include <memory>

#include "app/cli/cli.h"
#include "commands/ge_command.h"

namespace fieldmend::cli {

// Registers the ge subcommand, which turns a P-file into a calibration table. Unlike the commands
// that fill a request, this one passes its two paths and run options to the front end, and the
// command reads everything from that front end's context.
Command add_ge(CLI::App& program) {
    auto* cmd = program.add_subcommand("ge", "build a calibration table from a GE raw-data P-file");
    struct Values {
        std::string pfile, output;
        RunOptions run;
    };
    // The options hold references into this struct, and the action's copy of the pointer keeps
    // them valid through parsing.
    auto v = std::make_shared<Values>();
    cmd->add_option("--pfile", v->pfile, "the raw-data P-file of the calibration scan")->required()->type_name("P");
    add_output_option(*cmd, v->output, "the calibration table (\".calb\" is added unless the name ends in it)");
    add_run_options(*cmd, v->run);
    cmd->footer(
        "Reconstructs the multi-echo calibration scan in the P-file (64 x 64, one slice, 64 echoes, a reference\n"
        "and six diffusion directions), fits the field maps and writes their centre-line planes as a\n"
        "calibration table. With --dumps: phase5d.dat, mag5d.dat, dB_base_from_calib2Func.dat,\n"
        "dB_dwi_from_calib2Func.dat and grad.txt.");
    return {cmd, [v]() {
                // The P-file path is given here and nowhere else; without it the command would
                // have no input.
                CliFrontEnd front(v->run, v->pfile, v->output);
                // This extension must stay the one the --output help promises, so that the name
                // asked about is the name described to the user.
                if (!may_write(v->output, ".calb", v->run, front.reporter())) return exit_failed;
                return exit_status(run_ge_command(front.context()).status);
            }};
}

}  // namespace fieldmend::cli

// fieldmend-cli ge: a GE raw-data P-file of the calibration scan becomes a ".calb" table.

#include <cstdio>

#include "app/cli/cli.h"
#include "commands/ge_command.h"

namespace {

int run_ge(const CliCommand& self, const std::vector<std::string>& args);

const CliRegistration registration{{
    "ge",
    "build a calibration table from a GE raw-data P-file",
    "Usage: fieldmend-cli ge --pfile P --output OUT\n\n"
    "Reconstructs the multi-echo calibration scan in the P-file (64 x 64, one slice,\n"
    "64 echoes, a reference and six diffusion directions), fits the field maps and\n"
    "writes their centre-line planes as a calibration table to OUT (\".calb\" is\n"
    "added unless the name ends in it). Diagnostic dumps go to the working folder:\n"
    "phase5d.dat, mag5d.dat, dB_base_from_calib2Func.dat, dB_dwi_from_calib2Func.dat\n"
    "and grad.txt. Exit status 0 when the table was written.\n",
    run_ge,
}};

int run_ge(const CliCommand& self, const std::vector<std::string>& args) {
    auto parsed = parse_cli_args(self, args, {"--pfile", "--output"});
    if (!parsed) return 2;
    if (!parsed->positional.empty() || parsed->get("--pfile").empty() || parsed->get("--output").empty()) {
        std::fprintf(stderr, "fieldmend-cli ge: --pfile and --output are both needed\n\n");
        print_usage(&self, true);
        return 2;
    }
    ArgumentDialogs dialogs(parsed->get("--pfile"), parsed->get("--output"));
    const GeResult result = run_ge_command(dialogs);
    std::fflush(stdout);
    return exit_code(result.status);
}

}  // namespace

// fieldmend-cli correct: the Correct command with its inputs on the command line.

#include <cstdio>

#include "app/cli/cli.h"
#include "commands/correct_command.h"

namespace {

int run_correct(const CliCommand& self, const std::vector<std::string>& args);

const CliRegistration registration{{
    "correct",
    "correct a DTI series for its B0 map and eddy-current calibration",
    "Usage: fieldmend-cli correct --dti D.hdr --b0 B.hdr [--calibration C.calb|C.hdr]\n"
    "                             [--scheme S.txt] [--amplitude G] [--tacq MS] --output OUT\n\n"
    "Moves every voxel of the DTI series D back along y by 4.258e7 * time of acquisition\n"
    "* field rows: volume 0 for the B0 map B, every diffusion volume for B plus its\n"
    "eddy-current field. Without --calibration the B0 map alone is used. A calibration\n"
    "whose name contains \".hdr\" is an ECIF map, used with the gradient scheme S scaled\n"
    "by the amplitude G in G/cm (default 4); any other is a calibration table (\".calb\").\n"
    "--tacq is the time of acquisition in milliseconds (default 44).\n"
    "The corrected series is written as doubles to OUT (\".hdr\" is added unless the name\n"
    "ends in it, in any letter case) and its image beside it. Diagnostic dumps and\n"
    "log.txt go to the working folder. Exit status 0 when the output was written.\n",
    run_correct,
}};

int run_correct(const CliCommand& self, const std::vector<std::string>& args) {
    auto parsed = parse_cli_args(self, args,
                                 {"--dti", "--b0", "--calibration", "--scheme", "--amplitude", "--tacq", "--output"});
    if (!parsed) return 2;
    if (!parsed->positional.empty() || parsed->get("--dti").empty() || parsed->get("--b0").empty() ||
        parsed->get("--output").empty()) {
        std::fprintf(stderr, "fieldmend-cli correct: --dti, --b0 and --output are all needed\n\n");
        print_usage(&self, true);
        return 2;
    }
    CorrectRequest request;
    request.dti_path = parsed->get("--dti");
    request.b0_path = parsed->get("--b0");
    request.use_calibration = parsed->has("--calibration");
    request.calibration_path = parsed->get("--calibration");
    request.scheme_path = parsed->get("--scheme");
    for (const auto& [option, value] :
         {std::pair{"--amplitude", &request.gradient_amplitude}, std::pair{"--tacq", &request.acquisition_time_ms}}) {
        if (!parsed->has(option)) continue;
        const auto number = parse_number(option, parsed->get(option));
        if (!number) return 2;
        *value = *number;
    }
    ArgumentDialogs dialogs("", parsed->get("--output"));
    const CorrectResult result = run_correct_command(request, dialogs);
    std::fflush(stdout);
    return exit_code(result.status);
}

}  // namespace

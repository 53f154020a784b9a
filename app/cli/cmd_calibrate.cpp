// fieldmend-cli calibrate: the Calibrate command without the window.

#include <cstdio>

#include "app/cli/cli.h"
#include "commands/calibrate_command.h"

namespace {

int run_calibrate(const CliCommand& self, const std::vector<std::string>& args);

const CliRegistration registration{{
    "calibrate",
    "estimate a calibration table or an ECIF map from field maps",
    "Usage: fieldmend-cli calibrate --fieldmaps F.hdr [--scheme S.txt] [--amplitude G] --output OUT\n\n"
    "Reads a field-map series (volume 0 the B0 map, then one map per diffusion\n"
    "direction). Without --scheme it writes the calibration table OUT, with \".calb\"\n"
    "appended unless OUT already ends in it. With --scheme it fits the ECIF map\n"
    "against the scheme's directions and writes it as the Analyze pair OUT(.hdr/.img).\n\n"
    "  --fieldmaps F.hdr  the field-map series\n"
    "  --scheme S.txt     gradient directions, one \"g1 g2 g3\" line per direction\n"
    "  --amplitude G      diffusion-weighting gradient amplitude in G/cm (default 4)\n"
    "  --output OUT       the file to write\n\n"
    "Exit status: 0 when the output was written, non-zero otherwise.\n",
    run_calibrate,
}};

int run_calibrate(const CliCommand& self, const std::vector<std::string>& args) {
    auto parsed = parse_cli_args(self, args, {"--fieldmaps", "--scheme", "--amplitude", "--output"});
    if (!parsed) return 2;
    if (!parsed->positional.empty() || !parsed->has("--output") || parsed->get("--output").empty()) {
        std::fprintf(stderr, "fieldmend-cli calibrate: needs --fieldmaps and a non-empty --output\n\n");
        print_usage(&self, true);
        return 2;
    }
    CalibrateRequest request;
    request.field_map_path = parsed->get("--fieldmaps");
    request.scheme_path = parsed->get("--scheme");
    if (parsed->has("--amplitude")) {
        auto amplitude = parse_number("--amplitude", parsed->get("--amplitude"));
        if (!amplitude) return 2;
        request.gradient_amplitude = *amplitude;
    }
    ArgumentDialogs dialogs("", parsed->get("--output"));
    const CommandStatus status = run_calibrate_command(request, dialogs);
    std::fflush(stdout);
    return exit_code(status);
}

}  // namespace

// fieldmend-cli calibrate: the Calibrate command without the window.

#include <memory>

#include "app/cli/cli.h"
#include "commands/calibrate_command.h"

namespace fieldmend::cli {

Command add_calibrate(CLI::App& program) {
    auto* cmd = program.add_subcommand("calibrate", "estimate a calibration table or an ECIF map from field maps");
    struct Values {
        CalibrateRequest request;
        std::string output;
        RunOptions run;
    };
    auto v = std::make_shared<Values>();
    cmd->add_option("--fieldmaps", v->request.field_map_path,
                    "the field-map series, tesla: volume 0 the B0 map, then one map per diffusion direction")
        ->required()
        ->type_name("F.hdr");
    cmd->add_option("--scheme", v->request.scheme_path,
                    "gradient directions, one \"g1 g2 g3\" line per direction: selects the ECIF map")
        ->type_name("S.txt");
    add_amplitude_option(*cmd, v->request.gradient_amplitude,
                         "diffusion-weighting gradient amplitude, G/cm (ECIF map only)");
    add_output_option(*cmd, v->output, "the file to write");
    add_run_options(*cmd, v->run);
    cmd->footer("Without --scheme writes the calibration table OUT (\".calb\" appended unless OUT ends in it). With\n"
                "--scheme fits the ECIF map against the scheme's directions and writes it in the format its name\n"
                "asks for: a NIfTI file for a .nii or .nii.gz name, else the Analyze pair OUT(.hdr/.img).");
    return {cmd, [v]() {
                CliFrontEnd front(v->run, "", v->output);
                const char* extension = v->request.scheme_path.empty() ? ".calb" : ".hdr";
                if (!may_write(v->output, extension, v->run, front.reporter())) return exit_failed;
                return exit_status(run_calibrate_command(v->request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli

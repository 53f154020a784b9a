// fieldmend-cli correct: the Correct command with its inputs on the command line.

#include <memory>

#include "app/cli/cli.h"
#include "commands/correct_command.h"

namespace fieldmend::cli {

Command add_correct(CLI::App& program) {
    auto* cmd = program.add_subcommand("correct", "correct a DTI series for its B0 map and eddy-current calibration");
    struct Values {
        CorrectRequest request;
        std::string output;
        RunOptions run;
    };
    auto v = std::make_shared<Values>();
    cmd->add_option("--dti", v->request.dti_path, "the DTI series: volume 0 without diffusion weighting, then one "
                                                  "volume a direction")
        ->required()
        ->type_name("D.hdr");
    cmd->add_option("--b0", v->request.b0_path, "the B0 field map, tesla, on the series' grid")
        ->required()
        ->type_name("B.hdr");
    auto* calibration = cmd->add_option("--calibration", v->request.calibration_path,
                    "a calibration table (.calb), or an ECIF map (a name containing \".hdr\") used with --scheme")
        ->type_name("C.calb|C.hdr");
    cmd->add_option("--scheme", v->request.scheme_path, "the gradient scheme of an ECIF map, one \"g1 g2 g3\" line "
                                                        "per diffusion volume")
        ->type_name("S.txt");
    add_amplitude_option(*cmd, v->request.gradient_amplitude,
                         "diffusion-weighting gradient amplitude, G/cm, that scales the scheme");
    cmd->add_option("--tacq", v->request.acquisition_time_ms,
                    "time of acquisition of the phase-encode train, milliseconds (more than 0)")
        ->check(positive_time())
        ->capture_default_str()
        ->type_name("MS");
    add_output_option(*cmd, v->output,
                      "the corrected series, written as doubles (\".hdr\" is added unless the name ends in it, in "
                      "any letter case) with its image beside it");
    add_run_options(*cmd, v->run);
    cmd->footer(
        "Moves every voxel of the DTI series back along y by 4.258e7 * time of acquisition * field rows: volume 0\n"
        "for the B0 map, every diffusion volume for the B0 map plus its eddy-current field. Without\n"
        "--calibration the B0 map alone is used.");
    return {cmd, [v, calibration]() {
                CliFrontEnd front(v->run, "", v->output);
                if (!may_write(v->output, ".hdr", v->run, front.reporter())) return exit_failed;
                CorrectRequest request = v->request;
                request.use_calibration = calibration->count() > 0;
                return exit_status(run_correct_command(request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli

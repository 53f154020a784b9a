// fieldmend-cli distort: the forward model of correct, with its inputs on the command line.

#include <memory>

#include "app/cli/cli.h"
#include "commands/distort_command.h"

namespace fieldmend::cli {

Command add_distort(CLI::App& program) {
    auto* cmd = program.add_subcommand(
        "distort", "apply a B0 map (and eddy-current calibration) to an undistorted series: what correct undoes");
    struct Values {
        DistortRequest request;
        std::string output;
        std::string modulation = "none";
        RunOptions run;
    };
    auto v = std::make_shared<Values>();
    cmd->add_option("--input", v->request.input_path, "the undistorted series (any number of volumes)")
        ->required()
        ->type_name("S.hdr");
    cmd->add_option("--b0", v->request.b0_path, "the B0 field map, tesla, on the series' grid")
        ->required()
        ->type_name("B.hdr");
    auto* calibration = cmd->add_option("--calibration", v->request.calibration_path,
                                        "a calibration table (.calb), or an ECIF map (a name containing \".hdr\") "
                                        "used with --scheme, as correct takes them")
                            ->type_name("C.calb|C.hdr");
    cmd->add_option("--scheme", v->request.scheme_path, "the gradient scheme of an ECIF map")->type_name("S.txt");
    add_amplitude_option(*cmd, v->request.gradient_amplitude,
                         "diffusion-weighting gradient amplitude, G/cm, that scales the scheme");
    cmd->add_option("--tacq", v->request.acquisition_time_ms,
                    "time of acquisition of the phase-encode train, milliseconds (more than 0)")
        ->check(positive_time())
        ->capture_default_str()
        ->type_name("MS");
    cmd->add_option("--modulation", v->modulation,
                    "none: move the signal only; jacobian: also divide it by 1 + d(shift)/d(pe), the pile-ups and "
                    "thinning of a real acquisition")
        ->check(CLI::IsMember({"none", "jacobian"}))
        ->capture_default_str()
        ->type_name("none|jacobian");
    add_output_option(*cmd, v->output,
                      "the distorted series, written as doubles (\".hdr\" is added unless the name ends in it)");
    add_run_options(*cmd, v->run, false);
    cmd->footer(
        "Moves the signal of every voxel along y by 4.258e7 * time of acquisition * field rows (volume 0 by the\n"
        "B0 map, every further volume by the B0 map plus its eddy-current field): correct with the same inputs\n"
        "gives the series back, to the interpolation's accuracy. Use it to check conventions: distort, correct,\n"
        "compare. With --modulation jacobian the intensities change as in an acquisition; correct then needs\n"
        "--modulation jacobian too. The end rows and the first and last column, which correct leaves alone,\n"
        "keep their values.");
    return {cmd, [v, calibration]() {
                CliFrontEnd front(v->run, "", v->output);
                if (!may_write(v->output, ".hdr", v->run, front.reporter())) return exit_failed;
                DistortRequest request = v->request;
                request.use_calibration = calibration->count() > 0;
                request.modulation = v->modulation == "jacobian" ? Modulation::jacobian : Modulation::none;
                return exit_status(run_distort_command(request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli

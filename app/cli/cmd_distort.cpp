// fieldmend-cli distort: the forward model of correct, with its inputs on the command line.

#include <memory>

#include "app/cli/cli.h"
#include "commands/distort_command.h"
#include "formats/image_io.h"

namespace fieldmend::cli {

// Registers the distort subcommand and returns it paired with the action that runs it. Parsing
// fills the shared values through references held by the options. The action then copies the
// request, lets the study options complete it, asks whether the output may be written, sets the
// two fields that depend on how options were given, and runs the command. A refusal at either
// check ends the action with its own exit code, so the command only sees a request that passed
// both.
Command add_distort(CLI::App& program) {
    auto* cmd = program.add_subcommand(
        "distort", "apply a B0 map (and eddy-current calibration) to an undistorted series: what correct undoes");
    // The modulation stays text here because its option is checked against words; the action turns
    // it into the enum the request carries.
    struct Values {
        DistortRequest request;
        std::string output;
        std::string modulation = "none";
        RunOptions run;
    };
    // CLI11 options keep references to these fields and write them during parsing, after this
    // function has returned. The action's captured pointer keeps the struct alive until then, so
    // the returned action must not be dropped before parsing.
    auto v = std::make_shared<Values>();
    cmd->add_option("--input", v->request.input_path, "the undistorted series (any number of volumes)")
        ->required()
        ->type_name("S.hdr|S.nii.gz");
    cmd->add_option("--b0", v->request.b0_path,
                    "the B0 field map (tesla unless its units are given), on the series' grid or, NIfTI with an "
                    "affine, resampled onto it")
        ->required()
        ->type_name("B.hdr|B.nii.gz");
    // The pointer is kept because the action later asks the option whether it was given. The CLI11
    // app owns the option, so the pointer holds only as long as the program object lives.
    auto* calibration = cmd->add_option("--calibration", v->request.calibration_path,
                                        "a calibration table (.calb), or an ECIF map (an image) used with --scheme "
                                        "or --bvec/--bval, as correct takes them")
                            ->type_name("C.calb|C.hdr");
    cmd->add_option("--scheme", v->request.scheme_path, "the gradient scheme of an ECIF map")->type_name("S.txt");
    add_amplitude_option(*cmd, v->request.gradient_amplitude,
                         "diffusion-weighting gradient amplitude, G/cm, that scales the scheme");
    // The acquisition as correct reads it: sidecar, phase encoding, readout time, field units, gradients.
    auto study = std::make_shared<StudyOptions>(*cmd, v->request, "--input");
    cmd->add_option("--modulation", v->modulation,
                    "none: move the signal only (each sample takes its source's value); jacobian: the "
                    "mass-conserving model of a real acquisition, each voxel's signal spread evenly over the "
                    "interval its two faces are moved to, so that pile-ups and folds add up")
        ->check(CLI::IsMember({"none", "jacobian"}))
        ->capture_default_str()
        ->type_name("none|jacobian");
    add_output_option(*cmd, v->output,
                      "the distorted series: an Analyze pair of doubles (\".hdr\" is added unless the name ends in "
                      "it), or a NIfTI file of float32 for a .nii or .nii.gz name; a name without an extension "
                      "takes the --input's format");
    add_run_options(*cmd, v->run, false);
    // As an example of the formula, a readout time of 0.044 s and a field of 1e-6 T give 4.258e7 *
    // 0.044 * 1e-6, a shift of about 1.87 voxels.
    cmd->footer(
        "Moves the signal of every voxel along the phase-encode axis by 4.258e7 * readout time * field (volume 0\n"
        "by the B0 map, every further volume by the B0 map plus its eddy-current field). The acquisition is read\n"
        "as correct reads it (the sidecar's PhaseEncodingDirection and TotalReadoutTime, the field map's Units,\n"
        "FSL gradients beside a NIfTI series), so correct with the same inputs gives the series back, to the\n"
        "interpolation's accuracy. Use it to check conventions: distort, correct, compare. The end rows and the\n"
        "first and last column, which correct leaves alone, keep their values.\n"
        "With --modulation jacobian the intensities change as in an acquisition: every voxel's interval along the\n"
        "phase-encode axis has its faces moved by the displacement there and its signal is spread evenly over\n"
        "the interval they land on; each column keeps its total signal, and signal moved past one end of it\n"
        "comes in at the other. Every voxel is modelled, the end rows and edge columns too. correct\n"
        "--modulation jacobian undoes it as far as one image can (on the demo phantom's diffusion volumes an RMS\n"
        "error of 2.18 against 6.48 without it); correct --reverse undoes a pair of both polarities.");
    return {cmd, [v, calibration, study]() {
                CliFrontEnd front(v->run, "", v->output);
                // A copy, so that what apply and the lines below change stays out of the parsed
                // values.
                DistortRequest request = v->request;
                if (!study->apply(request, "distort", front.reporter())) return exit_usage;
                // The input's extension goes along because an output name without one takes the
                // input's format. Asking after apply means a mistake in the acquisition options is
                // reported as a usage error before the output is considered.
                if (!may_write(v->output, image_extension_of(request.input_path), v->run, front.reporter()))
                    return exit_failed;
                request.use_calibration = calibration->count() > 0;
                // The membership check on --modulation lets only two words through, so the else
                // branch means "none". A third word added to that check would silently become none
                // here until this line handles it.
                request.modulation = v->modulation == "jacobian" ? Modulation::jacobian : Modulation::none;
                return exit_status(run_distort_command(request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli

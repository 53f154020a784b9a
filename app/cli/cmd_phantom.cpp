// fieldmend-cli phantom: writes the demo dataset, a phantom distorted by known fields.

#include <memory>

#include "app/cli/cli.h"
#include "commands/phantom_command.h"

namespace fieldmend::cli {

// Registers the phantom subcommand, which writes a demo dataset into a folder. Sizes and seeds go
// straight into the request's options, while the format is parsed as a word and becomes a flag in
// the action. The action copies the request, sets that flag and runs the command, with no
// may_write step because the output is a folder and not a single file.
Command add_phantom(CLI::App& program) {
    auto* cmd = program.add_subcommand("phantom", "write a demo dataset: a phantom distorted by known fields");
    struct Values {
        PhantomRequest request;
        std::string output;
        std::string format = "analyze";
        RunOptions run;
    };
    auto v = std::make_shared<Values>();
    // Only a shorthand: the options below bind to the fields inside the shared struct, not to this
    // local name, so they stay valid after the function returns.
    PhantomOptions& options = v->request.options;
    cmd->add_option("--output", v->output, "the folder to write (created if needed)")
        ->required()
        ->check(named_output())
        ->type_name("DIR");
    // The default shown in the help is read from the field at this moment, so a new initial value
    // in PhantomOptions appears there by itself.
    cmd->add_option("--seed", options.seed, "the seed of the phantom's random parts")->capture_default_str();
    // No default is captured because it follows another option. For example, --seed 1 and --seed
    // 2, each with --eddy-seed 7, give two phantoms that share one calibration.
    cmd->add_option("--eddy-seed", options.eddy_seed,
                    "the seed of the eddy-current planes alone (the scanner's): phantoms of different --seed "
                    "share a calibration when they share this (default: --seed)");
    // Both ends of the range are accepted: 32 and 1024 pass, 31 and 1025 are refused by the
    // parser.
    cmd->add_option("--nx", options.nx, "voxels along x")->check(CLI::Range(32, 1024))->capture_default_str();
    cmd->add_option("--ny", options.ny, "voxels along y")->check(CLI::Range(32, 1024))->capture_default_str();
    cmd->add_option("--nz", options.nz, "slices")->check(CLI::Range(1, 256))->capture_default_str();
    cmd->add_option("--format", v->format, "analyze: .hdr/.img pairs (the default); nifti: .nii.gz files")
        ->check(CLI::IsMember({"analyze", "nifti"}))
        ->capture_default_str();
    // Only this one run option is offered, so the other members of RunOptions keep their defaults.
    // It reaches the command through the front end built from v->run.
    cmd->add_flag("--force", v->run.force, "write into a folder that is not empty, replacing the phantom's files");
    cmd->footer("Writes into DIR a complete, self-consistent dataset:\n"
                "  fieldmaps.hdr   calibration field maps: a B0 map and six direction maps (tesla)\n"
                "  scheme.txt      the six diffusion directions\n"
                "  dti.hdr         a DTI series (volume 0 and six diffusion volumes) distorted along y\n"
                "                  by the B0 map and the eddy-current fields, time of acquisition 44 ms\n"
                "  b0.hdr          the B0 map alone\n"
                "  truth.hdr       the series without distortion, the ground truth\n"
                "  calibration.p   a synthetic GE P-file of the 64 x 64 multi-echo calibration scan\n"
                "  *_truth.calb    the eddy-current planes used, as calibration tables\n"
                "  fieldmend.ini   settings, so that fieldmend started in DIR opens with these files\n"
                "The same --seed and sizes always give the same files.");
    return {cmd, [v]() {
                CliFrontEnd front(v->run, "", v->output);
                PhantomRequest request = v->request;
                // The format check admits two words only, so anything but "nifti" here is
                // "analyze".
                request.nifti = v->format == "nifti";
                return exit_status(run_phantom_command(request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli

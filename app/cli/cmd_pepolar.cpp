// fieldmend-cli pepolar: a field map in Hz estimated from images of opposite phase-encode polarity.

#include <memory>

#include "app/cli/cli.h"
#include "commands/pepolar_command.h"
#include "estimate/pepolar.h"

namespace fieldmend::cli {

// Registers the pepolar subcommand, which gathers images of opposite polarity, optional per-image
// acquisition values and several optional outputs into one request. Most options write straight
// into that request during parsing. Two negative flags are held apart and translated by the action
// just before the command runs, after the check on the main output.
Command add_pepolar(CLI::App& program) {
    auto* cmd = program.add_subcommand(
        "pepolar", "estimate a B0 field map (Hz) from images of opposite phase-encode polarity (AP and PA b=0)");
    // The two flags are stored as the user states them, in the negative; the request holds the
    // opposite sense for motion, so they cannot be bound to it directly.
    struct Values {
        PepolarRequest request;
        std::string output;
        RunOptions run;
        bool no_motion = false;
        bool no_plausibility_check = false;
    };
    auto v = std::make_shared<Values>();
    // The parser itself refuses a single image or more than 64. That the images differ in
    // direction or polarity is not something it can see, so that is left to the command.
    cmd->add_option("--input", v->request.inputs,
                    "the images (3-D or 4-D: every volume is matched), two or more, of at least two phase-encode "
                    "directions or polarities; each one's PhaseEncodingDirection and TotalReadoutTime from its sidecar")
        ->required()
        ->expected(2, 64)
        ->type_name("A.nii.gz B.nii.gz ...");
    // Values pair with the inputs by position: --input A B --pe-dir j j- gives A the direction j
    // and B the direction j-. Neither the letters nor the number of values is checked at this
    // point.
    cmd->add_option("--pe-dir", v->request.pe_dirs,
                    "the phase-encode direction of each input in order (i j k i- j- k-), over the sidecars'")
        ->type_name("D ...");
    // The validator runs on each value in the list. It is separate from the plausible range in the
    // help: 0.3 s is a positive time, yet it lies outside 0.005-0.2 s and needs
    // --no-plausibility-check.
    cmd->add_option("--readout-time", v->request.readout_times_s,
                    "the total readout time of each input in order, seconds, over the sidecars'")
        ->check(positive_seconds())
        ->type_name("S ...");
    cmd->add_option("--schedule", v->request.schedule_file,
                    "the levels of the fit, one a line: knot_mm smoothing_mm subsample lambda iterations (# starts a "
                    "comment); replaces the default table below")
        ->type_name("FILE");
    cmd->add_option("--corrected", v->request.corrected, "the inputs corrected with the field (Jacobian) and averaged")
        ->type_name("C.nii.gz");
    cmd->add_option("--save-shift", v->request.save_shift,
                    "the displacement in voxels along its phase-encode axis of every input volume")
        ->type_name("S.nii.gz");
    cmd->add_option("--coefficients", v->request.coefficients,
                    "the spline's coefficients (Hz) as an image whose affine places each at its knot")
        ->type_name("K.nii.gz");
    cmd->add_option("--qc", v->request.qc,
                    "QC figures (JSON): field and displacement percentiles inside the object (Otsu mask), smallest "
                    "Jacobian, percentage folded, correlation between the polarities before and after, cost per level")
        ->type_name("QC.json");
    cmd->add_flag("--no-motion", v->no_motion,
                  "take the inputs as aligned (by default the rigid motion of every volume against the first is "
                  "estimated at the coarse levels, reported in --qc, and used by --corrected)");
    // Kept apart from --force so that permission to replace files never also accepts a doubtful
    // readout time.
    cmd->add_flag("--no-plausibility-check", v->no_plausibility_check,
                  "use a readout time outside 0.005-0.2 s all the same (--force only replaces outputs)");
    add_output_option(*cmd, v->output,
                      "the field map in Hz on the first input's grid, with a sidecar (Units \"Hz\", "
                      "B0FieldIdentifier kept, RawSources the inputs)");
    add_run_options(*cmd, v->run, false);
    // The adjacent literals join into one before the + appends the schedule text. That table is
    // generated from the default schedule itself, so changing the defaults changes the help with
    // no edit here. It is built when the subcommand is registered, whichever command the user
    // runs.
    cmd->footer(
        "Each volume, moved back by its own displacement (field x readout time, signed by its polarity) and\n"
        "multiplied by its Jacobian, should match the others: the cost is the squared difference to their mean\n"
        "plus lambda x the bending energy of the field (a cubic B-spline on uniform knots). The fit starts from\n"
        "the displacement that matches the cumulative signal along each phase-encode line, then takes\n"
        "Levenberg-Marquardt steps level by level (a Cholesky factorisation where the level takes every 4th\n"
        "voxel or fewer, conjugate gradients otherwise); images are sampled with a cubic (Catmull-Rom) kernel and its "
        "derivative.\n"
        "Inputs on another grid are resampled onto the first's through their affines. Refused: one polarity\n"
        "only, grids that do not overlap, a readout time outside 0.005-0.2 s (unless --no-plausibility-check), and a "
        "fit that\n"
        "the field of opposite sign, or any one image taken as of the opposite polarity, matches better (a\n"
        "PhaseEncodingDirection that is wrong). --verbose prints a line per level.\n\n"
        "Default schedule:\n" +
        pepolar_schedule_text(default_pepolar_schedule()));
    return {cmd, [v]() {
                CliFrontEnd front(v->run, "", v->output);
                // The question covers the main output; the names for the corrected image, shift,
                // coefficients and QC figures travel inside the request.
                if (!may_write(v->output, "", v->run, front.reporter())) return exit_failed;
                // These two lines must run inside the action. In the registering function the
                // flags would still hold their initial false, and what the user typed would be
                // lost.
                v->request.any_readout_time = v->no_plausibility_check;
                // With no flag given this is true, so motion is estimated by default.
                v->request.motion = !v->no_motion;
                return exit_status(run_pepolar_command(v->request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli

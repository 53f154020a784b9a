// fieldmend-cli calibrate: the Calibrate command without the window.

#include <memory>

#include "app/cli/cli.h"
#include "commands/calibrate_command.h"
#include "commands/output_names.h"

namespace fieldmend::cli {

// Declares calibrate and returns it with the run that chooses between its two results, a
// calibration table or an ECIF map. The choice depends on both --scheme and the ending of the
// output name, so it is made in the run, once parsing has filled them in. A name already in use
// ends the run before the flow is called.
Command add_calibrate(CLI::App& program) {
    auto* cmd = program.add_subcommand("calibrate", "estimate a calibration table or an ECIF map from field maps");
    struct Values {
        CalibrateRequest request;
        std::string output;
        RunOptions run;
    };
    // CLI11 writes into these values after this function has returned, and the run reads them
    // later still; the pointer the run captures keeps them alive.
    auto v = std::make_shared<Values>();
    cmd->add_option("--fieldmaps", v->request.field_map_path,
                    "the field-map series, tesla: volume 0 the B0 map, then one map per diffusion direction")
        ->required()
        ->type_name("F.hdr");
    cmd->add_option("--scheme", v->request.scheme_path,
                    "gradient directions (scanner frame), one \"g1 g2 g3\" line per direction: the ECIF map's, or "
                    "the directions a .calb table records")
        ->type_name("S.txt");
    cmd->add_option("--field-units", v->request.field_units,
                    "units of the field maps: T, Hz or rad/s; default: the field maps' sidecar Units, else T")
        ->check(CLI::IsMember({"T", "Hz", "rad/s"}))
        ->type_name("T|Hz|rad/s");
    cmd->add_option("--mask", v->request.mask_path,
                    "the object: nonzero voxels of an image on the field maps' grid; default: every voxel whose "
                    "field is not exactly zero")
        ->type_name("M.nii.gz");
    // Passing the request's own field makes its initial value the default that the help shows.
    add_amplitude_option(*cmd, v->request.gradient_amplitude,
                         "diffusion-weighting gradient amplitude, G/cm (ECIF map only)");
    add_output_option(*cmd, v->output, "the file to write");
    add_run_options(*cmd, v->run);
    cmd->footer("Without --scheme writes the calibration table OUT (\".calb\" appended unless OUT ends in it) and\n"
                "its sidecar OUT.calb.json (the field maps' grid and units). With --scheme and an OUT ending in\n"
                ".calb the table's sidecar also records each table direction's gradient, so that correct matches\n"
                "volumes to directions by their bvecs; with --scheme and any other OUT fits the ECIF map against\n"
                "the scheme's directions and writes it in the format its name asks for: a NIfTI file for a .nii\n"
                "or .nii.gz name, else the Analyze pair OUT(.hdr/.img).\n"
                "The table's edge fits take every voxel of the object: without --mask that is every voxel whose\n"
                "field is not exactly zero, so a background that is not exactly zero (noise of a measured map)\n"
                "must be masked (a warning says when the slices' edges are not zero). Field maps are converted\n"
                "to tesla (--field-units, or their sidecar's Units, as fieldmap writes them).");
    return {cmd, [v]() {
                // The open name is empty because the inputs travel as paths in the request; a flow
                // that asked for an input file would be told nothing was chosen.
                CliFrontEnd front(v->run, "", v->output);
                // Needs both a scheme and a .calb ending, in any letter case, so t.CALB counts as
                // a table too.
                v->request.table_with_directions =
                    !v->request.scheme_path.empty() && has_suffix_ignoring_case(v->output, ".calb");
                // Has to agree with what the flow will write, or the check would look for the
                // wrong file. No scheme gives .calb; --scheme with --output t.calb gives .calb;
                // --scheme with --output map gives .hdr.
                const char* extension =
                    v->request.scheme_path.empty() || v->request.table_with_directions ? ".calb" : ".hdr";
                if (!may_write(v->output, extension, v->run, front.reporter())) return exit_failed;
                return exit_status(run_calibrate_command(v->request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli

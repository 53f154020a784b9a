// fieldmend-cli correct: the Correct command with its inputs on the command line.

#include <filesystem>
#include <memory>

#include "app/cli/cli.h"
#include "commands/correct_command.h"
#include "formats/image_io.h"
#include "formats/sidecar.h"

namespace fieldmend::cli {

Command add_correct(CLI::App& program) {
    auto* cmd = program.add_subcommand("correct", "correct a DTI series for its B0 map and eddy-current calibration");
    struct Values {
        CorrectRequest request;
        std::string output;
        RunOptions run;
        std::string modulation = "none";  // physics options
        bool no_plausibility_check = false;
    };
    auto v = std::make_shared<Values>();
    cmd->add_option("--dti", v->request.dti_path,
                    "the DTI series: volume 0 without diffusion weighting, then one "
                    "volume a direction")
        ->required()
        ->type_name("D.hdr|D.nii.gz");
    cmd->add_option("--b0", v->request.b0_path, "the B0 field map, tesla, on the series' grid")
        ->required()
        ->type_name("B.hdr|B.nii.gz");
    auto* calibration =
        cmd->add_option(
               "--calibration", v->request.calibration_path,
               "a calibration table (.calb), or an ECIF map (a name ending in .hdr, .img, .nii or .nii.gz, in any "
               "letter case) "
               "used with --scheme or --bvec/--bval")
            ->type_name("C.calb|C.hdr");
    cmd->add_option("--scheme", v->request.scheme_path,
                    "the gradient scheme of an ECIF map, one \"g1 g2 g3\" line "
                    "per diffusion volume")
        ->type_name("S.txt");
    add_amplitude_option(*cmd, v->request.gradient_amplitude,
                         "diffusion-weighting gradient amplitude, G/cm, that scales the scheme");
    // Study data: NIfTI, BIDS sidecars, any phase-encode axis, field units, FSL gradients.
    auto study = std::make_shared<StudyOptions>(*cmd, v->request, "--dti");
    auto datatype = std::make_shared<std::string>("float32");
    cmd->add_option("--compression-level", v->request.compression_level,
                    "gzip level of a .nii.gz output, 1 (fastest) to 9 (smallest); blocks are compressed on every "
                    "thread")
        ->check(CLI::Range(1, 9))
        ->capture_default_str()
        ->type_name("L");
    cmd->add_flag(
        "--no-sync", [v](std::int64_t) { v->request.sync_outputs = false; },
        "do not wait for the outputs to reach the disk: they are still renamed into place only when "
        "whole, but a power cut soon after the run may lose them (scratch outputs; the default waits, "
        "which on a slow disk is most of a run's time)");
    cmd->add_option("--datatype", *datatype, "element type of a NIfTI output (Analyze outputs are doubles)")
        ->check(CLI::IsMember({"float32", "float64"}))
        ->capture_default_str()
        ->type_name("float32|float64");

    add_output_option(*cmd, v->output,
                      "the corrected series: an Analyze pair of doubles (\".hdr\" is added unless the name ends "
                      "in it, in any letter case) with its image beside it, or a NIfTI file for a .nii or .nii.gz "
                      "name (float32 unless --datatype float64); a name without an extension takes the --dti's "
                      "format. A series with a sidecar gets one beside the output");
    // Physics options: intensity modulation, displacement outputs, field-map conditioning.
    cmd->add_option("--modulation", v->modulation,
                    "none: move the signal back only; jacobian: also multiply it by 1 + d(shift)/d(pe), which "
                    "restores the intensity that stretching and compression changed (clipped at 0 where the "
                    "mapping folds). Use jacobian where the field varies fast or the readout is long")
        ->check(CLI::IsMember({"none", "jacobian"}))
        ->capture_default_str()
        ->type_name("none|jacobian");
    cmd->add_option("--save-shift", v->request.save_shift_path,
                    "also write the displacement in voxels along the phase-encode axis, one volume per series volume "
                    "(B0 map plus each direction's eddy field, times 4.258e7 * time of acquisition)")
        ->type_name("FILE.hdr");
    cmd->add_option("--save-field", v->request.save_field_path,
                    "also write the total field in Hz, one volume per series volume")
        ->type_name("FILE.hdr");
    cmd->add_option("--fieldmap-mask", v->request.fieldmap_mask_path,
                    "the B0 map is trusted inside this mask (nonzero voxels, on the series' grid); outside it is "
                    "filled from the nearest voxels inside")
        ->type_name("M.hdr");
    cmd->add_option("--smooth", v->request.smooth_mm,
                    "smooth the B0 map by a 3-D Gaussian of this sigma, millimetres (inside the mask); 0: not smoothed")
        ->check(non_negative_number())
        ->type_name("MM");
    cmd->add_flag("--despike", v->request.despike,
                  "replace voxels of the B0 map that differ from their 3x3x3 median by more than 3 robust standard "
                  "deviations by that median (done before filling and smoothing)");
    cmd->add_flag("--no-plausibility-check", v->no_plausibility_check,
                  "correct even a displacement over a quarter of the phase-encode size, or a --tacq under 1 ms, "
                  "which are refused by default (likely a field map or a readout time in the wrong unit)");
    cmd->add_option("--qc", v->request.qc_path,
                    "also write the run's quality record as JSON: displacement percentiles inside the object, "
                    "folding, the field's range and coverage, each volume's eddy displacement and likeness to the "
                    "mean b=0 image before and after, the assumptions and where they came from, and checks that "
                    "flag a likely wrong phase-encode sign or readout time (fieldmend-report draws it)")
        ->type_name("FILE.json");
    cmd->add_option("--qc-reference", v->request.qc_reference_path,
                    "with --qc: an undistorted image of the object (a field map's magnitude; placed through the "
                    "affines like the field map) that the mean b=0 image is compared with before and after")
        ->type_name("IMAGE");
    add_run_options(*cmd, v->run);
    cmd->footer(
        "Moves every voxel of the DTI series back along y by 4.258e7 * time of acquisition * field rows: volume 0\n"
        "for the B0 map, every diffusion volume for the B0 map plus its eddy-current field. Without\n"
        "--calibration the B0 map alone is used.\n"
        "With --pe-dir the axis and polarity are chosen (j, the default, is the seed's y). NIfTI series take\n"
        "their BIDS sidecar, .bvec and .bval from beside them; with FSL gradients the b=0 volumes (b <= \n"
        "--b0-threshold) may sit anywhere, and an ECIF map's gradient for a volume is its unit direction x\n"
        "--amplitude x sqrt(b/b_max): eddy fields scale with the gradient amplitude at fixed timing.\n"
        "A displacement over a quarter of the phase-encode size, or a --tacq under 1 ms, is refused unless\n"
        "--no-plausibility-check; --force only replaces an existing output.\n"
        "A position that points past the first or last row takes that row's value.\n"
        "--modulation jacobian also restores the intensity: without it, pile-ups where the field compresses the\n"
        "image stay bright and stretched parts stay dim. Use it where the field varies fast (sinuses, ear canals)\n"
        "or for long readouts (on the demo phantom distorted with that intensity change it cuts the table\n"
        "correction's RMS error from 6.1 to 0.85); on data whose intensities were never changed it adds error,\n"
        "so keep the default none there. The B0 map conditioning runs\n"
        "in the order --despike, --fieldmap-mask fill, --smooth, each off by default.");
    return {cmd, [v, calibration, study, datatype]() {
                CliFrontEnd front(v->run, "", v->output);
                CorrectRequest request = v->request;
                if (!study->apply(request, "correct", front.reporter())) return exit_usage;
                if (!may_write(v->output, image_extension_of(v->request.dti_path), v->run, front.reporter()))
                    return exit_failed;
                for (const std::string* extra : {&v->request.save_shift_path, &v->request.save_field_path})
                    if (!extra->empty() &&
                        !may_write(*extra, image_extension_of(v->request.dti_path), v->run, front.reporter()))
                        return exit_failed;
                std::error_code ec;
                if (!v->request.qc_path.empty() && !v->run.force && std::filesystem::exists(v->request.qc_path, ec)) {
                    front.reporter().error(
                        Error("ERROR: " + v->request.qc_path + " exists; nothing written.", ErrorCode::output_exists));
                    return exit_failed;
                }
                if (!v->request.qc_reference_path.empty() && v->request.qc_path.empty()) {
                    front.reporter().error(Error("ERROR: --qc-reference needs --qc FILE.json!"));
                    return exit_usage;
                }
                request.version = FIELDMEND_VERSION;
                request.command_line = command_line();
                request.modulation = v->modulation == "jacobian" ? Modulation::jacobian : Modulation::none;
                request.use_calibration = calibration->count() > 0;
                request.plausibility_guard = !v->no_plausibility_check;
                if (*datatype == "float64") request.output_datatype = NiftiDatatype::float64;
                return exit_status(run_correct_command(request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli

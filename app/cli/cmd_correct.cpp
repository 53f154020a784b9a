// fieldmend-cli correct: the Correct command with its inputs on the command line.

#include <filesystem>
#include <limits>
#include <memory>

#include "app/cli/cli.h"
#include "commands/correct_command.h"
#include "formats/image_io.h"
#include "formats/sidecar.h"

namespace fieldmend::cli {

// Declares correct and returns it with the run that turns the parsed words into a CorrectRequest.
// Parsing checks each value by itself; the run checks what takes several options or the disk, and
// the first failure ends it. Existing outputs are looked for before the pair and modulation
// options are checked, so a command line with both faults returns 1, not 2.
Command add_correct(CLI::App& program) {
    auto* cmd = program.add_subcommand("correct", "correct a DTI series for its B0 map and eddy-current calibration");
    // Beside the request stand the values whose typed form differs from the request's: modulation
    // and combine are words the run turns into enumerators, and no_plausibility_check is the
    // opposite of the request's plausibility_guard.
    struct Values {
        CorrectRequest request;
        std::string output;
        RunOptions run;
        std::string modulation = "none";  // physics options
        bool no_plausibility_check = false;
        std::string combine = "lsr";  // a reversed pair
    };
    // Shared because CLI11 writes into it after this function has returned; the run and the
    // --no-sync callback each hold the pointer, so the values live as long as they are needed.
    auto v = std::make_shared<Values>();
    cmd->add_option("--dti", v->request.dti_path,
                    "the diffusion series, Analyze or NIfTI: with FSL gradients (--bvec/--bval, or the files "
                    "beside a NIfTI series) its b=0 volumes may sit anywhere; without them volume 0 is the b=0 "
                    "volume and volume v takes the scheme's or table's direction v")
        ->required()
        ->type_name("D.hdr|D.nii.gz");
    cmd->add_option(
           "--b0", v->request.b0_path,
           "the B0 field map, in --field-units (else its sidecar's Units, else tesla), on the series' grid or, "
           "for NIfTI, on any grid its affine places (resampled onto the series' grid)")
        ->required()
        ->type_name("B.hdr|B.nii.gz");
    // The option itself is kept, as with the others held in variables below, because the run asks
    // whether it was typed.
    auto* calibration =
        cmd->add_option(
               "--calibration", v->request.calibration_path,
               "a calibration table (.calb), or an ECIF map (a name ending in .hdr, .img, .nii or .nii.gz, in any "
               "letter case) "
               "used with --scheme or --bvec/--bval. With --bvec/--bval a table whose sidecar (C.calb.json, "
               "written by calibrate --scheme) records its directions gives each diffusion-weighted volume the "
               "direction its gradient matches up to sign within 5 degrees (its field times the sign and "
               "sqrt(b/b_max)); a volume matching none is refused. A table without recorded directions gives "
               "them in order")
            ->type_name("C.calb|C.hdr");
    cmd->add_option("--scheme", v->request.scheme_path,
                    "the gradient scheme of an ECIF map, one \"g1 g2 g3\" line "
                    "per diffusion volume")
        ->type_name("S.txt");
    add_amplitude_option(*cmd, v->request.gradient_amplitude,
                         "diffusion-weighting gradient amplitude, G/cm, that scales the scheme");
    // Study data: NIfTI, BIDS sidecars, any phase-encode axis, field units, FSL gradients.
    auto study = std::make_shared<StudyOptions>(*cmd, v->request, "--dti");
    // Kept as a word so that IsMember can check it and the help can show it. The run touches the
    // request for float64 alone; float32 leaves the request's own default in place.
    auto datatype = std::make_shared<std::string>("float32");
    // gzip's level 0, which stores without compressing, lies outside the range and is refused.
    cmd->add_option("--compression-level", v->request.compression_level,
                    "gzip level of a .nii.gz output, 1 (fastest) to 9 (smallest); blocks are compressed on every "
                    "thread")
        ->check(CLI::Range(1, 9))
        ->capture_default_str()
        ->type_name("L");
    // A callback instead of a bound bool, because typing the flag has to turn a setting off. The
    // argument is how often the flag was given and does not matter here.
    cmd->add_flag(
        "--no-sync", [v](std::int64_t) { v->request.sync_outputs = false; },
        "do not wait for the outputs to reach the disk: they are still renamed into place only when "
        "whole, but a power cut soon after the run may lose them (scratch outputs; the default waits, "
        "which on a slow disk is most of a run's time)");
    cmd->add_option("--datatype", *datatype, "element type of a NIfTI output (Analyze outputs are doubles)")
        ->check(CLI::IsMember({"float32", "float64"}))
        ->capture_default_str()
        ->type_name("float32|float64");
    // Empty means not given. As nifti-pair is the one word accepted, the run's comparison is false
    // exactly when the option is missing.
    auto pair_format = std::make_shared<std::string>();
    cmd->add_option("--format", *pair_format,
                    "nifti-pair: an output named .hdr/.img is written as a NIfTI-1 pair (its orientation and "
                    "units kept) rather than an Analyze 7.5 pair; a series read from a NIfTI pair stays one "
                    "without it. Refused for other output names")
        ->check(CLI::IsMember({"nifti-pair"}))
        ->type_name("nifti-pair");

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
    // The factor is 1 + d(shift)/d(pe), which is 1 where the shift does not change. A cap of 1 or
    // more therefore leaves unstretched voxels alone, while a smaller one would dim them. With J =
    // 1.5, a factor of 2.14 becomes 1.5 and one of 0.8 stays.
    auto* jacobian_max =
        cmd->add_option("--jacobian-max", v->request.jacobian_max,
                        "with --modulation jacobian (or --combine jacobian-average), multiply by at most J: for long "
                        "readouts, where the steepest stretches amplify noise and the interpolation's error")
            ->check(CLI::Range(1.0, std::numeric_limits<double>::max()))
            ->type_name("J");
    // A reversed-polarity pair.
    auto* reverse = cmd->add_option("--reverse", v->request.reverse_path,
                                    "the same series acquired with the opposite phase-encode polarity (volume k of "
                                    "each the same acquisition, on the same grid), its direction from its own "
                                    "sidecar or --reverse-pe-dir; the pair is restored into one corrected series")
                        ->type_name("R.nii.gz|R.hdr");
    auto* reverse_pe = cmd->add_option("--reverse-pe-dir", v->request.reverse_pe_direction,
                                       "the reversed series' phase-encode direction (i j k i- j- k-); default: its "
                                       "sidecar's, else j")
                           ->type_name("DIR");
    auto* combine = cmd->add_option("--combine", v->combine,
                                    "how the pair is combined: lsr, least squares per phase-encode column over both "
                                    "images' interval models, which brings back what either image folded; "
                                    "jacobian-average, the mean of the two Jacobian-modulated corrections")
                        ->check(CLI::IsMember({"lsr", "jacobian-average"}))
                        ->capture_default_str()
                        ->type_name("lsr|jacobian-average");
    // Zero is refused: with a weight above 0 the least squares have exactly one solution in each
    // column, even for a voxel that neither image sees.
    auto* lambda = cmd->add_option("--lsr-lambda", v->request.pair_lambda,
                                   "the least squares' Tikhonov weight on the restored intensities (against 2 for a "
                                   "voxel both images see whole)")
                       ->check(CLI::PositiveNumber)
                       ->capture_default_str()
                       ->type_name("L");
    // For example, a field of 1e-6 T is 1e-6 * 4.258e7 = 42.58 Hz, and with 50 ms of acquisition
    // it moves the signal by 42.58 * 0.05 = 2.129 voxels.
    cmd->add_option("--save-shift", v->request.save_shift_path,
                    "also write the displacement in voxels along the phase-encode axis, one volume per series volume "
                    "(B0 map plus each direction's eddy field, times 4.258e7 * time of acquisition)")
        ->type_name("FILE.hdr");
    cmd->add_option("--save-field", v->request.save_field_path,
                    "also write the total field in Hz, one volume per series volume")
        ->type_name("FILE.hdr");
    // The mask has to leave some voxels inside, since the values outside are taken from them.
    cmd->add_option("--fieldmap-mask", v->request.fieldmap_mask_path,
                    "the B0 map is trusted inside this mask (nonzero voxels, on the series' grid); outside it is "
                    "filled from the nearest voxels inside")
        ->type_name("M.hdr");
    // The sigma is in millimetres, not voxels: 4 mm is 2 voxels on a 2 mm grid and 1 voxel on a 4
    // mm grid.
    cmd->add_option("--smooth", v->request.smooth_mm,
                    "smooth the B0 map by a 3-D Gaussian of this sigma, millimetres (inside the mask); 0: not smoothed")
        ->check(non_negative_number())
        ->type_name("MM");
    cmd->add_flag("--despike", v->request.despike,
                  "replace voxels of the B0 map that differ from their 3x3x3 median by more than 3 robust standard "
                  "deviations by that median (done before filling and smoothing)");
    // The limit grows with the image: 128 voxels along the phase-encode axis allow 128 / 4 = 32
    // voxels of displacement.
    cmd->add_flag("--no-plausibility-check", v->no_plausibility_check,
                  "correct even a displacement over a quarter of the phase-encode size, or a --tacq under 1 ms, "
                  "which are refused by default (likely a field map or a readout time in the wrong unit)");
    // This name is JSON and not an image, so the run looks for an existing file itself and does
    // not go through may_write.
    cmd->add_option(
           "--qc", v->request.qc_path,
           "also write the run's quality record as JSON: displacement percentiles inside the object, "
           "folding, the field's range and coverage, each volume's eddy displacement and likeness to the "
           "mean b=0 image before and after, the assumptions and where they came from, and checks that "
           "flag a likely wrong phase-encode sign or readout time (fieldmend-report draws it); with --reverse, "
           "both polarities' displacement and the two polarities' likeness before and after")
        ->type_name("FILE.json");
    cmd->add_option("--qc-reference", v->request.qc_reference_path,
                    "with --qc: an undistorted image of the object (a field map's magnitude; placed through the "
                    "affines like the field map) that the mean b=0 image is compared with before and after")
        ->type_name("IMAGE");
    add_run_options(*cmd, v->run);
    // The exit statuses are missing here because make_program adds them to each command's footer.
    cmd->footer(
        "Moves every voxel of the series back along its phase-encode axis by readout time * field (Hz) voxels:\n"
        "the b=0 volumes for the B0 map, every diffusion-weighted volume for the B0 map plus its eddy-current\n"
        "field. Without --calibration the B0 map alone is used.\n"
        "The axis and polarity are --pe-dir's, else the sidecar's PhaseEncodingDirection, else j (the second\n"
        "voxel axis, y); the readout time --readout-time's or --tacq's, else the sidecar's. NIfTI series take\n"
        "their BIDS sidecar, .bvec and .bval from beside them; with FSL gradients the b=0 volumes (b <= \n"
        "--b0-threshold) may sit anywhere, and an ECIF map's gradient for a volume is its unit direction x\n"
        "--amplitude x sqrt(b/b_max): eddy fields scale with the gradient amplitude at fixed timing.\n"
        "A displacement inside the series' object (Otsu's mask of its first b=0 volume grown by 3 voxels; the\n"
        "whole map when it has none) over a quarter of the phase-encode size, or a --tacq under 1 ms, is\n"
        "refused unless --no-plausibility-check; --force only replaces an existing output.\n"
        "A position that points past the first or last row takes that row's value.\n"
        "--modulation jacobian also restores the intensity: without it, pile-ups where the field compresses the\n"
        "image stay bright and stretched parts stay dim. Use it where the field varies fast (sinuses, ear canals)\n"
        "or for long readouts (on the demo phantom distorted with that intensity change by distort --modulation\n"
        "jacobian it cuts the table correction's RMS error on the diffusion volumes from 6.48 to 2.18); on data\n"
        "whose intensities were never changed it adds error, so keep the default none there.\n"
        "The B0 map conditioning runs in the order --despike, --fieldmap-mask fill, --smooth, each off by default.\n"
        "--jacobian-max J caps the modulation where a long readout stretches the image most: there one image's\n"
        "few samples carry noise and the interpolation's error, which the modulation would amplify.\n"
        "--reverse R restores a pair acquired with opposite polarities (AP and PA, blip-up and blip-down): per\n"
        "phase-encode column it minimises |A1 x - y1|^2 + |A2 x - y2|^2 + L |x|^2, A each image's interval model\n"
        "(see distort --modulation jacobian) for the B0 map plus that volume's eddy field with its own polarity\n"
        "and readout time, L the --lsr-lambda. What one image folds the other stretches, so the pair brings back\n"
        "what no single correction can: on a phantom displaced by up to 3 voxels with a Jacobian from -0.13 to\n"
        "2.14 (bench/pair_accuracy.py --width 2), an RMS error of 0.06% of the mean intensity against 9.7% for\n"
        "one image with --modulation jacobian (9.9% with --jacobian-max 1.5), 7.5% for --combine\n"
        "jacobian-average, 17.5% uncorrected. The two series are read volume by volume together; --modulation\n"
        "does not apply to the pair, which restores the intensities itself. A pair on different grids, of\n"
        "different volume counts, on different axes or of the same polarity is refused.");
    // The option pointers belong to the CLI11 program, so the run may be called only while that
    // Program lives. The shared pointers, by contrast, keep their values alive by themselves.
    return {cmd, [v, calibration, study, datatype, pair_format, jacobian_max, reverse, reverse_pe, combine, lambda]() {
                // Given the output name so that the reporter can move its lines to standard error
                // when the output is standard output itself.
                CliFrontEnd front(v->run, "", v->output);
                // The run completes a copy, so the parsed values stay as they were typed. The
                // paths read through v below are the same in both.
                CorrectRequest request = v->request;
                if (!study->apply(request, "correct", front.reporter())) return exit_usage;
                // A name without an extension takes the format of the --dti series, so the check
                // needs that series' extension to look for the file that would be written.
                if (!may_write(v->output, image_extension_of(v->request.dti_path), v->run, front.reporter()))
                    return exit_failed;
                // An empty path means the extra output was not asked for. They are checked before
                // the flow starts, so that a clash on one of them cannot come up after the main
                // output is written.
                for (const std::string* extra : {&v->request.save_shift_path, &v->request.save_field_path})
                    if (!extra->empty() &&
                        !may_write(*extra, image_extension_of(v->request.dti_path), v->run, front.reporter()))
                        return exit_failed;
                std::error_code ec;
                // The overload with ec does not throw: a path that cannot be examined counts as
                // absent here. ec is not read afterwards.
                if (!v->request.qc_path.empty() && !v->run.force && std::filesystem::exists(v->request.qc_path, ec)) {
                    front.reporter().error(
                        Error("ERROR: " + v->request.qc_path + " exists; nothing written.", ErrorCode::output_exists));
                    return exit_failed;
                }
                // The reference image is used for the quality record alone. Without --qc it would
                // change nothing, so it is refused rather than silently ignored.
                if (!v->request.qc_reference_path.empty() && v->request.qc_path.empty()) {
                    front.reporter().error(Error("ERROR: --qc-reference needs --qc FILE.json!"));
                    return exit_usage;
                }
                request.version = FIELDMEND_VERSION;
                // The words remember_command_line stored, for the record of the run; empty if it
                // was not called before.
                request.command_line = command_line();
                // Parsing has let through two words here, so whatever is not jacobian is none. The
                // same holds for --combine below.
                request.modulation = v->modulation == "jacobian" ? Modulation::jacobian : Modulation::none;
                request.combine = v->combine == "jacobian-average" ? CorrectRequest::Combine::jacobian_average
                                                                   : CorrectRequest::Combine::lsr;
                const bool paired = reverse->count() > 0;
                // Asks whether each option was typed, because --combine and --lsr-lambda hold
                // defaults that say nothing about it. Even --combine lsr, which repeats the
                // default, is refused without --reverse.
                for (const CLI::Option* pair_only : {reverse_pe, combine, lambda})
                    if (pair_only->count() > 0 && !paired) {
                        front.reporter().error("ERROR: correct: " + pair_only->get_name() +
                                               " needs --reverse, the series of the opposite polarity.");
                        return exit_usage;
                    }
                // Checked here so that a bad direction is a usage error; the request passes the
                // text on. Empty leaves the direction to the reversed series' sidecar, else j.
                if (!request.reverse_pe_direction.empty())
                    if (auto pe = parse_phase_encoding(request.reverse_pe_direction); !pe) {
                        front.reporter().error(pe.error().message);
                        return exit_usage;
                    }
                // With a pair --combine decides and --modulation has no say. So --reverse R
                // --modulation jacobian --jacobian-max 2 is refused: combine is still lsr, which
                // makes this false.
                const bool modulated = paired ? request.combine == CorrectRequest::Combine::jacobian_average
                                              : request.modulation == Modulation::jacobian;
                if (jacobian_max->count() > 0 && !modulated) {
                    front.reporter().error(
                        "ERROR: correct: --jacobian-max caps the Jacobian modulation, which this run does not "
                        "use: give --modulation jacobian (with --reverse, --combine jacobian-average).");
                    return exit_usage;
                }
                // Follows from the option being typed, not from the path. Without it the B0 map
                // alone is used.
                request.use_calibration = calibration->count() > 0;
                request.plausibility_guard = !v->no_plausibility_check;
                if (*datatype == "float64") request.output_datatype = NiftiDatatype::float64;
                request.nifti_pair_output = *pair_format == "nifti-pair";
                // From here the flow's end decides: 0 when it reports written, 1 otherwise. The
                // usage status 2 can no longer occur.
                return exit_status(run_correct_command(request, front.context()).status);
            }};
}

}  // namespace fieldmend::cli

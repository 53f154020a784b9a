/*
 * Applies a plan of fields to an undistorted series and saves the result. The series and its B0
 * map are read first, then come the study settings, the checks and the field plan, which
 * distort_series applies to the series in memory. The output name is asked only after that, so a
 * cancelled dialog drops finished work. Input paths gather in one list along the way, and the
 * chosen output is compared with that list just before writing.
 */
#include "commands/distort_command.h"

#include "commands/correct_study.h"
#include "commands/correction_plan.h"
#include "commands/finite_check.h"
#include "commands/input_images.h"
#include "commands/output_names.h"
#include "correct/distortion.h"
#include "formats/image_io.h"

namespace fieldmend {

DistortResult run_distort_command(const DistortRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    DistortResult result;
    // Reports the error and hands back the result by value, so a failing step can leave with one
    // return statement.
    const auto failed = [&](const Error& e) {
        reporter.error(e);
        result.status = CommandStatus::failed;
        return result;
    };
    std::vector<std::string> inputs;
    reporter.progress("Reading " + request.input_path, 0, 0);
    auto info = read_input_info(
        request.input_path, "ERROR: Unable to retrieve header information from " + request.input_path + "!", inputs);
    if (!info) return failed(info.error());
    auto series = read_image(*info);
    if (!series)
        return failed(series.error().with_context("ERROR: series " + request.input_path + " could not be read!"));
    reporter.progress("Reading " + request.b0_path, 0, 0);
    auto b0 =
        read_input_image(request.b0_path, "ERROR: Unable to retrieve header information from " + request.b0_path + "!",
                         "ERROR: B0 map " + request.b0_path + " could not be read!", inputs);
    if (!b0) return failed(b0.error());

    // The acquisition and the field map exactly as Correct reads them.
    auto study = settle_study_inputs(request, request.input_path, *info, *b0, inputs, reporter);
    if (!study) return failed(study.error());
    // The settled acquisition replaces the one read with the series, before the plan is applied
    // and the series is written.
    series->acquisition = study->acquired.acquisition;

    const Grid& g = series->grid;
    // The map must hold exactly as many voxels as one volume of the series: a 64 x 64 x 30 grid
    // needs 122880.
    if (b0->voxels.size() != g.voxels_per_volume())
        return failed(Error(format("ERROR: B0 map %s holds %zu voxels; the series %s needs %d x %d x %d = %zu!",
                                   request.b0_path.c_str(), b0->voxels.size(), request.input_path.c_str(), g.nx(),
                                   g.ny(), g.nz(), g.voxels_per_volume())));
    if (Status finite = check_finite_image(*b0, "B0 map " + request.b0_path); !finite) return failed(finite.error());
    auto planned = plan_study_correction(request, *study, g, *b0, inputs, reporter);
    if (!planned) return failed(planned.error());
    const FieldPlan& plan = planned->plan;

    if (const Status done = distort_series(*series, plan, request.modulation, reporter); !done)
        return failed(done.error());

    const auto chosen = ask_output_name(
        context.dialogs, reporter, {ChooserKind::save_new, "Distorted series", "Image Files (*.{hdr,nii,nii.gz})\t"},
        study->output_extension);
    if (!chosen) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::vector<std::string> outputs = output_files(*chosen, study->output_extension);
    // The status is still failed here, as DistortResult starts out, so a refused overwrite counts
    // as a failure and not as a cancel.
    if (output_replaces_input(outputs, inputs, reporter)) return result;
    reporter.progress("Writing " + *chosen, 0, 0);
    WriteOptions options;
    options.format = output_format(*chosen, study->output_extension);
    if (const Status written = write_image(*chosen, *series, options); !written)
        return failed(written.error().with_context("ERROR: could not write output file " + *chosen + "!"));
    result.written = outputs;
    context.dialogs.show_message("Distortion finished!");
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

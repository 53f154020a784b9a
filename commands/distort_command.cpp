#include "commands/distort_command.h"

#include "commands/correction_plan.h"
#include "commands/input_images.h"
#include "commands/output_names.h"
#include "correct/distortion.h"
#include "formats/image_io.h"

namespace fieldmend {
namespace {

// Reads an image, recording its files as inputs.
Result<Image> read_recorded(const std::string& path, const std::string& what, std::vector<std::string>& inputs) {
    return read_input_image(path, "ERROR: Unable to retrieve header information from " + path + "!",
                            "ERROR: " + what + " " + path + " could not be read!", inputs);
}

// The field of every volume, as Correct would use it: Correct's own reading of the calibration.
Result<Image> fields_for(const DistortRequest& request, const Image& series, const Image& b0,
                         std::vector<std::string>& inputs) {
    CorrectRequest as_correct;
    as_correct.use_calibration = request.use_calibration;
    as_correct.calibration_path = request.calibration_path;
    as_correct.scheme_path = request.scheme_path;
    as_correct.gradient_amplitude = request.gradient_amplitude;
    auto loaded = load_correction_inputs(as_correct, StudySettings{}, series.grid, inputs);
    if (!loaded) return loaded.error();
    return correction_fields_for(as_correct, *loaded, series.grid, b0);
}

}  // namespace

DistortResult run_distort_command(const DistortRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    DistortResult result;
    const auto failed = [&](const Error& e) {
        reporter.error(e);
        result.status = CommandStatus::failed;
        return result;
    };
    std::vector<std::string> inputs;
    reporter.progress("Reading " + request.input_path, 0, 0);
    auto series = read_recorded(request.input_path, "series", inputs);
    if (!series) return failed(series.error());
    reporter.progress("Reading " + request.b0_path, 0, 0);
    auto b0 = read_recorded(request.b0_path, "B0 map", inputs);
    if (!b0) return failed(b0.error());
    const Grid& g = series->grid;
    if (b0->voxels.size() != g.voxels_per_volume())
        return failed(Error(format("ERROR: B0 map %s holds %zu voxels; the series %s needs %d x %d x %d = %zu!",
                                   request.b0_path.c_str(), b0->voxels.size(), request.input_path.c_str(), g.nx(),
                                   g.ny(), g.nz(), g.voxels_per_volume())));
    auto fields = fields_for(request, *series, *b0, inputs);
    if (!fields) return failed(fields.error());

    PhaseEncoding pe;
    pe.readout_time_s = acquisition_seconds(request.acquisition_time_ms, reporter);
    if (const Status done = distort_series(*series, *fields, pe, request.modulation, reporter); !done)
        return failed(done.error());

    const auto chosen = ask_output_name(context.dialogs, reporter,
                                        {ChooserKind::save_new, "Distorted series", "Header Files (*.hdr)\t"}, ".hdr");
    if (!chosen) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::vector<std::string> outputs = image_files(*chosen);
    if (output_replaces_input(outputs, inputs, reporter)) return result;
    reporter.progress("Writing " + *chosen, 0, 0);
    if (const Status written = write_image(*chosen, *series); !written)
        return failed(written.error().with_context("ERROR: could not write output file " + *chosen + "!"));
    result.written = outputs;
    context.dialogs.show_message("Distortion finished!");
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

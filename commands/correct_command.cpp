#include "commands/correct_command.h"

#include <fstream>
#include <limits>

#include "commands/output_names.h"
#include "correct/correction.h"
#include "formats/analyze.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"

namespace fieldmend {
namespace {

// The ECIF branch: reads and checks the map and the scheme, then corrects.
Status correct_with_ecif_map(const CorrectRequest& request, Image& series, const Image& b0, const PhaseEncoding& pe,
                             std::vector<std::string>& inputs, Reporter& reporter) {
    const std::string& path = request.calibration_path;
    auto info = read_image_info(path);
    if (!info) return info.error().with_context("ERROR: Unable to retrieve header information " + path + "!");
    inputs.push_back(info->data_path);
    auto ecif = read_image(*info);
    if (!ecif) return ecif.error().with_context("ERROR: Calib 3D file read error! \n No ECIF correction...");
    const Grid& g = series.grid;
    const std::size_t voxels = g.voxels_per_volume();
    if (ecif->voxels.size() != 4 * voxels)
        return Error(format("ERROR: ECIF map %s holds %zu voxels; four volumes of %d x %d x %d need %zu! "
                            "No ECIF correction...",
                            path.c_str(), ecif->voxels.size(), g.nx(), g.ny(), g.nz(), 4 * voxels));

    if (request.scheme_path.empty())
        return Error("ERROR: The ECIF map " + path +
                     " needs the gradient scheme of its directions, and none was given! No ECIF correction...");
    auto scheme = read_gradient_scheme(request.scheme_path);
    if (!scheme)
        return Error("ERROR: Gradient scheme file, " + request.scheme_path +
                     ", cannot be opened! No ECIF correction...");
    const int directions = g.volumes() - 1;
    if (scheme->count < directions)
        return Error(format("ERROR: Gradient scheme %s has %d rows (at most %d are read); the DTI series has %d "
                            "diffusion-weighted volumes! No ECIF correction...",
                            request.scheme_path.c_str(), scheme->count, GradientScheme::capacity, directions));
    return dti_correction_ecif(series, b0, *ecif, scheme_gradients(*scheme, request.gradient_amplitude), pe,
                               reporter);
}

// The table branch: reads and checks the table, then corrects.
Status correct_with_table(const CorrectRequest& request, Image& series, const Image& b0, const PhaseEncoding& pe,
                          Reporter& reporter, Diagnostics& diagnostics) {
    const std::string& path = request.calibration_path;
    if (!std::ifstream(path))
        return Error("ERROR: Calibration file, " + path + ", cannot be opened! Ending correction process...");
    const int directions = series.grid.volumes() - 1, nz = series.grid.nz();
    const long long wanted = 4LL * directions * nz;
    if (wanted > std::numeric_limits<int>::max())
        return Error(format("ERROR: a table for %d directions of %d slices is too large! Ending correction process...",
                            directions, nz));
    const int count = static_cast<int>(wanted);
    int values_read = 0;
    const CalibrationTable table = read_calibration_table(path, count, &values_read);
    if (values_read < count)
        return Error(format("ERROR: Calibration file, %s, holds %d numbers; %d directions of %d slices need %d! "
                            "Ending correction process...",
                            path.c_str(), values_read, directions, nz, count));
    return dti_correction(series, b0, &table, pe, reporter, diagnostics);
}

// Reads a header and its image, with the flow's lines after the readers' own.
Result<Image> read_input(const std::string& path, const std::string& header_failure, const std::string& image_failure,
                         std::vector<std::string>& inputs) {
    auto info = read_image_info(path);
    if (!info) return info.error().with_context(header_failure);
    inputs.push_back(path);
    inputs.push_back(info->data_path);
    auto image = read_image(*info);
    if (!image) return image.error().with_context(image_failure);
    return image;
}

}  // namespace

CorrectResult run_correct_command(const CorrectRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    CorrectResult result;
    const auto failed = [&](const Error& e) {
        reporter.error(e);
        result.status = CommandStatus::failed;
        return result;
    };

    // Every file read, so that the output can never replace one of them.
    std::vector<std::string> inputs;
    reporter.progress("Reading " + request.dti_path, 0, 0);
    auto series = read_input(request.dti_path, "ERROR: Unable to retrieve header information " + request.dti_path + "!",
                             "ERROR: DTI file read error! \nData could not be loaded! Ending correction process...",
                             inputs);
    if (inputs.size() >= 2) result.dti_image_name = inputs[1];
    if (!series) return failed(series.error());

    reporter.progress("Reading " + request.b0_path, 0, 0);
    auto b0 = read_input(request.b0_path, "ERROR: Unable to retrieve header information from " + request.b0_path + "!",
                         "ERROR: B0 map file read error! \nData could not be loaded! Ending correction process...",
                         inputs);
    if (inputs.size() >= 4) result.b0_image_name = inputs[3];
    if (!b0) return failed(b0.error());

    const Grid& g = series->grid;
    const std::size_t voxels = g.voxels_per_volume();
    if (b0->voxels.size() != voxels)
        return failed(Error(format("ERROR: B0 map %s holds %zu voxels; the DTI series %s needs %d x %d x %d = %zu! "
                                   "Ending correction process...",
                                   request.b0_path.c_str(), b0->voxels.size(), request.dti_path.c_str(), g.nx(),
                                   g.ny(), g.nz(), voxels)));

    PhaseEncoding pe;
    pe.readout_time_s = acquisition_seconds(request.acquisition_time_ms, reporter);
    Status corrected;
    if (!request.use_calibration) {
        corrected = dti_correction(*series, *b0, nullptr, pe, reporter, context.diagnostics);
    } else {
        inputs.push_back(request.calibration_path);
        if (matches_pattern(request.calibration_path, "*.hdr")) {
            inputs.push_back(request.scheme_path);
            corrected = correct_with_ecif_map(request, *series, *b0, pe, inputs, reporter);
        } else {
            corrected = correct_with_table(request, *series, *b0, pe, reporter, context.diagnostics);
        }
    }
    // A cancelled run stops at the next volume and writes nothing.
    if (reporter.cancelled()) {
        reporter.info("Correction cancelled; nothing written.");
        result.status = CommandStatus::cancelled;
        return result;
    }
    // A series the correction did not finish is never saved as if it were corrected.
    if (!corrected) return failed(corrected.error());

    const auto chosen = ask_output_name(context.dialogs, reporter,
                                        {ChooserKind::save_new, "DTI File", "Header Files (*.hdr)\t"}, ".hdr");
    if (!chosen) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::vector<std::string> outputs = image_files(*chosen);
    if (output_replaces_input(outputs, inputs, reporter)) return result;

    reporter.progress("Writing " + *chosen, 0, 0);
    const Status written = write_image(*chosen, *series);
    if (!written) return failed(written.error().with_context("ERROR: could not write output file " + *chosen + "!"));
    result.written = outputs;
    context.dialogs.show_message("Correction finished!");
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

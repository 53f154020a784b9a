#include "commands/calibrate_command.h"
#include "commands/input_images.h"

#include "calib/calibration_table.h"
#include "calib/ecif_estimate.h"
#include "commands/finite_check.h"
#include "commands/output_names.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"

namespace fieldmend {
namespace {

constexpr const char* save_title = "Save Calibration File";
constexpr const char* finished_message = "Calibration finished!";

// The estimation has said why; nothing is left to save.
Error estimation_failed(const Error& why, const Grid& g) {
    return why.with_context(format("ERROR: No calibration could be estimated from field maps of dim=[%d,%d,%d,%d]!\n"
                                   "Calibration stopped!",
                                   g.nx(), g.ny(), g.nz(), g.volumes()));
}

// Asks for the name, refuses one that would replace an input, writes, and says so.
template <typename Write>
CalibrateResult save(const CommandContext& context, const char* filter, const char* extension,
                     const std::vector<std::string>& inputs, Write write) {
    CalibrateResult result;
    auto name = ask_output_name(context.dialogs, context.reporter,
                                FileRequest{ChooserKind::save_new, save_title, filter}, extension);
    if (!name) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::vector<std::string> outputs = output_files(*name, extension);
    if (output_replaces_input(outputs, inputs, context.reporter)) return result;
    const Status written = write(*name);
    if (!written) {
        context.reporter.error(written.error());
        return result;
    }
    // The box is all a window user sees: it must not claim a file that was not written.
    context.dialogs.show_message(finished_message);
    result.written = outputs;
    result.status = CommandStatus::written;
    return result;
}

CalibrateResult write_table_form(Image& fieldmaps, const std::vector<std::string>& inputs,
                                 const CommandContext& context) {
    const Grid grid = fieldmaps.grid;
    auto table = dti_calibration(fieldmaps, context.reporter, context.diagnostics);
    if (!table) {
        context.reporter.error(estimation_failed(table.error(), grid));
        return {};
    }
    const int count = 4 * (grid.volumes() - 1) * grid.nz();
    if (Status finite = check_finite_table(*table, grid.nz(), "The calibration table"); !finite) {
        context.reporter.error(finite.error().with_context("Calibration stopped!"));
        return {};
    }
    return save(context, "Calibration Files (*.calb)\t", ".calb", inputs, [&](const std::string& name) -> Status {
        const Status s = write_calibration_table(name, count, table->data());
        if (!s) return s.error().with_context("ERROR: Calibration file could not be written!");
        return s;
    });
}

CalibrateResult write_ecif_form(Image& fieldmaps, const CalibrateRequest& request,
                                const std::vector<std::string>& inputs, const CommandContext& context) {
    const std::string& scheme_path = request.scheme_path;
    // The reader's line says why: not there, no regular file, or which line is no row.
    auto scheme = read_gradient_scheme(scheme_path);
    if (!scheme) {
        context.reporter.error(scheme.error().with_context("Calibration stopped!"));
        return {};
    }
    const Grid grid = fieldmaps.grid;
    const int directions = grid.volumes() - 1;
    if (scheme->count < directions) {
        context.reporter.error(format("ERROR: Gradient scheme file, %s, holds %d directions; the field maps need %d!\n"
                                      "Calibration stopped!",
                                      scheme_path.c_str(), scheme->count, directions));
        return {};
    }
    double G = request.gradient_amplitude;
    if (!(G >= 1e-6)) {
        context.dialogs.show_message("Warning: Keep the same diffusion \n weighting gradient amplitude.");
        G = 1;
    }
    auto map = estimate_ecif_map(fieldmaps, scheme_gradients(*scheme, 1.0), G, context.reporter);
    if (!map) {
        context.reporter.error(estimation_failed(map.error(), grid));
        return {};
    }
    // Four coefficient volumes on the field maps' grid, their header carried over.
    Image ecif;
    ecif.grid = grid;
    ecif.grid.dimensions = 4;
    ecif.grid.size[3] = 4;
    ecif.voxels = std::move(*map);
    ecif.source_format = fieldmaps.source_format;
    ecif.source_header = fieldmaps.source_header;
    if (Status finite = check_finite_image(ecif, "The ECIF map"); !finite) {
        context.reporter.error(finite.error().with_context("Calibration stopped!"));
        return {};
    }
    return save(context, "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t", ".hdr", inputs,
                [&](const std::string& name) -> Status {
                    const Status s = write_image(name, ecif);
                    if (!s) return s.error().with_context("ERROR: could not write output file " + name + "!");
                    return s;
                });
}

}  // namespace

CalibrateResult run_calibrate_command(const CalibrateRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    const std::string& path = request.field_map_path;
    if (path.empty()) {
        reporter.error("ERROR: filename missing! Fill out fields completely!");
        return {};
    }
    reporter.progress("Reading " + path, 0, 0);
    std::vector<std::string> inputs;
    auto fieldmaps = read_input_image(
        path, "ERROR: File read error!\nCould not open: " + path + "\nCalibration stopped!",
        "ERROR: Data file read error! \nData could not be loaded! Ending calibration process...", inputs);
    if (!fieldmaps) {
        reporter.error(fieldmaps.error());
        return {};
    }
    if (Status finite = check_finite_image(*fieldmaps, "Field map file " + path); !finite) {
        context.reporter.error(finite.error().with_context("Calibration stopped!"));
        return {};
    }
    // A three-dimensional file has no fourth dimension, whatever dim[4] holds (writers often
    // leave 1 there): no volume count, rather than a B0 map alone.
    if (fieldmaps->grid.dimensions < 4) fieldmaps->grid.size[3] = 0;

    inputs.push_back(request.scheme_path);
    for (const std::string& input : inputs) context.diagnostics.protect_input(input);
    if (request.scheme_path.empty()) return write_table_form(*fieldmaps, inputs, context);
    return write_ecif_form(*fieldmaps, request, inputs, context);
}

}  // namespace fieldmend

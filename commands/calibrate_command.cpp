#include "commands/calibrate_command.h"
#include "commands/input_images.h"

#include "calib/calibration_table.h"
#include "calib/ecif_estimate.h"
#include "commands/field_units.h"
#include "commands/finite_check.h"
#include "commands/output_names.h"
#include "correct/field_conditioning.h"
#include "formats/acquisition_reader.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"
#include "formats/sidecar.h"

#include <cmath>
#include <filesystem>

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
                     const std::vector<std::string>& inputs, Write write, bool with_sidecar = false) {
    CalibrateResult result;
    auto name = ask_output_name(context.dialogs, context.reporter,
                                FileRequest{ChooserKind::save_new, save_title, filter}, extension);
    if (!name) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    std::vector<std::string> outputs = output_files(*name, extension);
    if (with_sidecar) {
        // The sidecar belongs to the table: one left by another table is replaced only when allowed.
        const std::string sidecar = calibration_sidecar_name(outputs.front());
        std::error_code ec;
        if (std::filesystem::exists(sidecar, ec) && !std::filesystem::exists(outputs.front(), ec) &&
            !context.dialogs.confirm_replace(sidecar)) {
            context.reporter.error(Error("ERROR: " + sidecar + " exists; nothing written.", ErrorCode::output_exists));
            return result;
        }
        outputs.push_back(sidecar);
    }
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

CalibrateResult write_table_form(Image& fieldmaps, const std::vector<char>* inside, CalibrationFacts facts,
                                 const std::vector<std::string>& inputs, const CommandContext& context) {
    const Grid grid = fieldmaps.grid;
    auto table = dti_calibration(fieldmaps, context.reporter, context.diagnostics, inside);
    if (!table) {
        context.reporter.error(estimation_failed(table.error(), grid));
        return {};
    }
    const int count = 4 * (grid.volumes() - 1) * grid.nz();
    if (Status finite = check_finite_table(*table, grid.nz(), "The calibration table"); !finite) {
        context.reporter.error(finite.error().with_context("Calibration stopped!"));
        return {};
    }
    return save(
        context, "Calibration Files (*.calb)\t", ".calb", inputs,
        [&](const std::string& name) -> Status {
            const Status s = write_calibration_table(name, count, table->data());
            if (!s) return s.error().with_context("ERROR: Calibration file could not be written!");
            return write_calibration_sidecar(calibration_sidecar_name(name), facts);
        },
        true);
}

// The field maps' own gradients, through the one reader of an acquisition: volume v >= 1 takes
// scheme row v-1, and the scheme must hold a row for every direction.
Result<GradientTable> read_scheme_for(const std::string& scheme_path, const Image& fieldmaps, Reporter& reporter) {
    AcquisitionSources sources;
    sources.scheme_path = scheme_path;
    auto acquired = read_acquisition(sources, fieldmaps.grid, fieldmaps.source_format, reporter);
    if (!acquired) return acquired.error().with_context("Calibration stopped!");
    const int directions = fieldmaps.grid.volumes() - 1;
    if (acquired->scheme_rows < directions)
        return Error(format("ERROR: Gradient scheme file, %s, holds %d directions; the field maps need %d!\n"
                            "Calibration stopped!",
                            scheme_path.c_str(), acquired->scheme_rows, directions));
    return acquired->acquisition.gradients();
}

CalibrateResult write_ecif_form(Image& fieldmaps, const CalibrateRequest& request, const std::vector<char>* inside,
                                const std::vector<std::string>& inputs, const CommandContext& context) {
    auto scheme = read_scheme_for(request.scheme_path, fieldmaps, context.reporter);
    if (!scheme) {
        context.reporter.error(scheme.error());
        return {};
    }
    const Grid grid = fieldmaps.grid;
    double G = request.gradient_amplitude;
    if (!(G >= 1e-6)) {
        context.dialogs.show_message("Warning: Keep the same diffusion \n weighting gradient amplitude.");
        G = 1;
    }
    auto map = estimate_ecif_map(fieldmaps, *scheme, G, context.reporter);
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
    // Outside the object the coefficients are the background's noise: none.
    if (inside)
        for (std::size_t c = 0; c < 4; ++c)
            for (std::size_t i = 0; i < inside->size(); ++i)
                if (!(*inside)[i]) ecif.voxels[c * inside->size() + i] = 0;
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

// The object mask: nonzero voxels of an image on the field maps' grid.
Result<std::vector<char>> read_object_mask(const std::string& path, const Grid& grid, std::vector<std::string>& inputs,
                                           Reporter& reporter) {
    reporter.progress("Reading " + path, 0, 0);
    auto mask = read_input_image(path, "ERROR: Unable to retrieve header information from " + path + "!",
                                 "ERROR: object mask " + path + " could not be read!", inputs);
    if (!mask) return mask.error();
    auto flags = mask_flags(*mask, grid);
    if (!flags) return flags.error().with_context("ERROR: object mask " + path + " does not fit the field maps!");
    std::size_t count = 0;
    for (char f : *flags) count += f != 0;
    if (count == 0) return Error("ERROR: object mask " + path + " holds no nonzero voxel!");
    reporter.info(format("Object mask %s: %zu voxels of %zu.", path.c_str(), count, flags->size()));
    return flags;
}

// Without a mask the object is every voxel whose field is not zero: a background that is not
// exactly zero (every measured map) enters the fits. The slices' edges tell.
void warn_of_background(const Image& fieldmaps, Reporter& reporter) {
    const Grid& g = fieldmaps.grid;
    const int nx = g.nx(), ny = g.ny(), nz = g.nz();
    if (nx < 3 || ny < 3) return;
    std::size_t edge = 0, nonzero = 0;
    double squares = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                if (x != 0 && y != 0 && x != nx - 1 && y != ny - 1) continue;
                const double v = fieldmaps.voxels[(static_cast<std::size_t>(z) * ny + y) * nx + x];
                ++edge;
                if (std::fabs(v) > 1e-15) ++nonzero;
                squares += v * v;
            }
    if (nonzero == 0) return;
    reporter.warning(format("Warning: %zu of the %zu voxels on the slices' edges of the B0 map are not zero (RMS "
                            "%.3g T): without an object mask every nonzero voxel is taken as object, and the "
                            "background enters the calibration. Give an object mask.",
                            nonzero, edge, std::sqrt(squares / static_cast<double>(edge))));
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
    const Grid& g = fieldmaps->grid;
    if (g.volumes() < 1) {
        reporter.error(format("ERROR: Field map file %s holds a single 3-D volume of %d x %d x %d; calibration needs a "
                              "4-D series: the B0 map, then one field map a diffusion direction. Calibration stopped!",
                              path.c_str(), g.nx(), g.ny(), g.nz()));
        return {};
    }

    auto units = convert_field_to_tesla(path, request.field_units, *fieldmaps, inputs, reporter);
    if (!units) {
        reporter.error(units.error().with_context("Calibration stopped!"));
        return {};
    }
    std::vector<char> inside;
    if (!request.mask_path.empty()) {
        auto flags = read_object_mask(request.mask_path, fieldmaps->grid, inputs, reporter);
        if (!flags) {
            reporter.error(flags.error().with_context("Calibration stopped!"));
            return {};
        }
        inside = std::move(*flags);
    }
    const std::vector<char>* object = request.mask_path.empty() ? nullptr : &inside;

    inputs.push_back(request.scheme_path);
    for (const std::string& input : inputs) context.diagnostics.protect_input(input);
    if (!request.scheme_path.empty() && !request.table_with_directions)
        return write_ecif_form(*fieldmaps, request, object, inputs, context);

    // The table's edge fits, unlike the ECIF map's voxel fits, take the background in.
    if (request.mask_path.empty()) warn_of_background(*fieldmaps, reporter);
    CalibrationFacts facts;
    facts.units = *units;
    facts.grid = fieldmaps->grid;
    facts.version = FIELDMEND_VERSION;
    if (!request.scheme_path.empty()) {
        auto scheme = read_scheme_for(request.scheme_path, *fieldmaps, reporter);
        if (!scheme) {
            reporter.error(scheme.error());
            return {};
        }
        for (int k = 0; k + 1 < fieldmaps->grid.volumes(); ++k) {
            const auto& r = (*scheme)[static_cast<std::size_t>(k) + 1].direction;
            const double norm = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            if (!(norm > 1e-6)) {
                reporter.error(format("ERROR: Gradient scheme file, %s, row %d has no direction; a table direction "
                                      "needs one!\nCalibration stopped!",
                                      request.scheme_path.c_str(), k + 1));
                return {};
            }
            facts.directions.push_back({r[0] / norm, r[1] / norm, r[2] / norm});
        }
        facts.gradient_amplitude = request.gradient_amplitude;
    }
    return write_table_form(*fieldmaps, object, facts, inputs, context);
}

}  // namespace fieldmend

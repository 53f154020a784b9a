#include "commands/correct_command.h"

#include <filesystem>
#include <fstream>
#include <limits>

#include "commands/correct_study.h"
#include "commands/finite_check.h"
#include "commands/output_names.h"
#include "correct/correction.h"
#include "correct/field_conditioning.h"
#include "formats/analyze.h"
#include "formats/atomic_file.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"
#include "formats/nifti.h"

namespace fieldmend {
namespace {

// The ECIF branch: reads and checks the map and the scheme, then corrects.
Status correct_with_ecif_map(const CorrectRequest& request, Image& series, const Image& b0, const PhaseEncoding& pe,
                             std::vector<std::string>& inputs, Reporter& reporter, Image* fields) {
    const std::string& path = request.calibration_path;
    auto info = read_image_info(path);
    if (!info) return info.error().with_context("ERROR: Unable to retrieve header information " + path + "!");
    inputs.push_back(info->data_path);
    auto ecif = read_image(*info);
    if (!ecif) return ecif.error().with_context("ERROR: Calib 3D file read error! \n No ECIF correction...");
    if (Status finite = check_finite_image(*ecif, "ECIF map " + path); !finite)
        return finite.error().with_context("No ECIF correction...");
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
    if (!scheme && std::ifstream(request.scheme_path))  // opened, yet refused: the reader says which line
        return scheme.error().with_context("No ECIF correction...");
    if (!scheme)
        return Error("ERROR: Gradient scheme file, " + request.scheme_path +
                     ", cannot be opened! No ECIF correction...");
    const int directions = g.volumes() - 1;
    if (scheme->count < directions)
        return Error(format("ERROR: Gradient scheme %s has %d rows (at most %d are read); the DTI series has %d "
                            "diffusion-weighted volumes! No ECIF correction...",
                            request.scheme_path.c_str(), scheme->count, GradientScheme::capacity, directions));
    const GradientTable gradients = scheme_gradients(*scheme, request.gradient_amplitude);
    if (fields) {
        auto made = correction_fields_ecif(series, b0, *ecif, gradients);
        if (!made) return made.error();
        *fields = std::move(*made);
    }
    return dti_correction_ecif(series, b0, *ecif, gradients, pe, reporter, request.modulation);
}

// The table branch: reads and checks the table, then corrects.
Status correct_with_table(const CorrectRequest& request, Image& series, const Image& b0, const PhaseEncoding& pe,
                          Reporter& reporter, Diagnostics& diagnostics, Image* fields) {
    const std::string& path = request.calibration_path;
    if (Status regular = check_regular_input(path); !regular)
        return regular.error().with_context("Ending correction process...");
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
    if (fields) {
        auto made = correction_fields(series, b0, &table);
        if (!made) return made.error();
        *fields = std::move(*made);
    }
    return dti_correction(series, b0, &table, pe, reporter, diagnostics, request.modulation);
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

// --- Physics options: field-map conditioning and the displacement outputs ---

// Despike, fill outside the mask, smooth: the B0 map as the request asks (nothing by default).
Status condition_b0(const CorrectRequest& request, Image& b0, std::vector<std::string>& inputs, Reporter& reporter) {
    FieldConditioning conditioning;
    conditioning.despike = request.despike;
    conditioning.smooth_mm = request.smooth_mm;
    std::vector<char> inside;
    if (!request.fieldmap_mask_path.empty()) {
        reporter.progress("Reading " + request.fieldmap_mask_path, 0, 0);
        auto mask = read_input(request.fieldmap_mask_path,
                               "ERROR: Unable to retrieve header information from " + request.fieldmap_mask_path + "!",
                               "ERROR: field-map mask " + request.fieldmap_mask_path + " could not be read!", inputs);
        if (!mask) return mask.error();
        auto flags = mask_flags(*mask, b0.grid);
        if (!flags) return flags.error().with_context("ERROR: field-map mask " + request.fieldmap_mask_path +
                                                      " does not fit the B0 map!");
        inside = std::move(*flags);
        conditioning.inside = &inside;
    }
    if (!conditioning.despike && conditioning.smooth_mm <= 0 && !conditioning.inside) return Status::success();
    reporter.info("Conditioning the B0 map" + std::string(conditioning.despike ? ": despiked" : "") +
                  (conditioning.inside ? ", filled outside " + request.fieldmap_mask_path : std::string()) +
                  (conditioning.smooth_mm > 0 ? format(", smoothed by %g mm", conditioning.smooth_mm) : std::string()));
    return run_conditioning(b0, conditioning);
}

// The displacement outputs asked for: (path with ".hdr", image) pairs, made from the fields.
struct ExtraOutput {
    std::string path;
    Image image;
};
std::vector<ExtraOutput> displacement_outputs(const CorrectRequest& request, const Image& fields,
                                              const Image& series, const PhaseEncoding& pe) {
    std::vector<ExtraOutput> out;
    // The series' grid and header: the maps lie over the series in any viewer.
    auto in_series_geometry = [&](Image image) {
        image.grid = series.grid;
        image.source_format = series.source_format;
        image.source_header = series.source_header;
        return image;
    };
    const std::string extension = image_extension_of(request.dti_path);
    if (!request.save_shift_path.empty())
        out.push_back({with_extension(request.save_shift_path, extension), in_series_geometry(displacement_of(fields, pe))});
    if (!request.save_field_path.empty())
        out.push_back({with_extension(request.save_field_path, extension), in_series_geometry(field_in_hz(fields))});
    return out;
}

bool wants_fields(const CorrectRequest& request) {
    return !request.save_shift_path.empty() || !request.save_field_path.empty();
}

// --- end of the physics options ---

}  // namespace

FileRequest correct_save_request() {
    return {ChooserKind::save_new, "DTI File", "Header Files (*.hdr)\tImage Files (*.{hdr,nii,nii.gz})\t"};
}

std::string correct_output_extension(const CorrectRequest& request) { return image_extension_of(request.dti_path); }

std::string proposed_corrected_name(const std::string& dti_path) {
    std::string name = std::filesystem::path(dti_path).filename().string();
    const std::string extension = image_extension_of(dti_path);
    if (has_suffix_ignoring_case(name, extension)) name.resize(name.size() - extension.size());
    return (name.empty() ? std::string("dti") : name) + "_corrected" + extension;
}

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

    // Study data: sidecars, phase-encode direction, readout time, field units, another grid.
    auto study = settle_study_inputs(request, *series, *b0, inputs, reporter);
    if (!study) return failed(study.error());

    const Grid& g = series->grid;
    const std::size_t voxels = g.voxels_per_volume();
    if (b0->voxels.size() != voxels)
        return failed(Error(format("ERROR: B0 map %s holds %zu voxels; the DTI series %s needs %d x %d x %d = %zu! "
                                   "Ending correction process...",
                                   request.b0_path.c_str(), b0->voxels.size(), request.dti_path.c_str(), g.nx(),
                                   g.ny(), g.nz(), voxels)));

    // Non-finite field values would spread NaN through the corrected series.
    if (Status finite = check_finite_image(*b0, "B0 map " + request.b0_path); !finite)
        return failed(finite.error().with_context("Ending correction process..."));

    for (const std::string& input : inputs) context.diagnostics.protect_input(input);
    context.diagnostics.protect_input(request.calibration_path);

    // Physics options: the B0 map conditioned as asked.
    if (const Status conditioned = condition_b0(request, *b0, inputs, reporter); !conditioned)
        return failed(conditioned.error());
    Image fields;
    Image* wanted_fields = wants_fields(request) ? &fields : nullptr;

    // A series that holds NaN of its own keeps it; NaN the correction brought in is refused below.
    const bool series_was_finite = check_finite_image(*series, request.dti_path).ok();
    const PhaseEncoding pe = study->pe;
    if (Status axis = check_calibration_axis(request, pe); !axis) return failed(axis.error());
    if (Status plausible = check_plausible(request, *study, *series, *b0); !plausible) return failed(plausible.error());
    Status corrected;
    if (study->gradients) {
        corrected = correct_with_gradients(request, *study, *series, *b0, inputs, reporter, wanted_fields);
    } else if (!request.use_calibration) {
        if (wanted_fields) {
            auto made = correction_fields(*series, *b0, nullptr);
            if (!made) return failed(made.error());
            fields = std::move(*made);
        }
        corrected = dti_correction(*series, *b0, nullptr, pe, reporter, context.diagnostics, request.modulation);
    } else {
        inputs.push_back(request.calibration_path);
        if (matches_pattern(request.calibration_path, "*.hdr") || is_nifti_name(request.calibration_path)) {
            inputs.push_back(request.scheme_path);
            corrected = correct_with_ecif_map(request, *series, *b0, pe, inputs, reporter, wanted_fields);
        } else {
            corrected = correct_with_table(request, *series, *b0, pe, reporter, context.diagnostics, wanted_fields);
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
    if (Status finite = check_finite_image(*series, "The corrected series"); !finite && series_was_finite)
        return failed(finite.error().with_context("Ending correction process..."));

    const auto chosen = ask_output_name(context.dialogs, reporter, correct_save_request(), study->output_extension);
    if (!chosen) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    std::vector<std::string> outputs = image_files(*chosen);
    // The output's sidecar, when the series had one.
    const std::string sidecar_out = output_sidecar_name(*chosen, *study);
    if (!sidecar_out.empty()) {
        std::error_code ec;
        if (std::filesystem::exists(sidecar_out, ec) && !context.dialogs.confirm_replace(sidecar_out)) {
            reporter.error("ERROR: " + sidecar_out + " exists; nothing written. Give --force to replace it.");
            return result;
        }
        outputs.push_back(sidecar_out);
    }
    if (output_replaces_input(outputs, inputs, reporter)) return result;
    // Physics options: the displacement outputs, checked against the inputs and the output first.
    const std::vector<ExtraOutput> extras = wanted_fields ? displacement_outputs(request, fields, *series, pe)
                                                          : std::vector<ExtraOutput>{};
    std::vector<std::string> taken = outputs;
    for (const ExtraOutput& extra : extras) {
        const std::vector<std::string> files = image_files(extra.path);
        if (output_replaces_input(files, inputs, reporter)) return result;
        for (const std::string& f : files)
            for (const std::string& t : taken)
                if (f == t || same_file(f, t))
                    return failed(Error("ERROR: " + f + " is named for two outputs of this run! Nothing written."));
        taken.insert(taken.end(), files.begin(), files.end());
    }

    reporter.progress("Writing " + *chosen, 0, 0);
    WriteOptions write_options;
    write_options.nifti_datatype = request.output_datatype;
    write_options.compression_level = request.compression_level;
    const Status written = write_image(*chosen, *series, write_options);
    if (!written) return failed(written.error().with_context("ERROR: could not write output file " + *chosen + "!"));
    if (Status side = write_corrected_sidecar(*chosen, request, *study); !side) return failed(side.error());
    result.written = outputs;
    for (const ExtraOutput& extra : extras) {
        reporter.progress("Writing " + extra.path, 0, 0);
        const Status done = write_image(extra.path, extra.image);
        if (!done) return failed(done.error().with_context("ERROR: could not write output file " + extra.path + "!"));
        const std::vector<std::string> files = image_files(extra.path);
        result.written.insert(result.written.end(), files.begin(), files.end());
    }
    context.dialogs.show_message("Correction finished!");
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

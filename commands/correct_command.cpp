#include "commands/correct_command.h"

#include <array>
#include <filesystem>

#include "commands/correct_study.h"
#include "commands/correction_plan.h"
#include "commands/finite_check.h"
#include "commands/input_images.h"
#include "commands/output_names.h"
#include "commands/work_memory.h"
#include "core/constants.h"
#include "core/text.h"
#include "correct/correction.h"
#include "correct/field_conditioning.h"
#include "correct/volume_fields.h"
#include "formats/atomic_file.h"
#include "formats/image_io.h"
#include "formats/nifti.h"
#include "formats/volume_stream.h"

namespace fieldmend {
namespace {

// --- Physics options: field-map conditioning and the displacement outputs ---

// Despike, fill outside the mask, smooth: the B0 map as the request asks (nothing by default).
Status condition_b0(const CorrectRequest& request, Image& b0, std::vector<std::string>& inputs, Reporter& reporter) {
    FieldConditioning conditioning;
    conditioning.despike = request.despike;
    conditioning.smooth_mm = request.smooth_mm;
    std::vector<char> inside;
    if (!request.fieldmap_mask_path.empty()) {
        reporter.progress("Reading " + request.fieldmap_mask_path, 0, 0);
        auto mask =
            read_input_image(request.fieldmap_mask_path,
                             "ERROR: Unable to retrieve header information from " + request.fieldmap_mask_path + "!",
                             "ERROR: field-map mask " + request.fieldmap_mask_path + " could not be read!", inputs);
        if (!mask) return mask.error();
        auto flags = mask_flags(*mask, b0.grid);
        if (!flags)
            return flags.error().with_context("ERROR: field-map mask " + request.fieldmap_mask_path +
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

// The displacement outputs asked for, each in the series' format and geometry (the maps lie
// over the series in any viewer), with the rule that makes its volumes from the fields.
struct ExtraOutput {
    std::string path;
    bool shift;  // the displacement in samples (each volume's own factor), else the field in Hz

    // The output's value for a field of one tesla in a volume of this phase encoding.
    double per_tesla(const PhaseEncoding& pe) const { return shift ? pe.shift_per_tesla() : gyromagnetic_hz_per_tesla; }
};

std::vector<ExtraOutput> displacement_outputs(const CorrectRequest& request) {
    std::vector<ExtraOutput> out;
    const std::string extension = image_extension_of(request.dti_path);
    // The displacement in samples along the phase-encode axis, and the field in Hz.
    if (!request.save_shift_path.empty()) out.push_back({with_extension(request.save_shift_path, extension), true});
    if (!request.save_field_path.empty()) out.push_back({with_extension(request.save_field_path, extension), false});
    return out;
}

// --- end of the physics options ---

}  // namespace

FileRequest correct_save_request() {
    return {ChooserKind::save_new, "Save Corrected DTI File",
            "Image Files (*.{hdr,nii,nii.gz})\tHeader Files (*.hdr)\t"};
}

std::string correct_output_extension(const CorrectRequest& request) { return image_extension_of(request.dti_path); }

std::string proposed_corrected_name(const std::string& dti_path) {
    std::string name = std::filesystem::path(dti_path).filename().string();
    const std::string extension = image_extension_of(dti_path);
    if (has_suffix_ignoring_case(name, extension)) name.resize(name.size() - extension.size());
    return (name.empty() ? std::string("dti") : name) + "_corrected" + extension;
}

namespace {

// The series corrected a volume at a time: read, corrected and written before the next is read,
// so that a run holds a few volumes and the field maps whatever the number of volumes. Along i
// or j every slice is independent: it is converted, corrected and stored by one thread while
// it is in the cache; along k the lines cross the slices, and the volume is the part.
Status correct_streaming(const ImageInfo& info, const Image& series, const FieldPlan& plan,
                         const CorrectRequest& request, const std::string& output,
                         const std::vector<ExtraOutput>& extras, Reporter& reporter, Diagnostics* dumps) {
    const std::string read_failure =
        "ERROR: DTI file read error! \nData could not be loaded! Ending correction process...";
    auto reader = VolumeReader::open(info);
    if (!reader) return reader.error().with_context(read_failure);
    WriteOptions options;
    options.nifti_datatype = request.output_datatype;
    options.compression_level = request.compression_level;
    options.sync_to_disk = request.sync_outputs;
    auto writer = VolumeWriter::create(output, series, options);
    if (!writer) return writer.error().with_context("ERROR: could not write output file " + output + "!");
    std::vector<std::unique_ptr<VolumeWriter>> extra_writers;
    for (const ExtraOutput& extra : extras) {
        WriteOptions extra_options;
        extra_options.sync_to_disk = request.sync_outputs;
        auto made = VolumeWriter::create(extra.path, series, extra_options);
        if (!made) return made.error().with_context("ERROR: could not write output file " + extra.path + "!");
        extra_writers.push_back(std::move(*made));
    }
    const Grid& g = series.grid;
    // Parts of the volume in hand: slices along i or j, the whole volume along k.
    std::size_t parts = 1, part = g.voxels_per_volume();
    const std::size_t most_parts = static_cast<std::size_t>(std::max(g.nz(), 1));
    std::vector<std::size_t> bad_in(most_parts), bad_out(most_parts), first_out(most_parts);
    std::vector<double> per_tesla(extras.size());
    // Work buffers made once: buffers made afresh for every volume cost the system more than the work.
    std::vector<double> values(g.voxels_per_volume()), work(g.voxels_per_volume()),
        scaled(extras.empty() ? 0 : g.voxels_per_volume()), original(dumps ? g.voxels_per_volume() : 0);
    const std::vector<int> sizes{g.nx(), g.ny(), g.nz(), g.volumes()};
    const bool may_hold_non_finite = (*reader)->may_hold_non_finite();
    // Each part converted from the stored bytes before its correction, checked and stored after it.
    const auto load = [&](std::size_t at, std::size_t count, double* value, const double*) {
        (*reader)->convert(at, count, value);
        bad_in[at / part] = may_hold_non_finite ? count_non_finite(value, count, nullptr) : 0;
        if (dumps) std::copy(value, value + count, original.data() + at);
    };
    const auto store = [&](std::size_t at, std::size_t count, double* value, const double* f) {
        bad_out[at / part] = count_non_finite(value, count, &first_out[at / part]);
        (*writer)->store(at, count, value);
        for (std::size_t e = 0; e < extras.size(); ++e) {
            for (std::size_t i = 0; i < count; ++i) scaled[at + i] = per_tesla[e] * f[i];
            extra_writers[e]->store(at, count, scaled.data() + at);
        }
    };
    for (int v = 0; v < g.volumes(); ++v) {
        if (v > 0 && reporter.cancelled())
            return Error(format("Cancelled before volume %d of %d.", v + 1, g.volumes()));
        if (Status fetched = (*reader)->fetch_next(); !fetched) return fetched.error().with_context(read_failure);
        report_volume({g.nx(), g.ny(), g.nz()}, v, g.volumes(), reporter);
        const PhaseEncoding& pe = plan.volumes[static_cast<std::size_t>(v)].pe;
        parts = volume_parts(plan, v);
        part = g.voxels_per_volume() / parts;
        for (std::size_t e = 0; e < extras.size(); ++e) per_tesla[e] = extras[e].per_tesla(pe);
        correct_volume_in_parts(values.data(), work.data(), plan, v, request.modulation, load, store);
        // A volume that holds NaN of its own keeps it; NaN the correction brought in is refused.
        std::size_t in = 0, out = 0, where = 0;
        for (std::size_t p = 0; p < parts; ++p) {
            in += bad_in[p];
            if (bad_out[p] > 0 && out == 0) where = p * part + first_out[p];
            out += bad_out[p];
        }
        if (in == 0 && out > 0)
            return non_finite_error("The corrected series", out, g.voxels_per_volume() * v + where, g)
                .with_context("Ending correction process...");
        if (dumps) {
            // The seed's dumps, as the whole series gives them.
            dumps->doubles_volume("dti_orig.dat", original.data(), v, sizes);
            if (v == 0) {
                dumps->doubles("dB_base_in_dti_correction.dat", plan.b0->voxels.data(), {g.nx(), g.ny(), g.nz()});
                dumps->log(readout_log_line(pe));
            }
            dumps->doubles_volume("dti_corrected.dat", values.data(), v, sizes);
        }
        if (Status written = (*writer)->put_next(); !written)
            return written.error().with_context("ERROR: could not write output file " + output + "!");
        for (std::size_t e = 0; e < extras.size(); ++e)
            if (Status written = extra_writers[e]->put_next(); !written)
                return written.error().with_context("ERROR: could not write output file " + extras[e].path + "!");
    }
    reporter.progress("Writing " + output, 0, 0);
    if (Status committed = (*writer)->commit(); !committed)
        return committed.error().with_context("ERROR: could not write output file " + output + "!");
    for (std::size_t e = 0; e < extras.size(); ++e)
        if (Status committed = extra_writers[e]->commit(); !committed)
            return committed.error().with_context("ERROR: could not write output file " + extras[e].path + "!");
    return Status::success();
}

// The seed's routes hand the whole series and the B0 map to the dumps.
bool dumps_series(const CorrectionInputs& loaded) {
    return loaded.route == CorrectionInputs::Route::b0_only || loaded.route == CorrectionInputs::Route::table;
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
    const std::string header_failure = "ERROR: Unable to retrieve header information " + request.dti_path + "!";
    auto info = read_input_info(request.dti_path, header_failure, inputs);
    if (!info) return failed(info.error());
    result.dti_image_name = info->data_path;
    if (Status fits = check_correct_memory(request, info->grid); !fits) return failed(fits.error());
    // The series' grid and header; its voxels are read a volume at a time.
    Image series;
    series.grid = info->grid;
    series.source_format = info->format;
    series.source_header = info->header;

    reporter.progress("Reading " + request.b0_path, 0, 0);
    auto b0 = read_input_image(
        request.b0_path, "ERROR: Unable to retrieve header information from " + request.b0_path + "!",
        "ERROR: B0 map file read error! \nData could not be loaded! Ending correction process...", inputs);
    if (inputs.size() >= 4) result.b0_image_name = inputs[3];
    if (!b0) return failed(b0.error());

    // The acquisition (sidecar, phase encoding, readout time, gradients), the field map's units and grid.
    auto study = settle_study_inputs(request, request.dti_path, *info, *b0, inputs, reporter);
    if (!study) return failed(study.error());
    const Acquisition& acquisition = study->acquired.acquisition;
    result.encoding = acquisition.shared_pe();
    result.readout_origin = study->acquired.readout_origin;
    result.field_units = study->field_units;

    const Grid& g = series.grid;
    const std::size_t voxels = g.voxels_per_volume();
    if (b0->voxels.size() != voxels)
        return failed(Error(format("ERROR: B0 map %s holds %zu voxels; the DTI series %s needs %d x %d x %d = %zu! "
                                   "Ending correction process...",
                                   request.b0_path.c_str(), b0->voxels.size(), request.dti_path.c_str(), g.nx(), g.ny(),
                                   g.nz(), voxels)));

    // Non-finite field values would spread NaN through the corrected series.
    if (Status finite = check_finite_image(*b0, "B0 map " + request.b0_path); !finite)
        return failed(finite.error().with_context("Ending correction process..."));

    for (const std::string& input : inputs) context.diagnostics.protect_input(input);
    context.diagnostics.protect_input(request.calibration_path);

    // Physics options: the B0 map conditioned as asked.
    if (const Status conditioned = condition_b0(request, *b0, inputs, reporter); !conditioned)
        return failed(conditioned.error());

    if (Status axis = check_calibration_axis(request, acquisition); !axis) return failed(axis.error());
    if (Status plausible = check_plausible(request, *study, g, *b0); !plausible) return failed(plausible.error());
    auto loaded = load_correction_inputs(request, *study, g, inputs);
    if (!loaded) return failed(loaded.error());
    auto plan = plan_correction(request, *loaded, g, *b0, acquisition);
    if (!plan) return failed(plan.error());

    // The output's name and every check on it before the work: a run that cannot write its
    // output never spends its time.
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
            reporter.error(Error("ERROR: " + sidecar_out + " exists; nothing written.", ErrorCode::output_exists));
            return result;
        }
        outputs.push_back(sidecar_out);
    }
    if (output_replaces_input(outputs, inputs, reporter)) return result;
    // Physics options: the displacement outputs, checked against the inputs and the output first.
    const std::vector<ExtraOutput> extras = displacement_outputs(request);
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

    if (Status side = check_corrected_sidecar(request.dti_path, request, *study); !side) return failed(side.error());
    const Status corrected =
        correct_streaming(*info, series, *plan, request, *chosen, extras, reporter,
                          dumps_series(*loaded) && context.diagnostics.wants_arrays() ? &context.diagnostics : nullptr);
    // A cancelled run stops at the next volume and writes nothing.
    if (reporter.cancelled()) {
        reporter.info("Correction cancelled; nothing written.");
        result.status = CommandStatus::cancelled;
        return result;
    }
    // A series the correction did not finish is never saved as if it were corrected.
    if (!corrected) return failed(corrected.error());
    if (Status side = write_corrected_sidecar(*chosen, request.dti_path, request, *study); !side)
        return failed(side.error());
    result.written = outputs;
    for (const ExtraOutput& extra : extras) {
        const std::vector<std::string> files = image_files(extra.path);
        result.written.insert(result.written.end(), files.begin(), files.end());
    }
    context.dialogs.show_message("Correction finished!");
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

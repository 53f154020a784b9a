/*
 * Corrects a diffusion series for the displacement its field map predicts, working through it one
 * volume at a time. run_correct_command reads the headers, the field map and the acquisition, has
 * them turned into a FieldPlan, and settles the output names before the heavy work starts. A
 * single series then goes through correct_streaming and a reversed-polarity pair through
 * correct_pair_streaming; both open their outputs with open_writers and end in commit_writers. The
 * inputs list grows with the files read on the way, and the output names are checked against it,
 * so new reads belong before those checks. An optional SeriesQc is fed by either loop and supplies
 * the quality record.
 */
#include "commands/correct_command.h"

#include <array>
#include <filesystem>

#include "commands/correct_study.h"
#include "commands/correction_plan.h"
#include "commands/finite_check.h"
#include "commands/input_images.h"
#include "commands/output_names.h"
#include "commands/series_qc.h"
#include "commands/work_memory.h"
#include "core/constants.h"
#include "core/parallel.h"
#include "core/text.h"
#include "correct/correction.h"
#include "correct/field_conditioning.h"
#include "correct/pair_restoration.h"
#include "correct/volume_fields.h"
#include "formats/atomic_file.h"
#include "formats/image_io.h"
#include "formats/nifti.h"
#include "formats/qc_record.h"
#include "formats/sidecar.h"
#include "formats/volume_stream.h"

namespace fieldmend {
namespace {

// --- Physics options: field-map conditioning and the displacement outputs ---

// Despike, fill outside the mask, smooth: the B0 map as the request asks (nothing by default).
Status condition_b0(const CorrectRequest& request, Image& b0, std::vector<std::string>& inputs, Reporter& reporter) {
    FieldConditioning conditioning;
    conditioning.despike = request.despike;
    conditioning.smooth_mm = request.smooth_mm;
    // Declared at function level because conditioning.inside only points to it: the flags have to
    // stay alive until run_conditioning returns.
    std::vector<char> inside;
    if (!request.fieldmap_mask_path.empty()) {
        reporter.progress("Reading " + request.fieldmap_mask_path, 0, 0);
        auto mask =
            read_input_image(request.fieldmap_mask_path,
                             "ERROR: Unable to retrieve header information from " + request.fieldmap_mask_path + "!",
                             "ERROR: field-map mask " + request.fieldmap_mask_path + " could not be read!", inputs);
        if (!mask) return mask.error();
        // The flags are made for the B0 map's own grid, so a mask that does not fit it ends the
        // run here instead of selecting the wrong voxels.
        auto flags = mask_flags(*mask, b0.grid);
        if (!flags)
            return flags.error().with_context("ERROR: field-map mask " + request.fieldmap_mask_path +
                                              " does not fit the B0 map!");
        inside = std::move(*flags);
        conditioning.inside = &inside;
    }
    // With nothing asked for, the map is left untouched and no message appears. A smoothing width
    // of zero or less counts as not asked for.
    if (!conditioning.despike && conditioning.smooth_mm <= 0 && !conditioning.inside) return Status::success();
    // The message is put together from the steps in use: despiking with a 3 mm width reads
    // "Conditioning the B0 map: despiked, smoothed by 3 mm".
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

// An empty path means the output is not wanted. The order of this list matters later: the writers
// and the per-tesla factors are matched to it by index.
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

// The folder is dropped and the extension is replaced whatever its case: with the extension
// .nii.gz, "data/scan.nii.gz" becomes "scan", then "scan_corrected.nii.gz". If nothing is left
// before the extension, "dti" stands in for the name.
std::string proposed_corrected_name(const std::string& dti_path) {
    std::string name = std::filesystem::path(dti_path).filename().string();
    const std::string extension = image_extension_of(dti_path);
    if (has_suffix_ignoring_case(name, extension)) name.resize(name.size() - extension.size());
    return (name.empty() ? std::string("dti") : name) + "_corrected" + extension;
}

namespace {

// The corrected series' writer and the displacement outputs' writers, made before the first
// volume is read, and committed together once the last is written.
struct SeriesWriters {
    std::unique_ptr<VolumeWriter> series;
    // One writer for each ExtraOutput, in the same order; entry e here belongs to entry e of that
    // list.
    std::vector<std::unique_ptr<VolumeWriter>> extras;
};

Result<SeriesWriters> open_writers(const Image& series, const CorrectRequest& request, const std::string& output,
                                   const std::vector<ExtraOutput>& extras, const std::string& sidecar_path,
                                   const std::string& sidecar_text) {
    // Checked before any writer is made. The pair option only makes sense for a name that resolves
    // to the analyze format, so a single-file name is refused rather than having the option
    // ignored.
    if (request.nifti_pair_output && output_format(output, correct_output_extension(request)) != ImageFormat::analyze)
        return Error("ERROR: output " + output +
                     " cannot be a NIfTI pair: a pair is named .hdr or .img. Nothing written.");
    WriteOptions options;
    options.nifti_pair = request.nifti_pair_output;
    options.nifti_datatype = request.output_datatype;
    options.compression_level = request.compression_level;
    options.sync_to_disk = request.sync_outputs;
    options.sidecar_path = sidecar_path;
    options.sidecar_text = sidecar_text;
    options.format = output_format(output, correct_output_extension(request));
    auto writer = VolumeWriter::create(output, series, options);
    if (!writer) return writer.error().with_context("ERROR: could not write output file " + output + "!");
    SeriesWriters out;
    out.series = std::move(*writer);
    // The extras take over only the disk sync, the pair option and a format from their own name.
    // The datatype, the compression level and the sidecar are set for the corrected series alone.
    // Their grid comes from the same series image.
    for (const ExtraOutput& extra : extras) {
        WriteOptions extra_options;
        extra_options.sync_to_disk = request.sync_outputs;
        extra_options.nifti_pair = request.nifti_pair_output;
        extra_options.format = output_format(extra.path, correct_output_extension(request));
        auto made = VolumeWriter::create(extra.path, series, extra_options);
        if (!made) return made.error().with_context("ERROR: could not write output file " + extra.path + "!");
        out.extras.push_back(std::move(*made));
    }
    return out;
}

// Called only after every volume has gone through. The series is committed first and the extras
// follow in list order; the first failure returns at once, so the outputs after it are not
// committed.
Status commit_writers(SeriesWriters& writers, const std::string& output, const std::vector<ExtraOutput>& extras,
                      Reporter& reporter) {
    reporter.progress("Writing " + output, 0, 0);
    if (Status committed = writers.series->commit(); !committed)
        return committed.error().with_context("ERROR: could not write output file " + output + "!");
    for (std::size_t e = 0; e < extras.size(); ++e)
        if (Status committed = writers.extras[e]->commit(); !committed)
            return committed.error().with_context("ERROR: could not write output file " + extras[e].path + "!");
    return Status::success();
}

// The series corrected a volume at a time: read, corrected and written before the next is read,
// so that a run holds a few volumes and the field maps whatever the number of volumes. Along i
// or j every slice is independent: it is converted, corrected and stored by one thread while
// it is in the cache; along k the lines cross the slices, and the volume is the part.
Status correct_streaming(const ImageInfo& info, const Image& series, const FieldPlan& plan,
                         const CorrectRequest& request, const std::string& output,
                         const std::vector<ExtraOutput>& extras, const std::string& sidecar_path,
                         const std::string& sidecar_text, Reporter& reporter, Diagnostics* dumps, SeriesQc* qc) {
    const std::string read_failure =
        "ERROR: DTI file read error! \nData could not be loaded! Ending correction process...";
    auto reader = VolumeReader::open(info);
    if (!reader) return reader.error().with_context(read_failure);
    // The reader is opened before the writers, so a series that cannot be opened ends the run
    // before an output is begun.
    auto writers = open_writers(series, request, output, extras, sidecar_path, sidecar_text);
    if (!writers) return writers.error();
    VolumeWriter& writer = *writers->series;
    std::vector<std::unique_ptr<VolumeWriter>>& extra_writers = writers->extras;
    const Grid& g = series.grid;
    // Parts of the volume in hand: slices along i or j, the whole volume along k.
    std::size_t parts = 1, part = g.voxels_per_volume();
    // The largest number of parts a volume can be split into is one for each slice. The lower
    // limit of 1 keeps a slot for the case where the whole volume is the single part.
    const std::size_t most_parts = static_cast<std::size_t>(std::max(g.nz(), 1));
    // Each part has its own slot in these arrays, so the threads can record their counts without a
    // lock. The slots are added up only after all parts of the volume are done.
    std::vector<std::size_t> bad_in(most_parts), bad_out(most_parts), first_out(most_parts);
    std::vector<double> per_tesla(extras.size());
    // Work buffers made once: buffers made afresh for every volume cost the system more than the work.
    std::vector<double> values, work, scaled, original;
    resize_on_threads(values, g.voxels_per_volume());
    resize_on_threads(work, plan_work_size(plan));
    // This buffer is needed only for displacement outputs and stays empty without them.
    resize_on_threads(scaled, extras.empty() ? 0 : g.voxels_per_volume());
    // The volume as it was before the correction is kept only for the dumps or the quality record,
    // because values is corrected in place. Without either, the buffer stays empty and nothing is
    // copied.
    resize_on_threads(original, dumps || qc ? g.voxels_per_volume() : 0);
    const std::vector<int> sizes{g.nx(), g.ny(), g.nz(), g.volumes()};
    // When the reader rules out non-finite values, the count over the input is skipped and taken
    // as zero, which saves a pass over the data.
    const bool may_hold_non_finite = (*reader)->may_hold_non_finite();
    // Each part converted from the stored bytes before its correction, checked and stored after it.
    const auto load = [&](std::size_t at, std::size_t count, double* value, const double*) {
        (*reader)->convert(at, count, value);
        // The offset divided by the part size gives the part's number: with 64 x 64 slices a part
        // is 4096 voxels, and offset 12288 is part 3. This relies on equal parts, and on part,
        // captured by reference, being set for the volume before the correction starts.
        bad_in[at / part] = may_hold_non_finite ? count_non_finite(value, count, nullptr) : 0;
        // The copy has to be made here, after the conversion and before the correction overwrites
        // these values.
        if (dumps || qc) std::copy(value, value + count, original.data() + at);
    };
    const auto store = [&](std::size_t at, std::size_t count, double* value, const double* f) {
        // The position recorded in first_out counts from the start of the part, not of the volume;
        // the loop over the parts below adds the part's offset.
        bad_out[at / part] = count_non_finite(value, count, &first_out[at / part]);
        writer.store(at, count, value);
        for (std::size_t e = 0; e < extras.size(); ++e) {
            // Each part writes only its own stretch of scaled, from at to at + count, so parts
            // running on different threads never touch the same element.
            for (std::size_t i = 0; i < count; ++i) scaled[at + i] = per_tesla[e] * f[i];
            extra_writers[e]->store(at, count, scaled.data() + at);
        }
    };
    // The order within a volume is fixed: fetch the stored bytes, correct part by part through
    // load and store, ask whether the conversion succeeded, check for new NaN, feed the record and
    // the dumps, and only then move the writers on.
    for (int v = 0; v < g.volumes(); ++v) {
        // The question is first asked before the second volume. Returning here skips
        // commit_writers, and run_correct_command asks cancelled() before it looks at the error,
        // so the user reads of a cancellation and not of a failure.
        if (v > 0 && reporter.cancelled())
            return Error(format("Cancelled before volume %d of %d.", v + 1, g.volumes()));
        if (Status fetched = (*reader)->fetch_next(); !fetched) return fetched.error().with_context(read_failure);
        report_volume({g.nx(), g.ny(), g.nz()}, v, g.volumes(), reporter);
        const PhaseEncoding& pe = plan.volumes[static_cast<std::size_t>(v)].pe;
        // Worked out afresh for each volume, since the phase-encode axis can change within a
        // series. For 128 x 128 x 60 voxels, 60 parts hold 16384 voxels each, while a single part
        // holds all 983040.
        parts = volume_parts(plan, v);
        part = g.voxels_per_volume() / parts;
        // The shift factor depends on the volume's own phase encoding, so it has to be set before
        // store uses it; the factor for the field in Hz is the same for every volume.
        for (std::size_t e = 0; e < extras.size(); ++e) per_tesla[e] = extras[e].per_tesla(pe);
        correct_volume_in_parts(values.data(), work.data(), plan, v, request.modulation, load, store,
                                request.jacobian_max);
        // load returns nothing, so a conversion that failed inside a part cannot stop the work
        // there. The reader is asked once all parts are done, before the values are judged or the
        // volume is closed.
        if (Status read = (*reader)->converted(); !read) return read.error().with_context(read_failure);
        // A volume that holds NaN of its own keeps it; NaN the correction brought in is refused.
        std::size_t in = 0, out = 0, where = 0;
        for (std::size_t p = 0; p < parts; ++p) {
            in += bad_in[p];
            // Only the first part with bad values sets the position, because out is still zero at
            // that point. With counts of 0, 2 and 5, where becomes part + first_out[1] and out
            // ends at 7.
            if (bad_out[p] > 0 && out == 0) where = p * part + first_out[p];
            out += bad_out[p];
        }
        // The position handed on counts through the whole series: with 983040 voxels a volume,
        // voxel 5 of volume 2 is 1966085. One bad value anywhere in the input volume is enough to
        // let the corrected volume pass.
        if (in == 0 && out > 0)
            return non_finite_error("The corrected series", out, g.voxels_per_volume() * v + where, g)
                .with_context("Ending correction process...");
        if (qc) qc->add_volume(v, original.data(), values.data());
        if (dumps) {
            // The original dumps, as the whole series gives them.
            dumps->doubles_volume("dti_orig.dat", original.data(), v, sizes);
            // The B0 map and the readout line are dumped once, with the first volume; the line
            // therefore shows the phase encoding of volume 0.
            if (v == 0) {
                dumps->doubles("dB_base_in_dti_correction.dat", plan.b0->voxels.data(), {g.nx(), g.ny(), g.nz()});
                dumps->log(readout_log_line(pe));
            }
            dumps->doubles_volume("dti_corrected.dat", values.data(), v, sizes);
        }
        // store has handed over the volume in parts; put_next closes it as a whole. The extras are
        // moved on directly afterwards so that all the outputs stay at the same volume.
        if (Status written = writer.put_next(); !written)
            return written.error().with_context("ERROR: could not write output file " + output + "!");
        for (std::size_t e = 0; e < extras.size(); ++e)
            if (Status written = extra_writers[e]->put_next(); !written)
                return written.error().with_context("ERROR: could not write output file " + extras[e].path + "!");
    }
    return commit_writers(*writers, output, extras, reporter);
}

// --- A reversed-polarity pair: read together volume by volume, restored into one series ---

struct ReversePair {
    ImageInfo info;
    FieldPlan plan;  // the series' fields, the reverse series' phase encoding
};

const char* axis_name(int axis) { return axis == 0 ? "i" : axis == 1 ? "j" : "k"; }

// The reverse series' header and acquisition, refused unless it pairs with the series volume
// for volume: the same grid, the same number of volumes, each on the same axis with the
// opposite polarity.
Result<ReversePair> read_reverse_pair(const CorrectRequest& request, const ImageInfo& series,
                                      const StudySettings& study, const FieldPlan& plan,
                                      std::vector<std::string>& inputs, Reporter& reporter) {
    const std::string& path = request.reverse_path;
    reporter.progress("Reading " + path, 0, 0);
    auto info = read_input_info(path, "ERROR: Unable to retrieve header information " + path + "!", inputs);
    if (!info) return info.error();
    const Grid &g = series.grid, &r = info->grid;
    // The voxel loops use one index for both series, so their volumes must have the same shape.
    if (!r.same_volume_shape(g))
        return Error(format("ERROR: the reversed series %s is %d x %d x %d and the series %s %d x %d x %d: a "
                            "reversed pair must share its grid. Nothing corrected.",
                            path.c_str(), r.nx(), r.ny(), r.nz(), request.dti_path.c_str(), g.nx(), g.ny(), g.nz()));
    if (r.volumes() != g.volumes())
        return Error(format("ERROR: the reversed series %s has %d volumes and the series %s %d: volume k of each "
                            "must be the same acquisition. Nothing corrected.",
                            path.c_str(), r.volumes(), request.dti_path.c_str(), g.volumes()));
    // The positions in space are compared only when both files give a transform. If either has
    // none, the pair is accepted on its size alone.
    const bool placed = r.transform_source != TransformSource::none && g.transform_source != TransformSource::none;
    if (placed && !same_affine(r.voxel_to_world, g.voxel_to_world))
        return Error("ERROR: the reversed series " + path + " and the series " + request.dti_path +
                     " lie on different grids (their voxel-to-world transforms differ): a reversed pair must share "
                     "its grid. Nothing corrected.");

    // Its own sidecar and direction, the series' readout-time options.
    AcquisitionSources sources = acquisition_sources(request, path, r);
    // The sources start out filled from the request, which names files that describe the first
    // series. They are cleared so that its sidecar, gradients, scheme and direction are not taken
    // for those of the reversed series.
    sources.json_path.clear();
    sources.bvec_path.clear();
    sources.bval_path.clear();
    sources.scheme_path.clear();
    sources.scheme_rows_needed = 0;
    sources.pe_direction.reset();
    // A direction given for the reversed series is used; without one the field stays unset and
    // read_acquisition has to find the direction from the remaining sources.
    if (!request.reverse_pe_direction.empty()) sources.pe_direction = request.reverse_pe_direction;
    auto acquired = read_acquisition(sources, r, info->format, reporter);
    if (!acquired) return acquired.error().with_context("ERROR: the reversed series " + path + " cannot be paired.");
    // The files read for this acquisition join the inputs, so the later check keeps the outputs
    // from replacing them as well.
    inputs.insert(inputs.end(), acquired->files.begin(), acquired->files.end());
    const Acquisition& reverse = acquired->acquisition;
    // The loop below uses one index for both lists, so their lengths must agree first.
    if (reverse.volumes.size() != plan.volumes.size())
        return Error(format("ERROR: the acquisition of the reversed series %s describes %zu volumes; it has %zu!",
                            path.c_str(), reverse.volumes.size(), plan.volumes.size()));
    ReversePair pair{std::move(*info), plan};
    for (std::size_t v = 0; v < plan.volumes.size(); ++v) {
        // Checked for each volume, since a series may mix encodings. Volumes along j and j- make a
        // pair; j with i fails on the axis, and j with j fails on the sign.
        const PhaseEncoding &a = plan.volumes[v].pe, &b = reverse.volumes[v].pe;
        if (a.axis != b.axis)
            return Error(format("ERROR: volume %zu of the series %s is phase-encoded along %s and of the reversed "
                                "series %s along %s: a reversed pair shares its axis. Nothing corrected.",
                                v, request.dti_path.c_str(), axis_name(a.axis), path.c_str(), axis_name(b.axis)));
        if (a.sign == b.sign)
            return Error(format("ERROR: volume %zu of the series %s and of the reversed series %s are both "
                                "phase-encoded %s: the same polarity twice holds nothing a single series does not. "
                                "Likely cause: the reversed series' sidecar or direction. Nothing corrected.",
                                v, request.dti_path.c_str(), path.c_str(), phase_encoding_name(a).c_str()));
        // Only the phase encoding is exchanged; the field of the volume stays that of the first
        // series. The same field then displaces the two images in opposite directions, which is
        // what the restoration works from.
        pair.plan.volumes[v].pe = b;
    }
    if (Status axis = check_calibration_axis(request, reverse); !axis) return axis.error();
    // Taken before acquired is moved into the settings below, because reverse refers into that
    // object and must not be read afterwards.
    const std::optional<PhaseEncoding> shared = reverse.shared_pe();
    // A copy, so that the reversed acquisition can be put in place for the plausibility check
    // while the settings of the first series stay as they are.
    StudySettings reversed = study;
    reversed.acquired = std::move(*acquired);
    if (Status plausible = check_plausible(request, reversed, r, pair.plan); !plausible) return plausible.error();
    reporter.info("Reversed series " + path + ": " +
                  (shared ? format("phase encoding %s, readout time %g s", phase_encoding_name(*shared).c_str(),
                                   shared->readout_time_s)
                          : std::string("phase encoding per volume")) +
                  (request.combine == CorrectRequest::Combine::lsr
                       ? format("; restored with %s by least squares (Tikhonov weight %g).", request.dti_path.c_str(),
                                request.pair_lambda)
                       : "; the two Jacobian-modulated corrections averaged."));
    return pair;
}

// The pair read a volume of each at a time and restored into one series on the series' grid.
Status correct_pair_streaming(const ImageInfo& info, const ReversePair& pair, const Image& series,
                              const FieldPlan& plan, const CorrectRequest& request, const std::string& output,
                              const std::vector<ExtraOutput>& extras, const std::string& sidecar_path,
                              const std::string& sidecar_text, Reporter& reporter, SeriesQc* qc) {
    const std::string read_failure =
        "ERROR: DTI file read error! \nData could not be loaded! Ending correction process...";
    auto reader = VolumeReader::open(info);
    if (!reader) return reader.error().with_context(read_failure);
    auto reverse_reader = VolumeReader::open(pair.info);
    if (!reverse_reader)
        return reverse_reader.error().with_context("ERROR: the reversed series " + request.reverse_path +
                                                   " could not be read! Ending correction process...");
    auto writers = open_writers(series, request, output, extras, sidecar_path, sidecar_text);
    if (!writers) return writers.error();
    VolumeWriter& writer = *writers->series;
    std::vector<std::unique_ptr<VolumeWriter>>& extra_writers = writers->extras;
    const Grid& g = series.grid;
    const std::size_t voxels = g.voxels_per_volume();
    const std::array<int, 3> shape{g.nx(), g.ny(), g.nz()};
    // In the averaging case first and second are corrected in place, so they no longer hold the
    // volumes as read once that branch has run. The result is gathered in restored, which both
    // ways of combining fill.
    std::vector<double> first(voxels), second(voxels), restored(voxels), field_work(voxels), work(voxels),
        scaled(extras.empty() ? 0 : voxels);
    // The record's copies: the pair as read, and each polarity corrected alone.
    std::vector<double> first_read(qc ? voxels : 0), second_read(qc ? voxels : 0), first_alone(qc ? voxels : 0),
        second_alone(qc ? voxels : 0);
    for (int v = 0; v < g.volumes(); ++v) {
        if (v > 0 && reporter.cancelled())
            return Error(format("Cancelled before volume %d of %d.", v + 1, g.volumes()));
        // Both readers move on by one volume in each round, which keeps volume v of one series
        // next to volume v of the other.
        if (Status read = (*reader)->read_next(first.data()); !read) return read.error().with_context(read_failure);
        if (Status read = (*reverse_reader)->read_next(second.data()); !read)
            return read.error().with_context("ERROR: the reversed series " + request.reverse_path +
                                             " could not be read! Ending correction process...");
        report_volume(shape, v, g.volumes(), reporter);
        // Counted before the corrections overwrite first and second. A NaN in either series is
        // enough for the restored volume to be allowed to hold one.
        const std::size_t bad_in =
            count_non_finite(first.data(), voxels, nullptr) + count_non_finite(second.data(), voxels, nullptr);
        const PhaseEncoding& pe = plan.volumes[static_cast<std::size_t>(v)].pe;
        const PhaseEncoding& reverse_pe = pair.plan.volumes[static_cast<std::size_t>(v)].pe;
        // The field of the volume is used by the restoration and again by the displacement outputs
        // at the end of the round, so field_work must not be reused in between.
        const double* field = volume_field(plan, v, field_work.data());
        // The record needs the volumes as they were read, and these copies have to be taken before
        // the averaging branch changes the buffers.
        if (qc) {
            first_read = first;
            second_read = second;
        }
        // Least squares uses both volumes in one restoration, with the weight pair_lambda. The
        // other way corrects each polarity by itself and then takes the mean.
        if (request.combine == CorrectRequest::Combine::lsr) {
            restore_pair_volume(restored.data(), first.data(), second.data(), field, pe, reverse_pe, shape,
                                request.pair_lambda);
        } else {
            // The two empty functions mean that there is nothing to convert or store for each
            // part: the values already lie in the buffer and the result stays there. The
            // modulation is fixed to the Jacobian here, whatever request.modulation says.
            correct_volume_in_parts(first.data(), work.data(), plan, v, Modulation::jacobian, {}, {},
                                    request.jacobian_max);
            correct_volume_in_parts(second.data(), work.data(), pair.plan, v, Modulation::jacobian, {}, {},
                                    request.jacobian_max);
            // Both polarities count equally: corrected values of 90 and 110 give 100.
            for (std::size_t i = 0; i < voxels; ++i) restored[i] = 0.5 * (first[i] + second[i]);
        }
        // The record compares the two polarities corrected separately. After averaging these are
        // already at hand; after least squares they have to be computed from the volumes as read,
        // and this extra work is done only for the volumes the record wants.
        if (qc && qc->wants_pair_volume(v)) {
            if (request.combine == CorrectRequest::Combine::jacobian_average) {
                first_alone = first;
                second_alone = second;
            } else {
                first_alone = first_read;
                second_alone = second_read;
                correct_volume_in_parts(first_alone.data(), work.data(), plan, v, Modulation::jacobian, {}, {},
                                        request.jacobian_max);
                correct_volume_in_parts(second_alone.data(), work.data(), pair.plan, v, Modulation::jacobian, {}, {},
                                        request.jacobian_max);
            }
            qc->add_pair_volume(v, second_read.data(), first_alone.data(), second_alone.data());
        }
        std::size_t where = 0;
        // The whole volume is checked at once, so where is already the position within the volume
        // and needs no part offset.
        const std::size_t bad_out = count_non_finite(restored.data(), voxels, &where);
        if (bad_in == 0 && bad_out > 0)
            return non_finite_error("The corrected series", bad_out, voxels * static_cast<std::size_t>(v) + where, g)
                .with_context("Ending correction process...");
        // For the record the input is the volume of the first series alone, set against the
        // restored one.
        if (qc) qc->add_volume(v, first_read.data(), restored.data());
        if (Status written = writer.write_next(restored.data()); !written)
            return written.error().with_context("ERROR: could not write output file " + output + "!");
        for (std::size_t e = 0; e < extras.size(); ++e) {
            // The factor comes from the first series' phase encoding, so a shift output has the
            // sign that applies to that series and not to the reversed one.
            const double per_tesla = extras[e].per_tesla(pe);
            for (std::size_t i = 0; i < voxels; ++i) scaled[i] = per_tesla * field[i];
            if (Status written = extra_writers[e]->write_next(scaled.data()); !written)
                return written.error().with_context("ERROR: could not write output file " + extras[e].path + "!");
        }
    }
    return commit_writers(*writers, output, extras, reporter);
}

// --- end of the pair ---

// The original routes hand the whole series and the B0 map to the dumps.
bool dumps_series(const CorrectionInputs& loaded) {
    // Runs planned by another route get no array dumps, even when the diagnostics ask for them.
    return loaded.route == CorrectionInputs::Route::b0_only || loaded.route == CorrectionInputs::Route::table;
}

// The volumes of the mean b=0 image: b at or below the threshold with FSL gradients, else volume 0.
std::vector<char> b0_volumes(const Acquisition& acquisition, double threshold) {
    // One flag a volume. With a threshold of 50 and b values of 0, 1000 and 5 the flags are 1, 0,
    // 1. If FSL gradients hold no value that low, all flags stay 0; volume 0 is the choice only
    // for other gradient sources.
    std::vector<char> b0(acquisition.volumes.size(), 0);
    for (std::size_t v = 0; v < b0.size(); ++v)
        b0[v] = acquisition.gradient_source == GradientSource::fsl
                    ? acquisition.volumes[v].gradient.b_value <= threshold
                    : v == 0;
    return b0;
}

// The reference of the quality record, its first volume on the series' grid.
Result<std::vector<double>> read_qc_reference(const CorrectRequest& request, const ImageInfo& series,
                                              std::vector<std::string>& inputs) {
    const std::string& path = request.qc_reference_path;
    auto image = read_input_image(path, "ERROR: Unable to retrieve header information from " + path + "!",
                                  "ERROR: QC reference " + path + " could not be read!", inputs);
    if (!image) return image.error();
    const std::size_t voxels = image->grid.voxels_per_volume();
    // The volumes lie one after the other, so cutting the array to one volume's length keeps the
    // first. The volume count in the grid must be set to 1 along with it, or the size and the data
    // would disagree.
    image->voxels.resize(voxels);
    image->grid.size[3] = 1;
    auto placed = bring_onto_series_grid(*image, series.format, series.grid, request.dti_path, path);
    if (!placed) return placed.error();
    // Checked after the move onto the series' grid, since that is the form in which the reference
    // is compared voxel by voxel.
    if (image->voxels.size() != series.grid.voxels_per_volume())
        return Error(format("ERROR: QC reference %s holds %zu voxels a volume; the DTI series %s needs %zu!",
                            path.c_str(), image->voxels.size(), request.dti_path.c_str(),
                            series.grid.voxels_per_volume()));
    return std::move(image->voxels);
}

// What the record says of the run besides its figures: the assumptions, the guard, the provenance.
void describe_run(QcRecord& record, const CorrectRequest& request, const StudySettings& study, const Grid& g,
                  const FieldPlan& plan, const std::vector<std::string>& inputs, const std::string& output) {
    record.series_path = request.dti_path;
    record.output_path = output;
    const Acquisition& acquisition = study.acquired.acquisition;
    const std::optional<PhaseEncoding> shared = acquisition.shared_pe();
    // A direction is named only when all volumes share one phase encoding; otherwise the record
    // says "mixed".
    record.pe_direction = shared ? phase_encoding_name(*shared) : "mixed";
    record.pe_direction_source = study.acquired.pe_direction_source;
    // This is the readout time of the first volume, also when the volumes differ, and 0 for an
    // acquisition without volumes.
    record.readout_time_s = acquisition.volumes.empty() ? 0.0 : acquisition.volumes.front().pe.readout_time_s;
    record.readout_time_source = study.acquired.readout_time_source;
    record.field_units = study.field_units;
    record.field_units_source = study.field_units_source;
    // The record's entries carry their own volume index, which need not match their place in the
    // list. An index beyond the acquisition leaves the b value as it was.
    for (QcVolume& v : record.volumes)
        if (static_cast<std::size_t>(v.index) < acquisition.volumes.size())
            v.b_value = acquisition.volumes[static_cast<std::size_t>(v.index)].gradient.b_value;
    // The guard's own rule, asked even when the run was told to pass it.
    FieldRequest guarded = request;
    // Set on a copy, so the request itself still says whether the guard was on; the settings
    // further down record that choice.
    guarded.plausibility_guard = true;
    const Status plausible = check_plausible(guarded, study, g, plan);
    // A failed guard does not end the run here. It becomes a flagged check carrying the guard's
    // own message, and run_correct_command turns flagged checks into warnings.
    record.checks.push_back({"plausibility", !plausible,
                             plausible ? std::string("The largest displacement is within a quarter of the "
                                                     "phase-encode size.")
                                       : plausible.error().message});
    record.version = request.version;
    record.command_line = request.command_line;
    record.inputs.push_back({"series", request.dti_path, {}});
    record.inputs.push_back({"field map", request.b0_path, {}});
    // A calibration path that was given but not used for this run is left out of the inputs.
    if (!request.calibration_path.empty() && request.use_calibration)
        record.inputs.push_back({"calibration", request.calibration_path, {}});
    if (!request.reverse_path.empty()) record.inputs.push_back({"reversed series", request.reverse_path, {}});
    if (!request.qc_reference_path.empty()) record.inputs.push_back({"reference", request.qc_reference_path, {}});
    // The files named above keep their role. Any other file the run read is added once as "read",
    // with paths compared as text, so a path that is already listed is not repeated.
    for (const std::string& path : inputs) {
        bool listed = false;
        for (const QcInput& in : record.inputs) listed = listed || in.path == path;
        if (!listed) record.inputs.push_back({"read", path, {}});
    }
    record.settings = {
        {"modulation", request.modulation == Modulation::jacobian ? "jacobian" : "none"},
        {"b0_threshold_s_per_mm2", format("%g", request.b0_threshold)},
        {"plausibility_check", request.plausibility_guard ? "on" : "off"},
        {"calibration", request.use_calibration ? request.calibration_path : std::string()},
        {"gradient_amplitude_g_per_cm", format("%g", request.gradient_amplitude)},
        {"despike", request.despike ? "on" : "off"},
        {"fieldmap_mask", request.fieldmap_mask_path},
        {"smooth_mm", format("%g", request.smooth_mm)},
    };
    // These two settings appear only for a pair. The weight is recorded for the average too,
    // although only least squares uses it.
    if (!request.reverse_path.empty()) {
        record.settings.emplace_back("combine",
                                     request.combine == CorrectRequest::Combine::lsr ? "lsr" : "jacobian-average");
        record.settings.emplace_back("pair_lambda", format("%g", request.pair_lambda));
    }
}

}  // namespace

// The steps go from cheap to costly: headers, field map, plan, reversed series, names and
// questions, and only then the correction. Each failure goes through the reporter and returns
// early, with the result holding whatever was learned up to that point.
CorrectResult run_correct_command(const CorrectRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    CorrectResult result;
    // Meant for use as "return failed(...)": it reports the error, sets the status and hands back
    // the result as filled so far.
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
    // The header is enough for this estimate, so a run that would not fit ends before any voxels
    // are loaded.
    if (Status fits = check_correct_memory(request, info->grid); !fits) return failed(fits.error());
    // The series' grid and header; its voxels are read a volume at a time.
    Image series;
    // This image never receives voxels. It serves as the pattern for the writers, which take the
    // grid, the source format and the header from it.
    series.grid = info->grid;
    series.source_format = info->format;
    series.source_header = info->header;

    reporter.progress("Reading " + request.b0_path, 0, 0);
    auto b0 = read_input_image(
        request.b0_path, "ERROR: Unable to retrieve header information from " + request.b0_path + "!",
        "ERROR: B0 map file read error! \nData could not be loaded! Ending correction process...", inputs);
    // Set ahead of the failure check, so the result can name the file even when the B0 map could
    // not be read.
    if (inputs.size() >= 4) result.b0_image_name = inputs[3];
    if (!b0) return failed(b0.error());

    // The acquisition (sidecar, phase encoding, readout time, gradients), the field map's units and grid.
    auto study = settle_study_inputs(request, request.dti_path, *info, *b0, inputs, reporter);
    if (!study) return failed(study.error());
    series.acquisition = study->acquired.acquisition;
    result.encoding = series.acquisition.shared_pe();
    result.readout_origin = study->acquired.readout_origin;
    result.field_units = study->field_units;

    const Grid& g = series.grid;
    const std::size_t voxels = g.voxels_per_volume();
    // The map is used with the voxel index of the series, so a different count would pair field
    // values with the wrong voxels or run past the end.
    if (b0->voxels.size() != voxels)
        return failed(Error(format("ERROR: B0 map %s holds %zu voxels; the DTI series %s needs %d x %d x %d = %zu! "
                                   "Ending correction process...",
                                   request.b0_path.c_str(), b0->voxels.size(), request.dti_path.c_str(), g.nx(), g.ny(),
                                   g.nz(), voxels)));

    // Non-finite field values would spread NaN through the corrected series.
    if (Status finite = check_finite_image(*b0, "B0 map " + request.b0_path); !finite)
        return failed(finite.error().with_context("Ending correction process..."));

    // The diagnostics learn of the inputs before the correction writes any dumps, so that a dump
    // cannot take the place of a file the run depends on.
    for (const std::string& input : inputs) context.diagnostics.protect_input(input);
    context.diagnostics.protect_input(request.calibration_path);

    // Physics options: the B0 map conditioned as asked.
    if (const Status conditioned = condition_b0(request, *b0, inputs, reporter); !conditioned)
        return failed(conditioned.error());

    auto planned = plan_study_correction(request, *study, g, *b0, inputs, reporter);
    if (!planned) return failed(planned.error());
    // A reference into planned, which must therefore stay alive until the record has been
    // described. planned->loaded is used again when the dumps are chosen.
    const FieldPlan& plan = planned->plan;
    // A reversed-polarity pair: the other series, checked against this one before any work.
    std::optional<ReversePair> pair;
    if (!request.reverse_path.empty()) {
        auto read = read_reverse_pair(request, *info, *study, plan, inputs, reporter);
        if (!read) return failed(read.error());
        pair = std::move(*read);
        // Run once more because reading the reversed series has lengthened the list; the earlier
        // names are simply handed over again.
        for (const std::string& input : inputs) context.diagnostics.protect_input(input);
    }
    std::vector<double> qc_reference;
    // The reference is read only when a record will be written. It comes before the output checks,
    // so its files are among the inputs these checks protect.
    if ((!request.qc_path.empty() || request.qc_beside_output) && !request.qc_reference_path.empty()) {
        auto reference = read_qc_reference(request, *info, inputs);
        if (!reference) return failed(reference.error());
        qc_reference = std::move(*reference);
    }

    // The output's name and every check on it before the work: a run that cannot write its
    // output never spends its time.
    const auto chosen = ask_output_name(context.dialogs, reporter, correct_save_request(), study->output_extension);
    // No name means that the user closed the question. That counts as cancelled, not failed, and
    // no error is reported.
    if (!chosen) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    std::vector<std::string> outputs = output_files(*chosen, study->output_extension);
    // The output's sidecar, when the series had one.
    const std::string sidecar_out = output_sidecar_name(*chosen, *study);
    // The sidecar's name follows from the output's, so the user has not yet been asked about it
    // and replacing an existing one needs its own consent. Once accepted, it joins outputs and is
    // covered by the checks below.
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
    // Collects the names already given away in this run. It grows with each displacement output,
    // so the second is also compared with the first, and the quality record with all of them.
    std::vector<std::string> taken = outputs;
    for (const ExtraOutput& extra : extras) {
        const std::vector<std::string> files = output_files(extra.path, study->output_extension);
        if (output_replaces_input(files, inputs, reporter)) return result;
        // Comparing the names as text catches two equal names before either file exists; same_file
        // is there for different spellings that lead to one file.
        for (const std::string& f : files)
            for (const std::string& t : taken)
                if (f == t || same_file(f, t))
                    return failed(Error("ERROR: " + f + " is named for two outputs of this run! Nothing written."));
        taken.insert(taken.end(), files.begin(), files.end());
    }

    // A path given outright comes before the one derived from the output. With a stem of "out" the
    // derived name is "out_qc.json"; an empty string means that no record is kept.
    const std::string qc_path = !request.qc_path.empty()   ? request.qc_path
                                : request.qc_beside_output ? image_stem(*chosen) + "_qc.json"
                                                           : std::string();
    if (!qc_path.empty()) {
        const std::vector<std::string> files{qc_path};
        if (output_replaces_input(files, inputs, reporter)) return result;
        for (const std::string& t : taken)
            if (qc_path == t || same_file(qc_path, t))
                return failed(Error("ERROR: " + qc_path + " is named for two outputs of this run! Nothing written."));
        // A record named after the output goes with it: the output's own question settled it.
        std::error_code ec;
        if (!request.qc_path.empty() && std::filesystem::exists(qc_path, ec) &&
            !context.dialogs.confirm_replace(qc_path)) {
            reporter.error(Error("ERROR: " + qc_path + " exists; nothing written.", ErrorCode::output_exists));
            return result;
        }
    }
    // The text is made before the correction, so a sidecar that cannot be produced ends the run
    // before the long work and not after it.
    auto sidecar_text = corrected_sidecar_text(request.dti_path, request, *study);
    if (!sidecar_text) return failed(sidecar_text.error());
    std::optional<SeriesQc> qc;
    if (!qc_path.empty()) {
        // Made only once the plan and the pair are settled, because it receives both. The
        // reference and the pair have to be set before the first volume is added.
        qc.emplace(g, plan, b0_volumes(series.acquisition, request.b0_threshold), reporter);
        if (!request.qc_reference_path.empty()) qc->set_reference(std::move(qc_reference), request.qc_reference_path);
        if (pair)
            qc->set_pair(pair->plan, request.reverse_path,
                         request.combine == CorrectRequest::Combine::lsr ? "lsr" : "jacobian-average");
    }
    // Both routes return one status and share the same writers' rules. The dumps go only to the
    // single-series route, and only if the plan's route and the diagnostics both call for them;
    // otherwise a null pointer switches them off.
    const Status corrected =
        pair
            ? correct_pair_streaming(*info, *pair, series, plan, request, *chosen, extras, sidecar_out, *sidecar_text,
                                     reporter, qc ? &*qc : nullptr)
            : correct_streaming(
                  *info, series, plan, request, *chosen, extras, sidecar_out, *sidecar_text, reporter,
                  dumps_series(*planned->loaded) && context.diagnostics.wants_arrays() ? &context.diagnostics : nullptr,
                  qc ? &*qc : nullptr);
    // A cancelled run stops at the next volume and writes nothing.
    if (reporter.cancelled()) {
        reporter.info("Correction cancelled; nothing written.");
        result.status = CommandStatus::cancelled;
        return result;
    }
    // A series the correction did not finish is never saved as if it were corrected.
    if (!corrected) return failed(corrected.error());
    // The files are listed only after the commit has succeeded, so a failed correction does not
    // report outputs as written.
    result.written = outputs;
    for (const ExtraOutput& extra : extras) {
        const std::vector<std::string> files = output_files(extra.path, study->output_extension);
        result.written.insert(result.written.end(), files.begin(), files.end());
    }
    if (qc) {
        QcRecord record = qc->finish();
        describe_run(record, request, *study, g, plan, inputs, *chosen);
        // The record comes last, after the images are in place. If it cannot be written the run
        // counts as failed, while result.written still lists the images that were saved.
        if (Status written = write_qc_json(qc_path, record); !written) return failed(written.error());
        // Flagged checks are passed on as warnings only; the status still becomes written.
        for (const QcCheck& check : record.checks)
            if (check.flagged) reporter.warning("QC: " + check.message);
        result.written.push_back(qc_path);
        result.qc_record = qc_path;
    }
    context.dialogs.show_message("Correction finished!");
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

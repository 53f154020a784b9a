#include "commands/correct_study.h"

#include <cmath>
#include <filesystem>

#include "correct/correction.h"
#include "correct/study_correction.h"
#include "formats/analyze.h"
#include "formats/calibration_files.h"
#include "formats/fsl_gradients.h"
#include "formats/image_io.h"
#include "formats/nifti.h"

namespace fieldmend {

namespace {

const char* axis_letter(int axis) { return axis == 0 ? "i" : axis == 1 ? "j" : "k"; }

bool placed_in_world(const Image& image) {
    return is_nifti_format(image.source_format) && (image.grid.transform_source == TransformSource::qform ||
                                                    image.grid.transform_source == TransformSource::sform);
}

bool same_affine(const Matrix4& a, const Matrix4& b) {
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            if (std::fabs(a[r][c] - b[r][c]) > 1e-4 * (1 + std::fabs(a[r][c]))) return false;
    return true;
}

std::string grid_text(const Grid& g) { return format("%d x %d x %d", g.nx(), g.ny(), g.nz()); }

// The series' readout time: the command line's, the sidecar's, or the seed's default.
Result<double> settle_readout(const CorrectRequest& request, const StudySettings& s, const Image& series,
                              Reporter& reporter) {
    const int along = series.grid.size[static_cast<std::size_t>(s.pe.axis)];
    std::string how;
    std::optional<double> found;
    if (s.series_sidecar) found = sidecar_readout_time(*s.series_sidecar, along, &how);
    const bool from_sidecar = found.has_value();
    const double sidecar_time = found.value_or(0.0);
    if (request.readout_time_s) {
        if (from_sidecar)
            reporter.info(format("--readout-time %g s overrides the sidecar's %g s (%s).", *request.readout_time_s,
                                 sidecar_time, s.series_sidecar->path.c_str()));
        return *request.readout_time_s;
    }
    if (request.acquisition_time_given || (!from_sidecar && !s.series_sidecar)) {
        const double ms = request.acquisition_time_ms;
        if (request.acquisition_time_given && request.plausibility_guard && ms < 1.0)
            return Error(format("ERROR: the time of acquisition %g ms is under 1 ms: it is in milliseconds (%g s "
                                "is %g ms). Nothing corrected.",
                                ms, ms, ms * 1000),
                         ErrorCode::readout_time_unit);
        if (request.acquisition_time_given && ms < 1.0)
            reporter.warning(format(
                "Warning: the time of acquisition %g ms is under 1 ms; it is in milliseconds, not seconds.", ms));
        if (request.acquisition_time_given && from_sidecar)
            reporter.info(format("--tacq %g ms overrides the sidecar's readout time %g s (%s).", ms, sidecar_time,
                                 s.series_sidecar->path.c_str()));
        return acquisition_seconds(ms, reporter);
    }
    if (!from_sidecar)
        return Error("ERROR: Sidecar " + s.series_sidecar->path +
                         " gives no readout time (TotalReadoutTime, or EffectiveEchoSpacing). Nothing corrected.",
                     ErrorCode::readout_time_missing);
    reporter.info(format("Readout time %g s from %s (%s).", sidecar_time, s.series_sidecar->path.c_str(), how.c_str()));
    return sidecar_time;
}

}  // namespace

Result<StudySettings> settle_study_inputs(const CorrectRequest& request, const Image& series, Image& b0,
                                          std::vector<std::string>& inputs, Reporter& reporter) {
    StudySettings s;
    s.output_extension = image_extension_of(request.dti_path);
    // The series' sidecar.
    if (!request.json_path.empty()) {
        auto read = read_sidecar(request.json_path);
        if (!read) return read.error();
        s.series_sidecar = std::move(*read);
    } else {
        auto beside = read_sidecar_beside(request.dti_path);
        if (!beside) return beside.error();
        s.series_sidecar = std::move(*beside);
    }
    if (s.series_sidecar) inputs.push_back(s.series_sidecar->path);

    // The phase-encode direction.
    const std::optional<std::string> sidecar_pe =
        s.series_sidecar ? s.series_sidecar->phase_encoding_direction : std::nullopt;
    if (!request.pe_direction.empty()) {
        auto pe = parse_phase_encoding(request.pe_direction);
        if (!pe) return pe.error();
        s.pe = *pe;
        if (sidecar_pe && *sidecar_pe != phase_encoding_name(s.pe))
            reporter.info("--pe-dir " + request.pe_direction + " overrides the sidecar's PhaseEncodingDirection " +
                          *sidecar_pe + " (" + s.series_sidecar->path + ").");
    } else if (sidecar_pe) {
        auto pe = parse_phase_encoding(*sidecar_pe);
        if (!pe) return pe.error().with_context("ERROR: in sidecar " + s.series_sidecar->path + ".");
        s.pe = *pe;
    }
    if (s.pe.axis != 1 && series.grid.size[static_cast<std::size_t>(s.pe.axis)] < 2)
        return Error(format("ERROR: the series has %d voxel(s) along the phase-encode axis %s!",
                            series.grid.size[static_cast<std::size_t>(s.pe.axis)], axis_letter(s.pe.axis)));
    auto readout = settle_readout(request, s, series, reporter);
    if (!readout) return readout.error();
    s.pe.readout_time_s = *readout;

    // The field map's units.
    auto field_sidecar = read_sidecar_beside(request.b0_path);
    if (!field_sidecar) return field_sidecar.error();
    std::string units = "T";
    if (*field_sidecar && (*field_sidecar)->units) {
        units = *(*field_sidecar)->units;
        inputs.push_back((*field_sidecar)->path);
    }
    if (!request.field_units.empty()) {
        if (*field_sidecar && (*field_sidecar)->units && *(*field_sidecar)->units != request.field_units)
            reporter.info("--field-units " + request.field_units + " overrides the field map sidecar's Units " + units +
                          " (" + (*field_sidecar)->path + ").");
        units = request.field_units;
    }
    auto factor = tesla_per_unit(units);
    if (!factor) return factor.error();
    s.field_units = units;
    if (*factor != 1.0) {
        for (double& v : b0.voxels) v *= *factor;
        reporter.info("Field map " + request.b0_path + " in " + units + ": converted to tesla.");
    }

    // A field map on another grid, when both are placed in the world.
    if (placed_in_world(series) && placed_in_world(b0) && b0.grid.volumes() == 1 &&
        (!b0.grid.same_volume_shape(series.grid) || !same_affine(b0.grid.voxel_to_world, series.grid.voxel_to_world))) {
        auto moved = resample_field_to_grid(b0, series.grid);
        if (!moved)
            return moved.error().with_context("ERROR: Field map " + request.b0_path + " could not be resampled!");
        reporter.info("Field map " + request.b0_path + " (" + grid_text(b0.grid) +
                      ") resampled onto the series' grid (" + grid_text(series.grid) + ") through the two affines.");
        b0.voxels = std::move(moved->voxels);
        b0.grid = moved->grid;
    }

    // FSL/BIDS gradients.
    std::string bvec = request.bvec_path, bval = request.bval_path;
    if (bvec.empty() != bval.empty())
        return Error("ERROR: --bvec and --bval go together; only " + std::string(bvec.empty() ? "--bval" : "--bvec") +
                     " was given!");
    if (bvec.empty() && is_nifti_format(series.source_format)) fsl_gradients_beside(request.dti_path, bvec, bval);
    if (!bvec.empty()) {
        auto table = read_fsl_gradients(bvec, bval, series.grid.volumes());
        if (!table) return table.error();
        s.gradients = std::move(*table);
        inputs.push_back(bvec);
        inputs.push_back(bval);
        int weighted = 0;
        for (const auto& e : *s.gradients) weighted += e.b_value > request.b0_threshold;
        reporter.info(format("Gradients from %s and %s: %d b=0 and %d diffusion-weighted volumes (b > %g).",
                             bvec.c_str(), bval.c_str(), series.grid.volumes() - weighted, weighted,
                             request.b0_threshold));
    }
    return s;
}

Status check_plausible(const CorrectRequest& request, const StudySettings& s, const Image& series, const Image& b0) {
    if (!request.plausibility_guard) return Status::success();
    const double shift = largest_shift_voxels(b0, s.pe);
    const int along = series.grid.size[static_cast<std::size_t>(s.pe.axis)];
    if (shift <= along / 4.0) return Status::success();
    return Error(format("ERROR: the field map and a readout time of %g s displace voxels by up to %.3g voxels, more "
                        "than a quarter of the %d voxels along the phase-encode axis! Likely cause: the field map's "
                        "units (read as %s) or a readout time in the wrong unit. Nothing corrected.",
                        s.pe.readout_time_s, shift, along, s.field_units.c_str()),
                 ErrorCode::implausible_displacement);
}

Status check_calibration_axis(const CorrectRequest& request, const PhaseEncoding& pe) {
    if (!request.use_calibration || pe.axis == 1) return Status::success();
    return Error("ERROR: the calibration " + request.calibration_path +
                     " holds eddy-current fields for phase encoding along j (j or j-); a calibration for phase-encode "
                     "axis " +
                     axis_letter(pe.axis) + " is not supported yet. Nothing corrected.",
                 ErrorCode::calibration_axis);
}

std::string output_sidecar_name(const std::string& output, const StudySettings& s) {
    if (!s.series_sidecar) return "";
    return sidecar_name_for(output);
}

Status write_corrected_sidecar(const std::string& output, const CorrectRequest& request, const StudySettings& s) {
    const std::string name = output_sidecar_name(output, s);
    if (name.empty()) return Status::success();
    const std::string provenance = format(
        "distortion-corrected by fieldmend from %s with the field map %s%s%s; phase encoding %s, readout "
        "time %g s",
        request.dti_path.c_str(), request.b0_path.c_str(), request.use_calibration ? " and the calibration " : "",
        request.use_calibration ? request.calibration_path.c_str() : "", phase_encoding_name(s.pe).c_str(),
        s.pe.readout_time_s);
    return write_output_sidecar(name, s.series_sidecar ? &*s.series_sidecar : nullptr, provenance);
}

}  // namespace fieldmend

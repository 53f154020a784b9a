#include "commands/correct_study.h"

#include <cmath>
#include <filesystem>

#include "core/affine.h"
#include "correct/study_correction.h"
#include "formats/analyze.h"
#include "formats/image_format.h"
#include "formats/nifti.h"
#include "formats/sidecar.h"

namespace fieldmend {

namespace {

const char* axis_letter(int axis) { return axis == 0 ? "i" : axis == 1 ? "j" : "k"; }

bool placed_in_world(const std::string& format, const Grid& grid) {
    return is_nifti_format(format) &&
           (grid.transform_source == TransformSource::qform || grid.transform_source == TransformSource::sform);
}

bool same_affine(const Matrix4& a, const Matrix4& b) {
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            if (std::fabs(a[r][c] - b[r][c]) > 1e-4 * (1 + std::fabs(a[r][c]))) return false;
    return true;
}

// A transform that is not finite or has no inverse places the grid nowhere: refused, naming the file.
Status check_placement(const Grid& grid, const std::string& path) {
    if (invert_affine(grid.voxel_to_world)) return Status::success();
    const char* which = grid.transform_source == TransformSource::sform ? "sform" : "qform";
    return Error("ERROR: NIfTI file, " + path + ", has a voxel-to-world transform (its " + which +
                 ") that is not finite or cannot be inverted; the field map cannot be placed on its grid. Nothing "
                 "corrected.");
}

std::string grid_text(const Grid& g) { return format("%d x %d x %d", g.nx(), g.ny(), g.nz()); }

AcquisitionSources acquisition_sources(const FieldRequest& request, const std::string& series_path,
                                       const Grid& series) {
    AcquisitionSources in;
    in.image_path = series_path;
    in.json_path = request.json_path;
    in.bvec_path = request.bvec_path;
    in.bval_path = request.bval_path;
    // The seed's ECIF route takes its directions from the scheme; a table needs none.
    if (request.use_calibration && is_image_name(request.calibration_path)) {
        in.scheme_path = request.scheme_path;
        in.scheme_rows_needed = series.volumes() - 1;
    }
    if (!request.pe_direction.empty()) in.pe_direction = request.pe_direction;
    in.readout_time_s = request.readout_time_s;
    in.acquisition_time_ms = request.acquisition_time_ms;
    in.acquisition_time_given = request.acquisition_time_given;
    in.refuse_sub_millisecond = request.plausibility_guard;
    return in;
}

}  // namespace

Result<StudySettings> settle_study_inputs(const FieldRequest& request, const std::string& series_path,
                                          const ImageInfo& series, Image& b0, std::vector<std::string>& inputs,
                                          Reporter& reporter) {
    StudySettings s;
    s.output_extension = image_extension_of(series_path);
    auto acquired =
        read_acquisition(acquisition_sources(request, series_path, series.grid), series.grid, series.format, reporter);
    if (!acquired) {
        // The scheme's own refusals end the ECIF correction, as they always have.
        if (acquired.error().message.find("Gradient scheme") != std::string::npos)
            return acquired.error().with_context("No ECIF correction...");
        return acquired.error();
    }
    s.acquired = std::move(*acquired);
    inputs.insert(inputs.end(), s.acquired.files.begin(), s.acquired.files.end());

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
            reporter.info("Field map units " + request.field_units + " override the field map sidecar's Units " +
                          units + " (" + (*field_sidecar)->path + ").");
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
    if (placed_in_world(series.format, series.grid) && placed_in_world(b0.source_format, b0.grid)) {
        if (Status placed = check_placement(series.grid, series_path); !placed) return placed.error();
        if (Status placed = check_placement(b0.grid, request.b0_path); !placed) return placed.error();
    }
    if (placed_in_world(series.format, series.grid) && placed_in_world(b0.source_format, b0.grid) &&
        b0.grid.volumes() == 1 &&
        (!b0.grid.same_volume_shape(series.grid) || !same_affine(b0.grid.voxel_to_world, series.grid.voxel_to_world))) {
        auto moved = resample_field_to_grid(b0, series.grid);
        if (!moved)
            return moved.error().with_context("ERROR: Field map " + request.b0_path + " could not be resampled!");
        reporter.info("Field map " + request.b0_path + " (" + grid_text(b0.grid) +
                      ") resampled onto the series' grid (" + grid_text(series.grid) + ") through the two affines.");
        b0.voxels = std::move(moved->voxels);
        b0.grid = moved->grid;
    }

    if (s.acquired.acquisition.gradient_source == GradientSource::fsl) {
        int weighted = 0;
        for (const VolumeAcquisition& v : s.acquired.acquisition.volumes)
            weighted += v.gradient.b_value > request.b0_threshold;
        reporter.info(format("Gradients from %s and %s: %d b=0 and %d diffusion-weighted volumes (b > %g).",
                             s.acquired.bvec_path.c_str(), s.acquired.bval_path.c_str(),
                             series.grid.volumes() - weighted, weighted, request.b0_threshold));
    }
    return s;
}

Status check_plausible(const FieldRequest& request, const StudySettings& s, const Grid& series, const Image& b0) {
    if (!request.plausibility_guard) return Status::success();
    // Each volume against its own phase-encode axis.
    for (const VolumeAcquisition& v : s.acquired.acquisition.volumes) {
        const double shift = largest_shift_voxels(b0, v.pe);
        const int along = series.size[static_cast<std::size_t>(v.pe.axis)];
        if (shift <= along / 4.0) continue;
        return Error(format("ERROR: the field map and a readout time of %g s displace voxels by up to %.3g voxels, "
                            "more than a quarter of the %d voxels along the phase-encode axis! Likely cause: the "
                            "field map's units (read as %s) or a readout time in the wrong unit. Nothing corrected.",
                            v.pe.readout_time_s, shift, along, s.field_units.c_str()),
                     ErrorCode::implausible_displacement);
    }
    return Status::success();
}

Status check_calibration_axis(const FieldRequest& request, const Acquisition& acquisition) {
    if (!request.use_calibration) return Status::success();
    for (const VolumeAcquisition& v : acquisition.volumes) {
        if (v.pe.axis == 1) continue;
        return Error("ERROR: the calibration " + request.calibration_path +
                         " holds eddy-current fields for phase encoding along j (j or j-); a calibration for "
                         "phase-encode axis " +
                         axis_letter(v.pe.axis) + " is not supported yet. Nothing corrected.",
                     ErrorCode::calibration_axis);
    }
    return Status::success();
}

std::string output_sidecar_name(const std::string& output, const StudySettings& s) {
    if (!s.acquired.sidecar) return "";
    return sidecar_name_for(output);
}

namespace {

std::string corrected_provenance(const std::string& series_path, const FieldRequest& request, const StudySettings& s) {
    const std::optional<PhaseEncoding> shared = s.acquired.acquisition.shared_pe();
    const std::string encoding = shared ? format("phase encoding %s, readout time %g s",
                                                 phase_encoding_name(*shared).c_str(), shared->readout_time_s)
                                        : std::string("phase encoding and readout time per volume");
    return format("distortion-corrected by fieldmend from %s with the field map %s%s%s; %s", series_path.c_str(),
                  request.b0_path.c_str(), request.use_calibration ? " and the calibration " : "",
                  request.use_calibration ? request.calibration_path.c_str() : "", encoding.c_str());
}

// The readout time the correction used where it was not the sidecar's, so that the output's
// TotalReadoutTime and its provenance line agree.
std::optional<double> overridden_readout(const StudySettings& s) {
    const std::optional<PhaseEncoding> shared = s.acquired.acquisition.shared_pe();
    if (!shared || s.acquired.readout_from_sidecar) return std::nullopt;
    return shared->readout_time_s;
}

}  // namespace

Status check_corrected_sidecar(const std::string& series_path, const FieldRequest& request, const StudySettings& s) {
    if (!s.acquired.sidecar) return Status::success();
    auto text =
        output_sidecar_text(&*s.acquired.sidecar, corrected_provenance(series_path, request, s), overridden_readout(s));
    if (!text) return text.error().with_context("Nothing corrected.");
    return Status::success();
}

Status write_corrected_sidecar(const std::string& output, const std::string& series_path, const FieldRequest& request,
                               const StudySettings& s) {
    const std::string name = output_sidecar_name(output, s);
    if (name.empty()) return Status::success();
    return write_output_sidecar(name, s.acquired.sidecar ? &*s.acquired.sidecar : nullptr,
                                corrected_provenance(series_path, request, s), overridden_readout(s));
}

}  // namespace fieldmend

#include "commands/correction_plan.h"

#include <limits>

#include "commands/finite_check.h"
#include "commands/input_images.h"
#include "correct/correction.h"
#include "correct/study_correction.h"
#include "formats/calibration_files.h"
#include "formats/image_format.h"
#include "formats/image_io.h"
#include "formats/nifti.h"

namespace fieldmend {

namespace {

// An ECIF map, read and checked on every route before any work: four finite coefficient
// volumes on the series' grid.
Result<Image> load_ecif_image(const std::string& path, const Grid& g, std::vector<std::string>& inputs) {
    auto ecif = read_input_image(path, "ERROR: Unable to retrieve header information " + path + "!",
                                 "ERROR: Calib 3D file read error! \n No ECIF correction...", inputs);
    if (!ecif) return ecif.error();
    if (Status finite = check_finite_image(*ecif, "ECIF map " + path); !finite)
        return finite.error().with_context("No ECIF correction...");
    const std::size_t voxels = g.voxels_per_volume();
    if (ecif->voxels.size() != 4 * voxels)
        return Error(format("ERROR: ECIF map %s holds %zu voxels; four volumes of %d x %d x %d need %zu! "
                            "No ECIF correction...",
                            path.c_str(), ecif->voxels.size(), g.nx(), g.ny(), g.nz(), 4 * voxels));
    return ecif;
}

// The seed's ECIF branch: the map, and the scheme's directions the acquisition holds.
Status load_ecif_map(const FieldRequest& request, const StudySettings& settings, const Grid& g,
                     std::vector<std::string>& inputs, CorrectionInputs& loaded) {
    const std::string& path = request.calibration_path;
    auto ecif = load_ecif_image(path, g, inputs);
    if (!ecif) return ecif.error();
    if (settings.acquired.acquisition.gradient_source != GradientSource::scheme)
        return Error("ERROR: The ECIF map " + path +
                     " needs the gradient scheme of its directions, and none was given! No ECIF correction...");
    loaded.gradients = scheme_gradients(settings.acquired.acquisition.gradients(), request.gradient_amplitude);
    loaded.ecif = std::move(*ecif);
    return Status::success();
}

// A table of four numbers a slice for each of `directions` diffusion volumes; `which` names
// the volumes the directions are, for the line that says a table is short.
Result<CalibrationTable> load_table(const std::string& path, int directions, int nz, const std::string& which) {
    const long long wanted = 4LL * directions * nz;
    if (wanted > std::numeric_limits<int>::max())
        return Error(format("ERROR: a table for %d directions of %d slices is too large! Ending correction process...",
                            directions, nz));
    const int count = static_cast<int>(wanted);
    int values_read = 0;
    auto table = read_calibration_table(path, count, &values_read);
    if (!table) return table.error().with_context("Ending correction process...");
    if (values_read < count)
        return Error(format("ERROR: Calibration file, %s, holds %d numbers (%g directions of %d slices at 4 a "
                            "slice); the series' %d directions%s need %d! Ending correction process...",
                            path.c_str(), values_read, values_read / (4.0 * nz), nz, directions, which.c_str(), count));
    return table;
}

// FSL/BIDS gradients: a table of one direction a diffusion-weighted volume, or an ECIF map.
Status load_study_calibration(const FieldRequest& request, const Grid& g, std::vector<std::string>& inputs,
                              CorrectionInputs& loaded) {
    if (!request.use_calibration) return Status::success();
    const std::string& path = request.calibration_path;
    if (is_image_name(path)) {
        auto ecif = load_ecif_image(path, g, inputs);
        if (!ecif) return ecif.error();
        loaded.ecif = std::move(*ecif);
        return Status::success();
    }
    inputs.push_back(path);
    int weighted = 0;
    for (const auto& e : loaded.gradients) weighted += e.b_value > request.b0_threshold;
    auto table = load_table(path, weighted, g.nz(), format(" (the volumes of b > %g)", request.b0_threshold));
    if (!table) return table.error();
    loaded.table = std::move(*table);
    return Status::success();
}

const CalibrationTable* table_of(const CorrectionInputs& loaded) { return loaded.table ? &*loaded.table : nullptr; }

}  // namespace

Result<CorrectionInputs> load_correction_inputs(const FieldRequest& request, const StudySettings& settings,
                                                const Grid& series, std::vector<std::string>& inputs) {
    CorrectionInputs loaded;
    Status status;
    if (settings.acquired.acquisition.gradient_source == GradientSource::fsl) {
        loaded.route = CorrectionInputs::Route::study;
        loaded.gradients = settings.acquired.acquisition.gradients();
        status = load_study_calibration(request, series, inputs, loaded);
    } else if (!request.use_calibration) {
        loaded.route = CorrectionInputs::Route::b0_only;
    } else if (is_image_name(request.calibration_path)) {
        loaded.route = CorrectionInputs::Route::ecif;
        status = load_ecif_map(request, settings, series, inputs, loaded);
    } else {
        inputs.push_back(request.calibration_path);
        loaded.route = CorrectionInputs::Route::table;
        auto table = load_table(request.calibration_path, series.volumes() - 1, series.nz(), "");
        if (table)
            loaded.table = std::move(*table);
        else
            status = table.error();
    }
    if (!status) return status.error();
    if (loaded.table && request.plausibility_guard)
        if (Status plausible =
                check_table_plausible(*loaded.table, series.nx(), series.ny(), series.nz(), request.calibration_path);
            !plausible)
            return plausible.error();
    return loaded;
}

namespace {

Result<FieldPlan> plan_fields(const FieldRequest& request, const CorrectionInputs& loaded, const Grid& series,
                              const Image& b0) {
    switch (loaded.route) {
        case CorrectionInputs::Route::study:
            if (loaded.ecif)
                return plan_study_ecif_fields(series, b0, *loaded.ecif, loaded.gradients, request.gradient_amplitude,
                                              request.b0_threshold);
            return plan_study_table_fields(series, b0, table_of(loaded), loaded.gradients, request.b0_threshold);
        case CorrectionInputs::Route::ecif: return plan_ecif_fields(series, b0, *loaded.ecif, loaded.gradients);
        case CorrectionInputs::Route::b0_only:
        case CorrectionInputs::Route::table: break;
    }
    return plan_table_fields(series, b0, table_of(loaded));
}

}  // namespace

Result<FieldPlan> plan_correction(const FieldRequest& request, const CorrectionInputs& loaded, const Grid& series,
                                  const Image& b0, const Acquisition& acquisition) {
    auto plan = plan_fields(request, loaded, series, b0);
    if (!plan) return plan;
    if (acquisition.volumes.size() != plan->volumes.size())
        return Error(format("ERROR: the acquisition describes %zu volumes; the series has %zu!",
                            acquisition.volumes.size(), plan->volumes.size()));
    for (std::size_t v = 0; v < plan->volumes.size(); ++v) plan->volumes[v].pe = acquisition.volumes[v].pe;
    return plan;
}

}  // namespace fieldmend

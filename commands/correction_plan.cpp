#include "commands/correction_plan.h"

#include <filesystem>
#include <fstream>
#include <limits>

#include "commands/finite_check.h"
#include "correct/correction.h"
#include "correct/study_correction.h"
#include "formats/analyze.h"
#include "formats/atomic_file.h"
#include "formats/calibration_files.h"
#include "formats/image_io.h"
#include "formats/nifti.h"

namespace fieldmend {

namespace {

// The seed's ECIF branch: the map, and the scheme's directions the acquisition holds.
Status load_ecif_map(const FieldRequest& request, const StudySettings& settings, const Grid& g,
                     std::vector<std::string>& inputs, CorrectionInputs& loaded) {
    const std::string& path = request.calibration_path;
    auto info = read_image_info(path);
    if (!info) return info.error().with_context("ERROR: Unable to retrieve header information " + path + "!");
    inputs.push_back(info->data_path);
    auto ecif = read_image(*info);
    if (!ecif) return ecif.error().with_context("ERROR: Calib 3D file read error! \n No ECIF correction...");
    if (Status finite = check_finite_image(*ecif, "ECIF map " + path); !finite)
        return finite.error().with_context("No ECIF correction...");
    const std::size_t voxels = g.voxels_per_volume();
    if (ecif->voxels.size() != 4 * voxels)
        return Error(format("ERROR: ECIF map %s holds %zu voxels; four volumes of %d x %d x %d need %zu! "
                            "No ECIF correction...",
                            path.c_str(), ecif->voxels.size(), g.nx(), g.ny(), g.nz(), 4 * voxels));
    if (settings.acquired.acquisition.gradient_source != GradientSource::scheme)
        return Error("ERROR: The ECIF map " + path +
                     " needs the gradient scheme of its directions, and none was given! No ECIF correction...");
    loaded.gradients = scheme_gradients(settings.acquired.acquisition.gradients(), request.gradient_amplitude);
    loaded.ecif = std::move(*ecif);
    return Status::success();
}

// The seed's table branch: four numbers a slice for every diffusion volume.
Status load_table(const FieldRequest& request, const Grid& g, CorrectionInputs& loaded) {
    const std::string& path = request.calibration_path;
    if (Status regular = check_regular_input(path); !regular)
        return regular.error().with_context("Ending correction process...");
    if (!std::ifstream(path))
        return Error("ERROR: Calibration file, " + path + ", cannot be opened! Ending correction process...");
    const int directions = g.volumes() - 1, nz = g.nz();
    const long long wanted = 4LL * directions * nz;
    if (wanted > std::numeric_limits<int>::max())
        return Error(format("ERROR: a table for %d directions of %d slices is too large! Ending correction process...",
                            directions, nz));
    const int count = static_cast<int>(wanted);
    int values_read = 0;
    CalibrationTable table = read_calibration_table(path, count, &values_read);
    if (values_read < count)
        return Error(format("ERROR: Calibration file, %s, holds %d numbers; %d directions of %d slices need %d! "
                            "Ending correction process...",
                            path.c_str(), values_read, directions, nz, count));
    loaded.table = std::move(table);
    return Status::success();
}

// FSL/BIDS gradients: a table of one direction a diffusion-weighted volume, or an ECIF map.
Status load_study_calibration(const FieldRequest& request, const Grid& g, std::vector<std::string>& inputs,
                              CorrectionInputs& loaded) {
    if (!request.use_calibration) return Status::success();
    const std::string& path = request.calibration_path;
    inputs.push_back(path);
    if (calibration_is_map(path)) {
        auto ecif = read_image(path);
        if (!ecif) return ecif.error().with_context("ERROR: Calib 3D file read error! \n No ECIF correction...");
        loaded.ecif = std::move(*ecif);
        return Status::success();
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return Error("ERROR: Calibration file, " + path + ", cannot be opened! Ending correction process...");
    int weighted = 0;
    for (const auto& e : loaded.gradients) weighted += e.b_value > request.b0_threshold;
    const int nz = g.nz();
    const int count = 4 * weighted * nz;
    int read = 0;
    CalibrationTable table = read_calibration_table(path, count, &read);
    if (read < count)
        return Error(format("ERROR: Calibration table %s holds %d directions of %d slices; the series has %d "
                            "diffusion-weighted volumes (b > %g)! Ending correction process...",
                            path.c_str(), read / (4 * nz), nz, weighted, request.b0_threshold));
    loaded.table = std::move(table);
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
    } else {
        inputs.push_back(request.calibration_path);
        if (calibration_is_map(request.calibration_path)) {
            loaded.route = CorrectionInputs::Route::ecif;
            status = load_ecif_map(request, settings, series, inputs, loaded);
        } else {
            loaded.route = CorrectionInputs::Route::table;
            status = load_table(request, series, loaded);
        }
    }
    if (!status) return status.error();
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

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

bool names_image(const std::string& path) { return matches_pattern(path, "*.hdr") || is_nifti_name(path); }

// The seed's ECIF branch: the map and the scheme of its directions.
Status load_ecif_map(const CorrectRequest& request, const Grid& g, std::vector<std::string>& inputs,
                     CorrectionInputs& loaded) {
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
    loaded.gradients = scheme_gradients(*scheme, request.gradient_amplitude);
    loaded.ecif = std::move(*ecif);
    return Status::success();
}

// The seed's table branch: four numbers a slice for every diffusion volume.
Status load_table(const CorrectRequest& request, const Grid& g, CorrectionInputs& loaded) {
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
Status load_study_calibration(const CorrectRequest& request, const Grid& g, std::vector<std::string>& inputs,
                              CorrectionInputs& loaded) {
    if (!request.use_calibration) return Status::success();
    const std::string& path = request.calibration_path;
    inputs.push_back(path);
    if (names_image(path)) {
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

Result<CorrectionInputs> load_correction_inputs(const CorrectRequest& request, const StudySettings& settings,
                                                const Grid& series, std::vector<std::string>& inputs) {
    CorrectionInputs loaded;
    Status status;
    if (settings.gradients) {
        loaded.route = CorrectionInputs::Route::study;
        loaded.gradients = *settings.gradients;
        status = load_study_calibration(request, series, inputs, loaded);
    } else if (!request.use_calibration) {
        loaded.route = CorrectionInputs::Route::b0_only;
    } else {
        inputs.push_back(request.calibration_path);
        if (names_image(request.calibration_path)) {
            inputs.push_back(request.scheme_path);
            loaded.route = CorrectionInputs::Route::ecif;
            status = load_ecif_map(request, series, inputs, loaded);
        } else {
            loaded.route = CorrectionInputs::Route::table;
            status = load_table(request, series, loaded);
        }
    }
    if (!status) return status.error();
    return loaded;
}

Status correct_whole_series(const CorrectRequest& request, const StudySettings& settings,
                            const CorrectionInputs& loaded, Image& series, const Image& b0, Reporter& reporter,
                            Diagnostics& diag, Image* fields) {
    if (fields) {
        auto made = correction_fields_for(request, loaded, series.grid, b0);
        if (!made) return made.error();
        *fields = std::move(*made);
    }
    const Modulation modulation = request.modulation;
    const PhaseEncoding& pe = settings.pe;
    switch (loaded.route) {
        case CorrectionInputs::Route::study:
            if (loaded.ecif)
                return correct_volumes_with_ecif(series, b0, *loaded.ecif, loaded.gradients, request.gradient_amplitude,
                                                 request.b0_threshold, pe, reporter, modulation);
            return correct_volumes_with_table(series, b0, table_of(loaded), loaded.gradients, request.b0_threshold, pe,
                                              reporter, modulation);
        case CorrectionInputs::Route::ecif:
            return dti_correction_ecif(series, b0, *loaded.ecif, loaded.gradients, pe, reporter, modulation);
        case CorrectionInputs::Route::b0_only:
        case CorrectionInputs::Route::table:
            return dti_correction(series, b0, table_of(loaded), pe, reporter, diag, modulation);
    }
    return Status::success();
}

Result<Image> correction_fields_for(const CorrectRequest& request, const CorrectionInputs& loaded, const Grid& series,
                                    const Image& b0) {
    auto plan = plan_correction(request, loaded, series, b0);
    if (!plan) return plan.error();
    return planned_fields(series, *plan);
}

Result<FieldPlan> plan_correction(const CorrectRequest& request, const CorrectionInputs& loaded, const Grid& series,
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

}  // namespace fieldmend

/*
 * Loads the calibration a run asks for and turns it, with the B0 map, into a plan that gives each
 * volume its field and phase encoding. plan_study_correction drives the sequence: it checks the
 * calibration's axis, loads the inputs, plans over them, then checks the planned fields for
 * plausibility. The loader picks a route from the gradient source and the calibration's file name,
 * and the planner reads that route and the optional members filled beside it to choose a field
 * builder. Failures travel up as Error values, and the planner must run while the loaded inputs
 * stay at a fixed address.
 */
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
#include "formats/sidecar.h"

#include <algorithm>

namespace fieldmend {

namespace {

// An ECIF map, read and checked on every route before any work: four finite coefficient
// volumes, brought onto the series' grid (through the two affines, as the B0 map) when both are
// placed in the world.
Result<Image> load_ecif_image(const std::string& path, const StudySettings& settings, const Grid& g,
                              std::vector<std::string>& inputs, Reporter& reporter) {
    auto ecif = read_input_image(path, "ERROR: Unable to retrieve header information " + path + "!",
                                 "ERROR: Calib 3D file read error! \n No ECIF correction...", inputs);
    if (!ecif) return ecif.error();
    // Checked before any resampling, because interpolation would spread one non-finite voxel into
    // its neighbours on the new grid.
    if (Status finite = check_finite_image(*ecif, "ECIF map " + path); !finite)
        return finite.error().with_context("No ECIF correction...");
    // Only a four-volume map is brought onto the grid; one with another number of volumes goes
    // straight on to the size check below. An empty *moved is not a failure: there is just no
    // resampling to report.
    if (ecif->grid.volumes() == 4) {
        auto moved = bring_onto_series_grid(*ecif, settings.series_format, g, settings.series_path, path);
        if (!moved) return moved.error().with_context("No ECIF correction...");
        if (*moved)
            reporter.info(format("ECIF map %s (%s) resampled onto the series' grid (%d x %d x %d) through the two "
                                 "affines.",
                                 path.c_str(), (*moved)->c_str(), g.nx(), g.ny(), g.nz()));
    }
    // Counts voxels after the possible resampling, so a map left on its own grid must already fit.
    // For a series of 64 x 64 x 30, a volume is 122880 voxels and the map must hold 491520.
    const std::size_t voxels = g.voxels_per_volume();
    if (ecif->voxels.size() != 4 * voxels)
        return Error(format("ERROR: ECIF map %s holds %zu voxels; four volumes of %d x %d x %d need %zu! "
                            "No ECIF correction...",
                            path.c_str(), ecif->voxels.size(), g.nx(), g.ny(), g.nz(), 4 * voxels));
    return ecif;
}

// The original ECIF branch: the map, and the scheme's directions the acquisition holds.
Status load_ecif_map(const FieldRequest& request, const StudySettings& settings, const Grid& g,
                     std::vector<std::string>& inputs, CorrectionInputs& loaded, Reporter& reporter) {
    const std::string& path = request.calibration_path;
    auto ecif = load_ecif_image(path, settings, g, inputs, reporter);
    if (!ecif) return ecif.error();
    if (settings.acquired.acquisition.gradient_source != GradientSource::scheme)
        return Error("ERROR: The ECIF map " + path +
                     " needs the gradient scheme of its directions, and none was given! No ECIF correction...");
    // The request's gradient amplitude goes into the directions here, since plan_ecif_fields is
    // not given it. The study route keeps its gradients as acquired and hands the amplitude to its
    // planner instead.
    loaded.gradients = scheme_gradients(settings.acquired.acquisition.gradients(), request.gradient_amplitude);
    loaded.ecif = std::move(*ecif);
    return Status::success();
}

// A table of four numbers a slice for each of `directions` diffusion volumes; `which` names
// the volumes the directions are, for the line that says a table is short.
Result<CalibrationTable> load_table(const std::string& path, int directions, int nz, const std::string& which,
                                    Reporter& reporter) {
    // 4LL makes the whole product 64-bit, so a huge table is refused below instead of overflowing
    // an int: 30000 directions of 20000 slices give 2400000000, above the int limit of 2147483647.
    const long long wanted = 4LL * directions * nz;
    if (wanted > std::numeric_limits<int>::max())
        return Error(format("ERROR: a table for %d directions of %d slices is too large! Ending correction process...",
                            directions, nz));
    // The count is a multiple of four, so it is at most 2147483644 and the count + 1 asked for
    // below still fits an int.
    const int count = static_cast<int>(wanted);
    int values_read = 0;
    // One number more than needed tells a table that holds more directions than are used.
    auto table = read_calibration_table(path, count + 1, &values_read);
    if (!table) return table.error().with_context("Ending correction process...");
    // For 6 directions of 10 slices the count is 240 and 241 numbers are asked for; getting 241
    // shows the table is longer. The count is then clamped so that the shortage test below passes.
    if (values_read > count) {
        reporter.warning(format("Warning: the calibration table %s holds more numbers than the %d directions of %d "
                                "slices%s need: only its first %d directions are used.",
                                path.c_str(), directions, nz, which.c_str(), directions));
        values_read = count;
    }
    // Drops the extra number, so callers get exactly four numbers a slice for each direction. A
    // short table is padded here too, but it is refused on the next step and its padding is never
    // used.
    table->resize(static_cast<std::size_t>(count));
    // The message gives the shortage in directions, which may be fractional: 200 numbers over 10
    // slices are 200 / 40 = 5 directions.
    if (values_read < count)
        return Error(format("ERROR: Calibration file, %s, holds %d numbers (%g directions of %d slices at 4 a "
                            "slice); the series' %d directions%s need %d! Ending correction process...",
                            path.c_str(), values_read, values_read / (4.0 * nz), nz, directions, which.c_str(), count));
    return table;
}

// FSL/BIDS gradients: a table of one direction a diffusion-weighted volume, or an ECIF map.
Status load_study_calibration(const FieldRequest& request, const StudySettings& settings, const Grid& g,
                              std::vector<std::string>& inputs, CorrectionInputs& loaded, Reporter& reporter) {
    // Success with neither table nor map: plan_fields then passes a null table, and the fields are
    // planned without a calibration.
    if (!request.use_calibration) return Status::success();
    const std::string& path = request.calibration_path;
    if (is_image_name(path)) {
        auto ecif = load_ecif_image(path, settings, g, inputs, reporter);
        if (!ecif) return ecif.error();
        loaded.ecif = std::move(*ecif);
        return Status::success();
    }
    inputs.push_back(path);
    // Three outcomes: an error stops the run, an empty optional means no sidecar, and a sidecar
    // without directions falls through to the in-order reading at the end.
    auto facts = read_calibration_sidecar_beside(path);
    if (!facts) return facts.error().with_context("Ending correction process...");
    if (*facts) inputs.push_back((*facts)->path);
    if (*facts && !(*facts)->directions.empty()) {
        // Directions recorded: each volume takes the one its own gradient points along.
        const std::vector<std::array<double, 3>>& directions = (*facts)->directions;
        // The table is sized by the directions its sidecar records, not by the series' volumes, so
        // several volumes may share a direction and some directions may go unused.
        auto table = load_table(path, static_cast<int>(directions.size()), g.nz(),
                                " (the directions its sidecar " + (*facts)->path + " records)", reporter);
        if (!table) return table.error();
        auto matches =
            match_table_directions(loaded.gradients, request.b0_threshold, directions, request.direction_tolerance_deg);
        if (!matches)
            return matches.error().with_context("Calibration table " + path + ": ending correction process...");
        std::vector<char> used(directions.size(), 0);
        int reversed = 0;
        double worst = 0;
        for (const TableMatch& m : *matches) {
            // A negative direction marks a volume that takes none from the table. It must be
            // skipped before the cast to an unsigned index, which would run far past the end of
            // used.
            if (m.direction < 0) continue;
            used[static_cast<std::size_t>(m.direction)] = 1;
            reversed += m.sign < 0;
            worst = std::max(worst, m.angle_deg);
        }
        std::string unused;
        // Directions are listed counting from 1: with six of them and indices 0, 1 and 3 used, the
        // text is "3, 5, 6".
        for (std::size_t k = 0; k < used.size(); ++k)
            if (!used[k]) unused += (unused.empty() ? "" : ", ") + std::to_string(k + 1);
        // The pointers from c_str() belong to temporaries that live until this whole call ends, so
        // they must not be stored for later use.
        reporter.info(
            format("Calibration table %s: each diffusion-weighted volume takes the direction that matches "
                   "its gradient (at most %.2g degrees off, %d reversed)%s.",
                   path.c_str(), worst, reversed,
                   unused.empty() ? "" : ("; directions " + unused + " match no volume and are unused").c_str()));
        // Table and matches are set together: plan_fields dereferences the table whenever matches
        // is present.
        loaded.table = std::move(*table);
        loaded.matches = std::move(*matches);
        return Status::success();
    }
    reporter.warning("Warning: the calibration table " + path +
                     " records no gradient directions: the diffusion-weighted volumes take its directions in "
                     "order, whatever their gradients say.");
    // The comparison is strict, so a volume exactly at the threshold is not weighted. With a
    // threshold of 50 and b-values 0, 50, 1000 and 1000, two directions are wanted. The planner
    // receives the same threshold and must count the same volumes.
    int weighted = 0;
    for (const auto& e : loaded.gradients) weighted += e.b_value > request.b0_threshold;
    auto table = load_table(path, weighted, g.nz(), format(" (the volumes of b > %g)", request.b0_threshold), reporter);
    if (!table) return table.error();
    loaded.table = std::move(*table);
    return Status::success();
}

// Null when no table was loaded. The pointer leads into loaded, which must stay alive and in place
// while it is used.
const CalibrationTable* table_of(const CorrectionInputs& loaded) { return loaded.table ? &*loaded.table : nullptr; }

}  // namespace

Result<CorrectionInputs> load_correction_inputs(const FieldRequest& request, const StudySettings& settings,
                                                const Grid& series, std::vector<std::string>& inputs,
                                                Reporter& reporter) {
    CorrectionInputs loaded;
    Status status;
    // The gradient source is tested before use_calibration, so an FSL series takes the study route
    // even without a calibration.
    if (settings.acquired.acquisition.gradient_source == GradientSource::fsl) {
        loaded.route = CorrectionInputs::Route::study;
        loaded.gradients = settings.acquired.acquisition.gradients();
        status = load_study_calibration(request, settings, series, inputs, loaded, reporter);
    } else if (!request.use_calibration) {
        loaded.route = CorrectionInputs::Route::b0_only;
    } else if (is_image_name(request.calibration_path)) {
        loaded.route = CorrectionInputs::Route::ecif;
        status = load_ecif_map(request, settings, series, inputs, loaded, reporter);
    } else {
        inputs.push_back(request.calibration_path);
        loaded.route = CorrectionInputs::Route::table;
        // One direction for each volume but one: a series of 7 volumes needs 6 directions, in
        // table order and whatever the b-values.
        auto table = load_table(request.calibration_path, series.volumes() - 1, series.nz(), "", reporter);
        if (table)
            loaded.table = std::move(*table);
        else
            status = table.error();
    }
    // The b0_only route leaves the status as constructed, which counts as success.
    if (!status) return status.error();
    // Covers tables from both the study and the table route; an ECIF map does not pass through
    // this check. The guard can be switched off in the request.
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
    // The order within the study case matters: the map comes first, then matched directions, and
    // the in-order table last, since a matched table would otherwise be applied by position.
    switch (loaded.route) {
        case CorrectionInputs::Route::study:
            if (loaded.ecif)
                return plan_study_ecif_fields(series, b0, *loaded.ecif, loaded.gradients, request.gradient_amplitude,
                                              request.b0_threshold);
            if (loaded.matches)
                return plan_matched_table_fields(series, b0, *loaded.table, *loaded.matches, loaded.gradients);
            return plan_study_table_fields(series, b0, table_of(loaded), loaded.gradients, request.b0_threshold);
        case CorrectionInputs::Route::ecif: return plan_ecif_fields(series, b0, *loaded.ecif, loaded.gradients);
        case CorrectionInputs::Route::b0_only:
        case CorrectionInputs::Route::table: break;
    }
    // Shared by b0_only and table: the first passes a null table, the second its loaded one.
    return plan_table_fields(series, b0, table_of(loaded));
}

}  // namespace

Result<FieldPlan> plan_correction(const FieldRequest& request, const CorrectionInputs& loaded, const Grid& series,
                                  const Image& b0, const Acquisition& acquisition) {
    auto plan = plan_fields(request, loaded, series, b0);
    if (!plan) return plan;
    // The counts must agree before the loop below indexes the acquisition by the plan's volumes.
    if (acquisition.volumes.size() != plan->volumes.size())
        return Error(format("ERROR: the acquisition describes %zu volumes; the series has %zu!",
                            acquisition.volumes.size(), plan->volumes.size()));
    for (std::size_t v = 0; v < plan->volumes.size(); ++v) plan->volumes[v].pe = acquisition.volumes[v].pe;
    return plan;
}

Result<PlannedCorrection> plan_study_correction(const FieldRequest& request, const StudySettings& settings,
                                                const Grid& series, const Image& b0, std::vector<std::string>& inputs,
                                                Reporter& reporter) {
    const Acquisition& acquisition = settings.acquired.acquisition;
    // Comes first so that a calibration on the wrong axis is refused before its files are read.
    if (Status axis = check_calibration_axis(request, acquisition); !axis) return axis.error();
    auto loaded = load_correction_inputs(request, settings, series, inputs, reporter);
    if (!loaded) return loaded.error();
    PlannedCorrection out;
    // Moved to the heap before planning, so that returning or moving the result hands over only
    // the pointer and the addresses the plan holds stay valid. Planning over the local value
    // instead would leave them dangling.
    out.loaded = std::make_unique<CorrectionInputs>(std::move(*loaded));
    auto plan = plan_correction(request, *out.loaded, series, b0, acquisition);
    if (!plan) return plan.error();
    out.plan = std::move(*plan);
    // Each volume's whole field, B0 map and eddy field, against its own phase-encode size.
    if (Status plausible = check_plausible(request, settings, series, out.plan); !plausible) return plausible.error();
    return out;
}

}  // namespace fieldmend

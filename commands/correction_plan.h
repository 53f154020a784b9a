#pragma once
// The calibration a correction uses, read and checked once, and the plan of every volume's field.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/correct_study.h"
#include "commands/field_request.h"
#include "core/image.h"
#include "correct/volume_fields.h"

namespace fieldmend {

struct CorrectionInputs {
    // b0_only and table: the original volume order; ecif: the scheme's directions;
    // study: FSL/BIDS gradients, with a table, an ECIF map or neither.
    enum class Route { b0_only, table, ecif, study };
    Route route = Route::b0_only;
    std::optional<CalibrationTable> table;
    std::optional<Image> ecif;
    GradientTable gradients;
    std::optional<std::vector<TableMatch>> matches;  // a table with directions: each volume's
};

// Reads and checks the calibration the request names (a table, or an ECIF map), for a series of
// this grid and acquisition. Every file read is added to inputs; what was done to them (a map
// resampled, table rows matched) is said through reporter.
Result<CorrectionInputs> load_correction_inputs(const FieldRequest& request, const StudySettings& settings,
                                                const Grid& series, std::vector<std::string>& inputs,
                                                Reporter& reporter);

// The one description of a correction (or distortion): where each volume's field comes from,
// and how each volume was phase-encoded.
Result<FieldPlan> plan_correction(const FieldRequest& request, const CorrectionInputs& loaded, const Grid& series,
                                  const Image& b0, const Acquisition& acquisition);

// Everything a run needs to move its volumes: the calibration read and the plan over it, after the
// checks that refuse a run that cannot be right (a calibration on another axis, a volume whose
// whole field is implausible).
struct PlannedCorrection {
    std::unique_ptr<CorrectionInputs> loaded;  // held apart: the plan points into it
    FieldPlan plan;
};
Result<PlannedCorrection> plan_study_correction(const FieldRequest& request, const StudySettings& settings,
                                                const Grid& series, const Image& b0, std::vector<std::string>& inputs,
                                                Reporter& reporter);

}  // namespace fieldmend

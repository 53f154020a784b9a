#pragma once
// The calibration a correction uses, read and checked once, then applied to a series held
// whole or planned volume by volume for the stream: both give the same voxels.

#include <optional>
#include <string>
#include <vector>

#include "commands/correct_command.h"
#include "commands/correct_study.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "core/reporter.h"
#include "correct/volume_fields.h"

namespace fieldmend {

struct CorrectionInputs {
    // b0_only and table: the seed's volume order; ecif: the scheme's directions;
    // study: FSL/BIDS gradients, with a table, an ECIF map or neither.
    enum class Route { b0_only, table, ecif, study };
    Route route = Route::b0_only;
    std::optional<CalibrationTable> table;
    std::optional<Image> ecif;
    GradientTable gradients;
};

// Reads and checks the calibration the request names (a table, or an ECIF map and its
// scheme), for a series of this grid. Every file read is added to inputs.
Result<CorrectionInputs> load_correction_inputs(const CorrectRequest& request, const StudySettings& settings,
                                                const Grid& series, std::vector<std::string>& inputs);

// Every volume's total field (tesla) as the correction uses it, on the series' grid.
Result<Image> correction_fields_for(const CorrectRequest& request, const CorrectionInputs& loaded, const Grid& series,
                                    const Image& b0);

// Corrects the series held whole (the dumps and the log line of the seed's routes go to diag).
// With `fields`, it receives every volume's total field (tesla).
Status correct_whole_series(const CorrectRequest& request, const StudySettings& settings,
                            const CorrectionInputs& loaded, Image& series, const Image& b0, Reporter& reporter,
                            Diagnostics& diag, Image* fields);

// The same correction, volume by volume: where each volume's field comes from.
Result<FieldPlan> plan_correction(const CorrectRequest& request, const CorrectionInputs& loaded, const Grid& series,
                                  const Image& b0);

}  // namespace fieldmend

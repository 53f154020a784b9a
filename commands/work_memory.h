#pragma once
// The memory a command's work takes, from the grids its headers claim, against the budget
// (core/memory_budget.h): checked before the first allocation sized from a claimed grid.

#include <string>

#include "commands/correct_command.h"
#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

// Correct: the B0 map on the series' grid (resampled there when it comes from another grid),
// and the buffers of the volumes in hand.
Status check_correct_memory(const CorrectRequest& request, const Grid& series);

}  // namespace fieldmend

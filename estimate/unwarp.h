#pragma once
// An image moved back by its own displacement: the step every field estimate from images
// repeats, through the correction's one loop, so that an estimated field means what a field
// map means to correct.

#include <array>
#include <vector>

#include "core/acquisition.h"
#include "core/error.h"
#include "correct/correction.h"

namespace fieldmend {

// Volume (shape = nx, ny, nz, x fastest) corrected for a field in Hz along its phase encoding,
// its intensity modulated as asked. An error when the sizes do not match.
Result<std::vector<double>> unwarp_volume(const std::vector<double>& volume, const std::array<int, 3>& shape,
                                          const std::vector<double>& field_hz, const PhaseEncoding& pe,
                                          Modulation modulation = Modulation::jacobian);

}  // namespace fieldmend

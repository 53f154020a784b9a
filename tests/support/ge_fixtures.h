#pragma once
// P-file fixtures for the raw-phase pipeline's tests (fieldmap, commands, CLI and window).

#include <string>
#include <vector>

#include "sim/synthetic_pfile.h"

namespace fmtest {

// Writes calibration_phantom() to path; returns the phantom. Throws when the file cannot be written.
fieldmend::SyntheticPfile write_ge_phantom(const std::string& path);

// The same fields over a one-voxel-wide vertical bar at x = 32: the centre row holds a
// single object voxel, so the edge detection fails.
fieldmend::SyntheticPfile write_ge_bar_phantom(const std::string& path);

// The table the raw-phase pipeline should return for a phantom: per direction the negated line
// fits of its plane, (-slope x, -value at (32, 32), -slope y, -value at (32, 32)).
std::vector<double> expected_ge_table(const fieldmend::SyntheticPfile& phantom);

// Accuracy that the 16-bit samples allow (see ge_fixtures.cpp): tesla per voxel for the
// slopes (columns 0 and 2), tesla for the centre values (columns 1 and 3).
constexpr double ge_slope_tolerance = 1e-12;
constexpr double ge_value_tolerance = 1e-11;

}  // namespace fmtest

#pragma once
// ".calb" calibration tables and gradient scheme files.

#include <array>
#include <string>

#include "core/acquisition.h"
#include "core/error.h"

namespace fieldmend {

// Diffusion directions (g1, g2, g3) as the scheme file holds them, one row a line.
struct GradientScheme {
    static constexpr int capacity = 50;  // the scheme file's own rule; core types have no cap
    std::array<std::array<float, 3>, capacity> rows{};
    int count = 0;  // rows read
};

// Reads `count` numbers ("#" comments allowed); elements not read are 0. The table is
// `count` long unless count is above 65536 and the file is too small to hold `count`
// numbers: then it holds only the numbers read, so that no count becomes an allocation
// larger than the file can fill. values_read (optional) receives how many were actually
// read. An Error for a file that cannot be opened or that the door refuses (formats/input_file.h).
Result<CalibrationTable> read_calibration_table(const std::string& path, int count, int* values_read = nullptr);

// Eddy-current fields reach a few microtesla; a plane that somewhere in a slice of nx x ny
// voxels passes this (a table in mT read as tesla is 1000 times its field) no scanner's
// gradients induce.
constexpr double largest_eddy_field_tesla = 100e-6;
// Refuses a table (four numbers a slice, `nz` slices a direction) whose field somewhere in a
// slice passes largest_eddy_field_tesla, with the figure, the direction and the slice.
Status check_table_plausible(const CalibrationTable& table, int nx, int ny, int nz, const std::string& path);

// count/4 rows, four %15-wide six-significant-digit fields joined by tabs, written
// atomically (formats/atomic_file.h).
Status write_calibration_table(const std::string& path, int count, const double* values);

// Up to `capacity` rows, one a line of any length, each starting with three finite
// numbers (the rest of the line is ignored).
// "#" starts a comment to the end of its line; blank lines and comment lines are no
// rows. An Error for a file that cannot be opened or is not a regular file, and for
// the first line that is not a row, with its line number.
Result<GradientScheme> read_gradient_scheme(const std::string& path);

// One entry per volume: entry 0 has no gradient, entry v = scheme row v-1, each
// component computed as double(float(double(g) * amplitude)) so that results match
// the float rows the scheme was scaled in before. b-values are left 0.
GradientTable scheme_gradients(const GradientScheme& scheme, double amplitude);
// The same scaling of rows already read (an acquisition's scheme gradients, scaled by 1).
GradientTable scheme_gradients(const GradientTable& rows, double amplitude);

}  // namespace fieldmend

#pragma once
// ".calb" calibration tables and gradient scheme files.

#include <optional>
#include <string>

#include "core/types.h"

// Reads `count` numbers ("#" comments allowed); elements not read are 0.
// values_read (optional) receives how many were actually read.
// Nothing for a nullptr path ("ERROR: NULL filename"); an unopenable file reads 0 values.
std::optional<CalibrationTable> read_calibration_table(const char* path, int count,
                                                       int* values_read = nullptr);

// count/4 rows, four %15-wide six-significant-digit fields joined by tabs.
// 0 on success, -1 for no path or a file that cannot be created or fully written.
int write_calibration_table(const char* path, int count, const double* values);

// Fills up to 50 rows; entries a line does not fill are 0. Rows read, or -1.
int read_gradient_scheme(const char* path, GradientScheme& scheme);

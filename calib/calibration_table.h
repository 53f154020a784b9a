#pragma once
// The calibration table: per diffusion direction and slice, the eddy-current field
// (direction map minus B0 map) described by its centre-row and centre-column lines.

#include <optional>
#include <vector>

#include "core/types.h"

// (w-1)*nz rows of four (x slope, centre value along x, y slope, centre value along y),
// row (k-1)*nz + s for direction k and slice s. Volumes 1..w-1 of the series become
// their differences from volume 0. Logs to "log.txt" and dumps "dB_AllDir_rewrite.dat"
// and "grad_dti_calib.txt". Nothing when w < 1 or a slice's edges cannot be found.
std::optional<CalibrationTable> dti_calibration(Volume& volume, const AcquisitionParams& params);

// One direction's difference volume -> 4*nz values; voxels with |value| > 1e-15 are object.
std::optional<std::vector<double>> fit_direction_slices(const double* field, int nx, int ny, int nz);

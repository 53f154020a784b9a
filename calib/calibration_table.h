#pragma once
// The calibration table: per diffusion direction and slice, the eddy-current field
// (direction map minus B0 map) described by its centre-row and centre-column lines.

#include <vector>

#include "calib/field_map_volumes.h"
#include "core/acquisition.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"

namespace fieldmend {

// w = fieldmaps.grid.volumes(). (w-1)*nz rows of four (x slope, centre value along x,
// y slope, centre value along y), row (k-1)*nz + s for direction k and slice s. Volumes
// 1..w-1 of the series become their differences from volume 0. Logs its steps, dumps the
// input as "dB_AllDir_rewrite.dat" (sizes nx, ny, nz, w) and the table as
// "grad_dti_calib.txt" (4 values a line). The object is `inside` (one flag a voxel of a volume)
// when given, else every voxel whose difference is not zero. Errors: a series too small for its
// grid, w < 1 ("Error: Memory allocation failed. "), a slice whose edges cannot be found.
Result<CalibrationTable> dti_calibration(Image& fieldmaps, Reporter& reporter, Diagnostics& diag,
                                         const std::vector<char>* inside = nullptr);
// The same from the volumes of a series of this grid handed over one at a time (two held); the
// input is dumped a volume at a time. The slices of a direction are fitted on the threads.
Result<CalibrationTable> dti_calibration(const Grid& grid, const FieldMapVolumes& volume, Reporter& reporter,
                                         Diagnostics& diag, const std::vector<char>* inside = nullptr);

// One direction's difference volume -> 4*nz values; the object is `inside` when given, else the
// voxels with |value| > 1e-15.
Result<std::vector<double>> fit_direction_slices(const double* field, int nx, int ny, int nz,
                                                 const std::vector<char>* inside = nullptr);

}  // namespace fieldmend

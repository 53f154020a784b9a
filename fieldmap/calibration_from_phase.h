#pragma once
// Calibration table rows from the multi-echo phases of a calibration scan.

#include "core/acquisition.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/reporter.h"
#include "fieldmap/reconstruct.h"

namespace fieldmend {

// phase: nx*ny*nz*nte*w radians (x, y, slice, echo, volume); mask: nx*ny*nz (1.0 object).
// Echo times e*dte when dte > 0, else the acquisition's list ("Error: N echoes but only M
// echo times." when it is shorter than nte). Field maps of every volume, the reference's
// subtracted from each diffusion volume's, described per slice by the two centre-line fits:
// (w-1)*nz rows of four, row (k-1)*nz + s. Dumps the reference map as
// "dB_base_from_calib2Func.dat" and volume 1's map, before the subtraction, as
// "dB_dwi_from_calib2Func.dat" (sizes nx, ny, nz). The edge detection's error when a
// centre line has too few object voxels. The fits' warnings go to reporter.
Result<CalibrationTable> calibration_from_phase(const double* phase, const RawPhaseScan& scan, const double* mask,
                                                Diagnostics& diag, Reporter& reporter = null_reporter());

}  // namespace fieldmend

#pragma once
// The raw-phase pipeline: a P-file of the multi-echo calibration scan becomes a calibration table.

#include <string>

#include "core/acquisition.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/reporter.h"

namespace fieldmend {

// Reads the P-file at path as ge_calibration_scan() (fieldmap/reconstruct.h), reconstructs,
// flips, masks and fits it, and returns the table with every sign changed: (w-1)*nz rows of
// four. Dumps "phase5d.dat" and "mag5d.dat" (sizes nx, ny, nz, nte, w), the two field maps of
// calibration_from_phase, and the table as "grad.txt" (4 values a line). A file that cannot be
// read gives the reader's line followed by "Error: Data read in failed. ", and nothing is dumped;
// a later step's error is followed by "ERROR: P-file, NAME, gives no calibration table!".
Result<CalibrationTable> calibration_from_pfile(const std::string& path, Reporter& reporter, Diagnostics& diag);

}  // namespace fieldmend

#pragma once
// Calibration table rows from the multi-echo phases of a calibration scan, and the whole
// raw-phase pipeline from a GE P-file.

#include <optional>
#include <string>

#include "core/types.h"

// The acquisition a P-file is taken to hold (its own header is not consulted):
// 64 x 64 x 1, 64 echoes 0.704 ms apart, a reference volume and six diffusion directions.
AcquisitionParams ge_calibration_acquisition();

// phase: nx*ny*nz*nte*w radians (x, y, slice, echo, volume); mask: nx*ny*nz (1.0 object).
// Echo times e*dTE when dTE > 0, else the record's list. Field maps of every volume, the
// reference's subtracted from each diffusion volume's, described per slice by the two
// centre-line fits: (w-1)*nz rows of four, row (k-1)*nz + s. Dumps the reference map to
// "dB_base_from_calib2Func.dat" and volume 1's map, before the subtraction, to
// "dB_dwi_from_calib2Func.dat". Nothing when the edge detection fails.
std::optional<CalibrationTable> calibration_from_phase(const double* phase, AcquisitionParams params,
                                                       const double* mask);

// Reads, reconstructs, masks and fits the P-file at path, and returns the table with every
// sign changed; dumps "phase5d.dat", "mag5d.dat", the two field maps and "grad.txt".
// On success params_out receives the acquisition; on failure it is left as it was.
std::optional<CalibrationTable> calibration_from_pfile(const std::string& path, AcquisitionParams& params_out);

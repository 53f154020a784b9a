#pragma once
// The two corrections of a DTI series: B0 map (plus a calibration table's planes),
// or B0 map plus an ECIF map driven by the gradient scheme.

#include "core/types.h"

// Fills out (nx*ny*nz, Volume order) with the plane fields of nz consecutive table
// rows (c0, c1, c2, c3), row z for slice z:
// (c0*(x - nx/2) + c2*(y - ny/2)) + (c3 + c1)*0.5.
void ecif_plane_field(double* out, const double* rows, int nx, int ny, int nz);

// Corrects the series in place: volume 0 for b0, volume v for b0 plus the planes of
// table rows (v-1)*nz .. (v-1)*nz + nz-1 (b0 alone without a table). Dumps its inputs
// and result and logs the acquisition time. False ("nothing") when the work buffer
// cannot be allocated or the arrays are smaller than params says.
bool dti_correction(Volume& series, const Volume& b0, const CalibrationTable* table, AcquisitionParams params);

// Corrects the series in place: volume 0 for b0, volume v for
// b0 + g1*M0 + g2*M1 + g3*M2 + M3 with (g1, g2, g3) = scheme row v-1 (already scaled
// by the gradient amplitude). No dumps, no log line. False as for dti_correction.
bool dti_correction_ecif(Volume& series, const Volume& b0, const Volume& ecif, const GradientScheme& scheme,
                         AcquisitionParams params);

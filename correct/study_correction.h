#pragma once
// Corrections of study data: a field map on another grid brought to the series' grid,
// the plausibility of a field and readout time, and series whose b=0 and diffusion
// volumes sit anywhere (FSL/BIDS gradients).

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"
#include "correct/correction.h"

namespace fieldmend {

// The field map sampled at the centres of the target grid's voxels through the two
// voxel-to-world transforms: trilinear inside the map, the nearest value of the map outside.
Result<Image> resample_field_to_grid(const Image& field, const Grid& target);

// The largest displacement, in voxels, that the field (tesla) implies over the map.
double largest_shift_voxels(const Image& field_tesla, const PhaseEncoding& pe);

// Corrects every volume for the B0 map; volume v with b-value above b0_threshold also for
// an eddy field: the table's k-th direction for the k-th diffusion-weighted volume (table
// rows k*nz .. k*nz + nz-1), refused when the table has fewer directions. A null table:
// B0 map only.
Status correct_volumes_with_table(Image& series, const Image& b0, const CalibrationTable* table,
                                  const GradientTable& gradients, double b0_threshold, const PhaseEncoding& pe,
                                  Reporter& reporter, Modulation modulation = Modulation::none);

// Corrects every volume for the B0 map; each diffusion-weighted volume also for the ECIF
// field of its gradient: unit direction x amplitude x sqrt(b / b_max).
Status correct_volumes_with_ecif(Image& series, const Image& b0, const Image& ecif, const GradientTable& gradients,
                                 double amplitude, double b0_threshold, const PhaseEncoding& pe, Reporter& reporter,
                                 Modulation modulation = Modulation::none);

}  // namespace fieldmend

#pragma once
// The reference the streamed calibration is checked against: the field-map series held whole, every
// direction turned into its difference from the B0 map in place, as calibrate computed it before it
// read the maps a volume at a time. Test code only.

#include <vector>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

// The table: each direction's whole volume masked at once (the object `inside`, else its nonzero
// differences) and fitted slice after slice by the edge fits.
Result<CalibrationTable> whole_series_table(Image fieldmaps, const std::vector<char>* inside);

// The ECIF map (c1, c2, c3, c0): voxel after voxel, the directions' differences summed in order with
// the weights of the pseudo-inverse of the rows (G*g1, G*g2, G*g3, 1); zeros when it has none.
std::vector<double> whole_series_ecif(const Image& fieldmaps, const GradientTable& gradients, double G);

}  // namespace fieldmend

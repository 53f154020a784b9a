#pragma once
// Conditioning of a measured field map before it drives a correction: real maps are noisy at
// the object's edge and undefined outside it. Each step is optional; run_conditioning applies
// them in the order despike, fill, smooth.

#include <vector>

#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

// Inside-the-object flags for the first volume of field's grid (nonzero voxels of mask).
// An error naming both sizes when the mask's volume is not the field's.
Result<std::vector<char>> mask_flags(const Image& mask, const Grid& field_grid);

// Voxels (inside, or all without a mask) that differ from the median of their 3x3x3
// neighbourhood by more than 3 robust standard deviations take that median. The neighbourhood
// holds the voxel and the pairs of neighbours on opposite sides that are both inside, so that
// a field linear in space has its own value as median; the robust standard deviation is 1.4826
// times the median absolute deviation of that neighbourhood from its median (a Hampel filter).
// Voxels with fewer than four such pairs are left alone. Returns how many changed.
int despike_field(Image& field, const std::vector<char>* inside);

// Voxels outside take the mean of their already filled 26 neighbours, layer by layer outwards
// from the inside (the nearest inside voxels first). Without inside voxels nothing changes.
void fill_outside(Image& field, const std::vector<char>& inside);

// A 3-D Gaussian of sigma_mm (the grid's spacing taken in mm from its units; at the grid's edges the weights that fall
// inside it, renormalised). With a mask only inside voxels are weighed and changed (outside
// voxels keep their values). Nothing changes for sigma_mm <= 0.
void smooth_field(Image& field, double sigma_mm, const std::vector<char>* inside);

struct FieldConditioning {
    bool despike = false;
    double smooth_mm = 0;                       // 0: no smoothing
    const std::vector<char>* inside = nullptr;  // the mask; nullptr: no fill, every voxel inside
};

// despike, fill (with a mask), smooth (with the mask, then the outside filled again from the
// smoothed inside), on the first volume of field. An error when the work buffers cannot be had.
Status run_conditioning(Image& field, const FieldConditioning& conditioning);

}  // namespace fieldmend

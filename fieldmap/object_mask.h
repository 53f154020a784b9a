#pragma once
// Object and background, separated slice by slice with Otsu's threshold.

#include <vector>

#include "core/error.h"
#include "core/reporter.h"

namespace fieldmend {

// Mask (1.0 object, 0.0 background), nx*ny*nz in x, y, slice order, from the magnitudes
// of echo nte/2 of volume 0. Each slice has its own threshold; a value at or above it is object.
// "Error: Memory allocation failed. " when the mask cannot be had.
Result<std::vector<double>> object_mask(const double* magnitude, int nx, int ny, int nz, int nte, Reporter& reporter);

// Otsu's threshold of an image of height rows of width values, grey levels 0..255 scaled
// from the image's largest value; the histogram covers columns x0+1..x0+dx-2 and rows
// y0+1..y0+dy-2. Returns immax*t/255, so voxels at the chosen level t count as object.
// An empty window gives reporter.warning("NOT NORMAL thresholdValue = 160") and
// returns immax*160/255. Bit 0 of verbose reports the chosen level and the threshold
// through reporter.detail.
double otsu_threshold(const double* image, int width, int height, int x0, int y0, int dx, int dy, int verbose,
                      Reporter& reporter);

// Otsu's threshold over a whole volume of nx x ny x nz voxels (taken as nx columns of ny*nz rows):
// the mask of a magnitude image and of a series' mean b=0 image.
double volume_otsu_threshold(const double* volume, int nx, int ny, int nz, Reporter& reporter);

}  // namespace fieldmend

#pragma once
// Checks shared by the estimations that walk a field-map series.

#include "core/error.h"
#include "core/image.h"

namespace fieldmend {

// The error "Error: The series holds N values, too few for dim=[nx,ny,nz,w]. " when the
// series holds fewer voxels than its grid's volumes need (or a size of the grid is
// negative), so nothing reads past its end.
Status series_fits(const Image& series);

}  // namespace fieldmend

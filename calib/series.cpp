/*
 * Checks a series' buffer length against its grid's voxel count.
 */
#include "calib/series.h"

namespace fieldmend {

Status series_fits(const Image& series) {
    const Grid& g = series.grid;
    const bool sizes_valid = g.nx() >= 0 && g.ny() >= 0 && g.nz() >= 0;
    // Surplus voxels pass; voxel_count is not reached with a negative x, y or z size.
    if (sizes_valid && series.voxels.size() >= g.voxel_count()) return Status::success();
    return Error(format("Error: The series holds %zu values, too few for dim=[%d,%d,%d,%d]. ", series.voxels.size(),
                        g.nx(), g.ny(), g.nz(), g.volumes()));
}

}  // namespace fieldmend

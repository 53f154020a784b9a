#include "calib/series.h"

#include <cstdio>

bool series_fits(const Volume& volume, const AcquisitionParams& params) {
    const std::size_t volumes = params.w > 0 ? static_cast<std::size_t>(params.w) : 0;
    const bool sizes_valid = params.nx >= 0 && params.ny >= 0 && params.nz >= 0;
    if (sizes_valid && volume.size() >= voxels_per_volume(params) * volumes) return true;
    std::printf("Error: The series holds %zu values, too few for dim=[%d,%d,%d,%d]. \n", volume.size(),
                params.nx, params.ny, params.nz, params.w);
    return false;
}

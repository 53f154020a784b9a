#pragma once
// Checks shared by the estimations that walk a field-map series.

#include <cstddef>

#include "core/types.h"

// Voxels in one volume of the series, 0 when a dimension is negative.
inline std::size_t voxels_per_volume(const AcquisitionParams& params) {
    if (params.nx < 0 || params.ny < 0 || params.nz < 0) return 0;
    return static_cast<std::size_t>(params.nx) * params.ny * params.nz;
}

// Prints a line and returns false when the series is too small for its w volumes
// (or a dimension is negative), so nothing reads past its end.
bool series_fits(const Volume& volume, const AcquisitionParams& params);

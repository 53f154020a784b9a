#pragma once
// P-files synthesised from known fields, for tests, benchmarks and demonstrations.
//
// The file holds the fixed calibration acquisition (ge_calibration_scan(): 64 x 64, one
// slice, 64 echoes 0.704 ms apart, seven volumes). Volume 0 sees b0_field, volume k the
// field b0_field + eddy_planes[k-1]. Every voxel's reconstructed phase grows as
// +gamma*field*TE, so the raw-phase pipeline's table holds the negatives of the planes.

#include <array>
#include <string>
#include <vector>

#include "core/error.h"

namespace fieldmend {

struct SyntheticPfile {
    std::vector<double>
        b0_field;  // 64*64 tesla, x fastest, image orientation as the pipeline reports it (after flip_rows)
    std::vector<double> magnitude;  // 64*64 object magnitude, 0 outside the object
    std::vector<std::array<double, 3>>
        eddy_planes;  // 6 directions: (slope along x per voxel, slope along y per voxel, value at (32,32)), tesla
};

// Writes the P-file: a 39984-byte header and one skipped frame, then big-endian 16-bit
// sample pairs made by the exact inverse of the reconstruction. Errors: a phantom of the
// wrong sizes, a file that cannot be opened or written, no memory for the transform.
Status write_synthetic_pfile(const std::string& path, const SyntheticPfile& phantom);

// A ready phantom: a disc of radius 24 about (32, 32), a faint vial of radius 3 about
// (10, 10), a smooth B0 field and six distinct planes. The vial gives the Otsu search a
// grey level between background and object; over a background of exact zeros the chosen
// level is 0 and the whole slice would count as object.
SyntheticPfile calibration_phantom();

// The field of a plane at voxel (x, y) of a 64 x 64 slice.
inline double eddy_plane_value(const std::array<double, 3>& plane, int x, int y) {
    return plane[0] * (x - 32) + plane[1] * (y - 32) + plane[2];
}

}  // namespace fieldmend

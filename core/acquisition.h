#pragma once
// Acquisition facts as data: how the image was phase-encoded, which gradient each
// volume saw, and the echo record of a multi-echo calibration scan. Sizes live in
// the Grid, never here.

#include <array>
#include <vector>

namespace fieldmend {

// The phase-encode direction of an echo-planar image and its readout.
struct PhaseEncoding {
    int axis = 1;                 // voxel axis 0, 1 or 2 along which voxels are displaced
    int sign = 1;                 // +1 or -1: -1 reverses the displacement (BIDS "j-")
    double readout_time_s = 0.0;  // time of acquisition of the phase-encode train, seconds

    // Voxels of displacement per tesla of field offset, sign included.
    double shift_per_tesla() const;
};

// The diffusion gradient of one volume.
struct GradientDirection {
    double b_value = 0.0;               // s/mm^2; 0 for a volume without diffusion weighting
    std::array<double, 3> direction{};  // per volume; scaled by the gradient amplitude where a flow says so
};

// One entry per volume of a series, any length.
using GradientTable = std::vector<GradientDirection>;

// The eddy-current calibration table: per diffusion direction and slice four
// numbers (x slope, centre value along x, y slope, centre value along y), row
// (v-1)*nz + z for volume v and slice z.
using CalibrationTable = std::vector<double>;

// Echo times of a multi-echo acquisition, and the seed's time of acquisition.
struct AcquisitionParams {
    int nte = 0;                     // echoes
    double tacq_ms = 0.0;            // time of acquisition, milliseconds
    double dte = 0.0;                // echo spacing, seconds; when > 0 the echo times are e * dte
    std::vector<double> echo_times;  // seconds, used when dte is 0
};

}  // namespace fieldmend

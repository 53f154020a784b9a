#pragma once
// Acquisition facts as data: how the image was phase-encoded, which gradient each
// volume saw, and the echo record of a multi-echo calibration scan. Sizes live in
// the Grid, never here.

#include <array>
#include <optional>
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

// What one volume of a series was acquired with. A series may mix phase encodings (a
// reversed-polarity pair, or a run whose volumes alternate).
struct VolumeAcquisition {
    PhaseEncoding pe;
    // b-value and direction: FSL gradients in the scanner frame, scheme rows as written.
    GradientDirection gradient;
};

// Where a series' gradients came from: the rule each route applies to them differs.
enum class GradientSource {
    none,    // no gradients: volume 0 is the b=0 image, volume v >= 1 the v-th direction
    scheme,  // a gradient scheme: volume v >= 1 takes row v-1; no b-values
    fsl,     // .bvec/.bval: every volume its own direction and b-value
};

// The acquisition of every volume of a series, read once (formats/acquisition_reader.h).
struct Acquisition {
    std::vector<VolumeAcquisition> volumes;
    GradientSource gradient_source = GradientSource::none;

    // The gradients alone, one entry a volume.
    GradientTable gradients() const;
    // The phase encoding all volumes share, or nothing when they differ (or there are none).
    std::optional<PhaseEncoding> shared_pe() const;
    // The largest |shift_per_tesla()| over the volumes.
    double largest_shift_per_tesla() const;
};

// The eddy-current calibration table: per diffusion direction and slice four
// numbers (x slope, centre value along x, y slope, centre value along y), row
// (v-1)*nz + z for volume v and slice z.
using CalibrationTable = std::vector<double>;

// Echo times of a multi-echo acquisition, and the original time of acquisition.
struct AcquisitionParams {
    int nte = 0;                     // echoes
    double tacq_ms = 0.0;            // time of acquisition, milliseconds
    double dte = 0.0;                // echo spacing, seconds; when > 0 the echo times are e * dte
    std::vector<double> echo_times;  // seconds, used when dte is 0
};

}  // namespace fieldmend

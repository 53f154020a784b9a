#pragma once
// What Correct and Distort share: the fields a series is corrected (or distorted) for and how
// the series was acquired. Both read them through the same routines, so a distortion made with
// these values is undone by a correction with the same values.

#include <optional>
#include <string>

#include "correct/correction.h"

namespace fieldmend {

struct FieldRequest {
    std::string b0_path;
    bool use_calibration = false;     // the "Use:" check button
    std::string calibration_path;     // ".calb" table, or an ECIF map (a name of an image format)
    std::string scheme_path;          // gradient scheme, read for an ECIF map only
    double acquisition_time_ms = 44;  // "Time of acquisition (in milliseconds)"
    double gradient_amplitude = 4;    // G/cm, scales the scheme for an ECIF map

    // Study data (NIfTI, BIDS sidecars, FSL gradients); the defaults keep the original run.
    std::string pe_direction;              // i j k i- j- k- (or x y z ...); empty: the sidecar's, else j
    std::optional<double> readout_time_s;  // --readout-time, seconds; replaces acquisition_time_ms
    bool acquisition_time_given = true;    // false: the sidecar's readout time, else acquisition_time_ms
    std::string field_units;               // T, Hz or rad/s; empty: the field map's sidecar, else T
    std::string json_path;                 // the series' sidecar; empty: the one beside the series
    std::string bvec_path, bval_path;      // FSL gradients; empty: those beside a NIfTI series
    double b0_threshold = 50;              // s/mm^2: volumes at or below it get the B0 field only
    double direction_tolerance_deg = 5;    // a volume's gradient against a table's recorded directions
    bool plausibility_guard = true;        // refuse implausible displacements and times under 1 ms

    // What the correction does to intensities besides moving them (off by default).
    Modulation modulation = Modulation::none;  // jacobian: intensities times 1 + d(shift)/d(pe)
};

}  // namespace fieldmend

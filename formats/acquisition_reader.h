#pragma once
// The one reader of a series' acquisition: the phase encoding, readout time and gradient of
// every volume, from the header's affine, the BIDS sidecar, FSL .bvec/.bval, a gradient
// scheme, the time of acquisition and what the command line overrides. Every command that
// needs an acquisition asks here, so that correct, distort and calibrate agree on it.

#include <optional>
#include <string>
#include <vector>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"
#include "formats/sidecar.h"

namespace fieldmend {

// Where the acquisition comes from; empty names and unset values are looked for or defaulted.
struct AcquisitionSources {
    std::string image_path;            // the series: its sidecar and gradients are looked for beside it
    std::string json_path;             // the sidecar; empty: the one beside the series, if any
    std::string bvec_path, bval_path;  // FSL gradients; empty: those beside a NIfTI series
    std::string scheme_path;           // a gradient scheme, read when no FSL gradients are found
    // How many diffusion-weighted volumes the scheme must cover (volume v >= 1 takes row v-1).
    int scheme_rows_needed = 0;

    std::optional<std::string> pe_direction;  // i j k i- j- k- (or x y z ...); else the sidecar's, else j
    std::optional<double> readout_time_s;     // seconds; overrides the sidecar's
    // The time of acquisition in milliseconds, as typed (--tacq, the window's field). Given, it
    // overrides the sidecar; not given, it is the default when there is no sidecar.
    double acquisition_time_ms = 44;
    bool acquisition_time_given = true;
    // Refuse a given time under 1 ms (seconds typed as milliseconds) instead of warning.
    bool refuse_sub_millisecond = false;
};

struct AcquisitionReading {
    Acquisition acquisition;           // one entry a volume of the series
    std::optional<Sidecar> sidecar;    // the series' sidecar, when there was one
    std::vector<std::string> files;    // every file read, for the output-replaces-input check
    std::string bvec_path, bval_path;  // the FSL gradients used, if any
    int scheme_rows = 0;               // the rows the gradient scheme holds, when one was read
    // Where the run's assumptions came from, for the QC record: "given" (the request), "sidecar
    // PATH (how)", or "default ...".
    std::string readout_time_source, pe_direction_source;
    // Where the readout time came from: "given", "the time of acquisition", or the sidecar's
    // name and field ("dwi.json (TotalReadoutTime)").
    std::string readout_origin;
    bool readout_from_sidecar = false;
};

// Reads the acquisition of a series of this grid and format. Says in one line (reporter.info)
// every value it takes from a file or overrides, and refuses anything that cannot be right
// before any voxel is read: an unknown direction, a sidecar without a readout time, a phase-encode
// axis of one voxel, gradients that do not match the volumes.
Result<AcquisitionReading> read_acquisition(const AcquisitionSources& sources, const Grid& grid,
                                            const std::string& format, Reporter& reporter);

// Every volume of b over the threshold has a direction: a zero gradient there (a b=1000 volume
// whose bvec is 0 0 0) is refused, naming the volume and the files.
Status check_weighted_directions(const AcquisitionReading& reading, double b0_threshold);

// The time of acquisition in seconds. A time of 0.001 ms or less cannot be right: it gives
// reporter.warning("Warning: Acq time is toooo short.") and 44.864 ms instead.
double acquisition_seconds(double tacq_ms, Reporter& reporter);

// FSL gradients as stored (the image's voxel axes, x flipped for an affine of positive
// determinant) turned into the scanner frame: x flipped back where the determinant is positive,
// then rotated by the voxel axes' directions. An image without a qform or sform (Analyze) is
// taken as FSL takes it: radiological, its voxel axes the scanner's.
GradientTable fsl_gradients_in_scanner_frame(const GradientTable& stored, const Grid& grid);

}  // namespace fieldmend

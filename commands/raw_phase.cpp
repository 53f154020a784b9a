/*
 * Runs raw frames through reconstruction, row flips, masking and the fit, each step working on the
 * arrays the one before left. The scan description fixes the frame count and the array sizes, so a
 * file is read as that one protocol. Large buffers are released once their last reader is done, so
 * a new step that needs one must come before its release.
 */
#include "commands/raw_phase.h"

#include <cstdint>
#include <new>
#include <vector>

#include "fieldmap/calibration_from_phase.h"
#include "fieldmap/object_mask.h"
#include "fieldmap/reconstruct.h"
#include "formats/pfile.h"

namespace fieldmend {

namespace {
const char* const read_failed = "Error: Data read in failed. ";
}  // namespace

Result<CalibrationTable> calibration_from_pfile(const std::string& path, Reporter& reporter, Diagnostics& diag) {
    const RawPhaseScan scan = ge_calibration_scan();
    const int nx = scan.grid.nx(), ny = scan.grid.ny(), nz = scan.grid.nz(), nte = scan.acquisition.nte,
              w = scan.grid.volumes();

    auto frames = read_pfile(path, frame_count(scan), frame_values(scan));
    if (!frames) return frames.error().with_context(read_failed);
    // The steps after the read know no file: their errors get its name here.
    const auto failed = [&path](const Error& e) {
        return e.with_context(format("ERROR: P-file, %s, gives no calibration table!", path.c_str()));
    };
    const std::size_t count = scan_array_values(scan);
    std::vector<double> phase, magnitude;
    // Running out of memory here becomes an error result instead of an exception leaving the
    // function.
    try {
        phase.resize(count);
        magnitude.resize(count);
    } catch (const std::bad_alloc&) {
        return failed(Error(read_failed));
    }
    if (Status made = reconstruct_phase_magnitude(frames->data(), scan, phase.data(), magnitude.data()); !made)
        return failed(made.error());
    std::vector<std::int16_t>().swap(*frames);  // not needed again: free it before the field maps

    // Both arrays are flipped before the dumps and the mask, so that a mask index means the same
    // voxel in either.
    flip_rows(magnitude.data(), scan);
    flip_rows(phase.data(), scan);
    const std::vector<int> sizes{nx, ny, nz, nte, w};
    diag.doubles("phase5d.dat", phase.data(), sizes);
    diag.doubles("mag5d.dat", magnitude.data(), sizes);

    auto mask = object_mask(magnitude.data(), nx, ny, nz, nte, reporter);
    std::vector<double>().swap(magnitude);  // likewise
    if (!mask) return failed(mask.error().with_context(read_failed));
    auto table = calibration_from_phase(phase.data(), scan, mask->data(), diag, reporter);
    if (!table) return failed(table.error());
    // Negated before the dump, so grad.txt shows the table as it is returned.
    for (double& v : *table) v = -v;

    diag.matrix_text("grad.txt", table->data(), {4, (w - 1) * nz}, false);
    return table;
}

}  // namespace fieldmend

/*
 * Turns multi-echo phases into calibration rows. Volume 0 is fitted first and kept as the
 * reference. Each later volume is fitted with the same echo times, has the reference subtracted
 * voxel by voxel and goes through edge detection, whose four values per slice are copied into that
 * volume's block of the table. An error in any volume ends the call without a table.
 */
#include "fieldmap/calibration_from_phase.h"

#include <algorithm>
#include <new>
#include <vector>

#include "fieldmap/edge_detect.h"
#include "fieldmap/field_fit.h"

namespace fieldmend {

Result<CalibrationTable> calibration_from_phase(const double* phase, const RawPhaseScan& scan, const double* mask,
                                                Diagnostics& diag, Reporter& reporter) {
    const int nx = scan.grid.nx(), ny = scan.grid.ny(), nz = scan.grid.nz(), nte = scan.acquisition.nte,
              w = scan.grid.volumes();
    // From here w is at least 1, so w - 1 cannot turn negative before its cast; w = 1 gives an
    // empty table.
    if (nx <= 0 || ny <= 0 || nz <= 0 || nte <= 0 || w <= 0) return CalibrationTable{};

    const AcquisitionParams& acquisition = scan.acquisition;
    std::vector<double> echo_times(nte, 0.0);
    if (acquisition.dte > 0) {
        // Starting at 0 is enough: the field comes from the slope alone, which a shift common to
        // all echo times leaves unchanged.
        for (int e = 0; e < nte; ++e) echo_times[e] = e * acquisition.dte;
    } else {
        if (nte > static_cast<int>(acquisition.echo_times.size()))
            return Error(format("Error: %d echoes but only %d echo times.", nte,
                                static_cast<int>(acquisition.echo_times.size())));
        for (int e = 0; e < nte; ++e) echo_times[e] = acquisition.echo_times[e];
    }

    const std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;
    const std::size_t volume = voxels * nte;
    CalibrationTable table;
    std::vector<double> reference, difference;
    try {
        table.assign(4 * static_cast<std::size_t>(w - 1) * nz, 0.0);
        reference.resize(voxels);
        difference.resize(voxels);
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    const std::vector<int> sizes{nx, ny, nz};
    fit_field_map(reference.data(), phase, echo_times.data(), nx, ny, nz, nte, reporter);
    diag.doubles("dB_base_from_calib2Func.dat", reference.data(), sizes);

    for (int k = 1; k < w; ++k) {
        fit_field_map(difference.data(), phase + k * volume, echo_times.data(), nx, ny, nz, nte, reporter);
        if (k == 1) diag.doubles("dB_dwi_from_calib2Func.dat", difference.data(), sizes);
        for (std::size_t p = 0; p < voxels; ++p) difference[p] -= reference[p];
        auto rows = edge_detect_1d(difference.data(), nx, ny, nz, mask);
        if (!rows) return rows.error();
        // With nz = 3, volume 2 starts at element 4 * 1 * 3 = 12, right after volume 1's twelve
        // values.
        std::copy(rows->begin(), rows->end(), table.begin() + 4 * static_cast<std::size_t>(k - 1) * nz);
    }
    return table;
}

}  // namespace fieldmend

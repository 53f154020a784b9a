#include "fieldmap/calibration_from_phase.h"

#include <cstdio>
#include <new>
#include <vector>

#include "fieldmap/edge_detect.h"
#include "fieldmap/field_fit.h"
#include "fieldmap/object_mask.h"
#include "formats/pfile.h"
#include "fieldmap/reconstruct.h"
#include "formats/dump.h"

AcquisitionParams ge_calibration_acquisition() {
    AcquisitionParams p;
    p.nx = 64;
    p.ny = 64;
    p.nz = 1;
    p.nte = 64;
    p.w = 7;
    p.dte = 0.000704;
    return p;
}

std::optional<CalibrationTable> calibration_from_phase(const double* phase, AcquisitionParams params,
                                                       const double* mask) {
    const int nx = params.nx, ny = params.ny, nz = params.nz, nte = params.nte, w = params.w;
    if (nx <= 0 || ny <= 0 || nz <= 0 || nte <= 0 || w <= 0) return CalibrationTable{};

    // Echo times sized from the echo count: the record's list holds only 128.
    std::vector<double> echo_times(nte, 0.0);
    if (params.dte > 0) {
        for (int e = 0; e < nte; ++e) echo_times[e] = e * params.dte;
    } else {
        if (nte > static_cast<int>(params.echo_times.size())) {
            std::printf("Error: %d echoes but only %d echo times.\n", nte, static_cast<int>(params.echo_times.size()));
            return std::nullopt;
        }
        for (int e = 0; e < nte; ++e) echo_times[e] = params.echo_times[e];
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
        std::printf("Error: Memory allocation failed. \n");
        return std::nullopt;
    }
    // The maps are dumped with the acquisition's own dimensions (64, 64, 1 for a P-file).
    const int dims[3] = {nx, ny, nz};
    fit_field_map(reference.data(), phase, echo_times.data(), nx, ny, nz, nte);
    dump_doubles("dB_base_from_calib2Func.dat", reference.data(), 3, dims);

    for (int k = 1; k < w; ++k) {
        fit_field_map(difference.data(), phase + k * volume, echo_times.data(), nx, ny, nz, nte);
        if (k == 1) dump_doubles("dB_dwi_from_calib2Func.dat", difference.data(), 3, dims);
        for (std::size_t p = 0; p < voxels; ++p) difference[p] -= reference[p];
        auto rows = edge_detect_1d(difference.data(), nx, ny, nz, mask);
        if (!rows) return std::nullopt;
        std::copy(rows->begin(), rows->end(), table.begin() + 4 * static_cast<std::size_t>(k - 1) * nz);
    }
    return table;
}

std::optional<CalibrationTable> calibration_from_pfile(const std::string& path, AcquisitionParams& params_out) {
    const AcquisitionParams params = ge_calibration_acquisition();
    const int nx = params.nx, ny = params.ny, nz = params.nz, nte = params.nte, w = params.w;

    auto frames = read_pfile(path, params);
    if (!frames) {
        std::printf("Error: Data read in failed. \n");
        return std::nullopt;
    }
    const std::size_t count = static_cast<std::size_t>(nx) * ny * nz * nte * w;
    std::vector<double> phase, magnitude;
    try {
        phase.resize(count);
        magnitude.resize(count);
    } catch (const std::bad_alloc&) {
        std::printf("Error: Data read in failed. \n");
        return std::nullopt;
    }
    reconstruct_phase_magnitude(frames->data(), params, phase.data(), magnitude.data());
    frames.reset();

    flip_rows(magnitude.data(), params);
    flip_rows(phase.data(), params);
    const int dims[5] = {nx, ny, nz, nte, w};
    dump_doubles("phase5d.dat", phase.data(), 5, dims);
    dump_doubles("mag5d.dat", magnitude.data(), 5, dims);

    auto mask = object_mask(magnitude.data(), nx, ny, nz, nte);
    std::vector<double>().swap(magnitude);  // not needed again: free it before the field maps
    if (!mask) {
        std::printf("Error: Data read in failed. \n");
        return std::nullopt;
    }
    auto table = calibration_from_phase(phase.data(), params, mask->data());
    if (!table) return std::nullopt;
    for (double& v : *table) v = -v;

    params_out.nx = params.nx;
    params_out.ny = params.ny;
    params_out.nz = params.nz;
    params_out.nte = params.nte;
    params_out.w = params.w;
    params_out.dte = params.dte;
    const int table_dims[2] = {4, (w - 1) * nz};
    dump_matrix_text("grad.txt", table->data(), 2, table_dims, dump_replace);
    return table;
}

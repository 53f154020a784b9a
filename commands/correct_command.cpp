#include "commands/output_names.h"
#include "commands/correct_command.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "correct/correction.h"
#include "formats/analyze.h"
#include "formats/calibration_files.h"

namespace {

// Sizes missing from a header count as 1: a 3-D series is one volume, a 2-D one one slice.
int size_or_one(const VolumeInfo& info, int axis) { return axis < info.dim_count ? info.dims[axis] : 1; }

// Reads the image of a summarised header; nothing (after the reader's line) on failure.
std::optional<Volume> read_image(const std::string& image_name, const VolumeInfo& info) {
    return read_analyze_image(image_name.c_str(), info.dim_count, info.dims.data(), info.datatype,
                              info.dims[static_cast<std::size_t>(info.dim_count)] == -1);
}

// The ECIF branch: reads and checks the map and the scheme, then corrects.
// False when the command has to end (the line has been printed).
bool correct_with_ecif_map(const CorrectRequest& request, Volume& series, const Volume& b0,
                           const AcquisitionParams& params, std::vector<std::string>& inputs) {
    VolumeInfo info;
    if (read_volume_info_with_extents(request.calibration_path.c_str(), info) == -1) return false;
    const auto image_name = image_name_for(request.calibration_path.c_str());
    inputs.push_back(*image_name);
    const auto ecif = read_image(*image_name, info);
    if (!ecif) {
        std::printf("ERROR: Calib 3D file read error! \n No ECIF correction...\n");
        return false;
    }
    const std::size_t voxels = b0.size();
    if (ecif->size() != 4 * voxels) {
        std::printf("ERROR: ECIF map %s holds %zu voxels; four volumes of %d x %d x %d need %zu! "
                    "No ECIF correction...\n",
                    request.calibration_path.c_str(), ecif->size(), params.nx, params.ny, params.nz, 4 * voxels);
        return false;
    }

    GradientScheme scheme;
    const int rows = read_gradient_scheme(request.scheme_path.c_str(), scheme);
    if (rows < 0) {
        std::printf("ERROR: Gradient scheme file, %s, cannot be opened! No ECIF correction...\n",
                    request.scheme_path.c_str());
        return false;
    }
    const int directions = params.w - 1;
    if (rows < directions) {
        std::printf("ERROR: Gradient scheme %s has %d rows (at most %d are read); the DTI series has %d "
                    "diffusion-weighted volumes! No ECIF correction...\n",
                    request.scheme_path.c_str(), rows, GradientScheme::capacity, directions);
        return false;
    }
    for (int r = 0; r < rows; ++r)
        for (float& g : scheme.rows[static_cast<std::size_t>(r)])
            g = static_cast<float>(static_cast<double>(g) * request.gradient_amplitude);
    return dti_correction_ecif(series, b0, *ecif, scheme, params);
}

// The table branch: reads and checks the table, then corrects.
bool correct_with_table(const CorrectRequest& request, Volume& series, const Volume& b0,
                        const AcquisitionParams& params) {
    const char* path = request.calibration_path.c_str();
    if (!std::ifstream(path)) {
        std::printf("ERROR: Calibration file, %s, cannot be opened! Ending correction process...\n", path);
        return false;
    }
    const long long wanted = 4LL * (params.w - 1) * params.nz;
    if (wanted > std::numeric_limits<int>::max()) {
        std::printf("ERROR: a table for %d directions of %d slices is too large! Ending correction process...\n",
                    params.w - 1, params.nz);
        return false;
    }
    const int count = static_cast<int>(wanted);
    int values_read = 0;
    const auto table = read_calibration_table(path, count, &values_read);
    if (!table || values_read < count) {
        std::printf("ERROR: Calibration file, %s, holds %d numbers; %d directions of %d slices need %d! "
                    "Ending correction process...\n",
                    path, values_read, params.w - 1, params.nz, count);
        return false;
    }
    return dti_correction(series, b0, &*table, params);
}

}  // namespace

CorrectResult run_correct_command(const CorrectRequest& request, Dialogs& dialogs) {
    CorrectResult result;
    result.status = CommandStatus::failed;

    VolumeInfo dti_info;
    if (read_volume_info_with_extents(request.dti_path.c_str(), dti_info) == -1) return result;
    result.dti_image_name = *image_name_for(request.dti_path.c_str());
    auto series = read_image(result.dti_image_name, dti_info);
    if (!series) {
        std::printf("ERROR: DTI file read error! \nData could not be loaded! Ending correction process...\n");
        return result;
    }

    VolumeInfo b0_info;
    if (read_volume_info(request.b0_path.c_str(), b0_info) == -1) return result;
    result.b0_image_name = *image_name_for(request.b0_path.c_str());
    const auto b0 = read_image(result.b0_image_name, b0_info);
    if (!b0) {
        std::printf("ERROR: B0 map file read error! \nData could not be loaded! Ending correction process...\n");
        return result;
    }

    AcquisitionParams params;
    params.nx = static_cast<std::int16_t>(size_or_one(dti_info, 0));
    params.ny = static_cast<std::int16_t>(size_or_one(dti_info, 1));
    params.nz = static_cast<std::int16_t>(size_or_one(dti_info, 2));
    params.w = static_cast<std::int16_t>(size_or_one(dti_info, 3));
    params.tacq_ms = request.acquisition_time_ms;
    params.fov = dti_info.field_of_view;

    const std::size_t voxels = static_cast<std::size_t>(params.nx) * static_cast<std::size_t>(params.ny) *
                               static_cast<std::size_t>(params.nz);
    if (b0->size() != voxels) {
        std::printf("ERROR: B0 map %s holds %zu voxels; the DTI series %s needs %d x %d x %d = %zu! "
                    "Ending correction process...\n",
                    request.b0_path.c_str(), b0->size(), request.dti_path.c_str(), params.nx, params.ny, params.nz,
                    voxels);
        return result;
    }

    // Every file read, so that the output can never replace one of them.
    std::vector<std::string> inputs{request.dti_path, result.dti_image_name, request.b0_path, result.b0_image_name};
    bool corrected;
    if (!request.use_calibration) {
        corrected = dti_correction(*series, *b0, nullptr, params);
    } else {
        inputs.push_back(request.calibration_path);
        if (matches_pattern(request.calibration_path, "*.hdr")) {
            inputs.push_back(request.scheme_path);
            corrected = correct_with_ecif_map(request, *series, *b0, params, inputs);
        } else {
            corrected = correct_with_table(request, *series, *b0, params);
        }
    }
    // A series the correction did not finish is never saved as if it were corrected.
    if (!corrected) return result;

    auto header = read_analyze_header(request.dti_path.c_str());
    if (!header) {
        std::printf("ERROR: DTI header %s could not be read again! Nothing written.\n", request.dti_path.c_str());
        return result;
    }
    header->datatype = 64;
    header->bitpix = 64;

    const auto chosen = ask_output_name(dialogs, {ChooserKind::save_new, "DTI File", "Header Files (*.hdr)\t"}, ".hdr");
    if (!chosen) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::string& name = *chosen;
    const std::string image_name = *image_name_for(name.c_str());
    if (output_replaces_input({name, image_name}, inputs)) return result;

    bool written = true;
    if (write_analyze_header(name.c_str(), *header) != 0) {
        std::printf("ERROR: could not write output header file!\n");
        written = false;
    }
    if (write_analyze_image(image_name.c_str(), *header, series->data()) != 0) {
        std::printf("ERROR: could not write output image file!\n");
        written = false;
    }
    if (!written) return result;
    dialogs.show_message("Correction finished!");
    result.status = CommandStatus::written;
    return result;
}

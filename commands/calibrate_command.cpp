#include "commands/output_names.h"
#include "commands/calibrate_command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "calib/calibration_table.h"
#include "calib/ecif_estimate.h"
#include "calib/series.h"
#include "formats/analyze.h"
#include "formats/calibration_files.h"

namespace {

constexpr const char* save_title = "Save Calibration File";
constexpr const char* finished_message = "Calibration finished!";

// The estimation has printed why; nothing is left to save.
CommandStatus estimation_failed(const AcquisitionParams& p) {
    std::printf("ERROR: No calibration could be estimated from field maps of dim=[%d,%d,%d,%d]!\n"
                "Calibration stopped!\n",
                p.nx, p.ny, p.nz, p.w);
    return CommandStatus::failed;
}

std::optional<std::string> ask_save_name(Dialogs& dialogs, const char* filter, const char* extension) {
    return ask_output_name(dialogs, FileRequest{ChooserKind::save_new, save_title, filter}, extension);
}

CommandStatus write_table_form(Volume& volume, const AcquisitionParams& params, const std::vector<std::string>& inputs,
                               Dialogs& dialogs) {
    auto table = dti_calibration(volume, params);
    if (!table) return estimation_failed(params);
    auto name = ask_save_name(dialogs, "Calibration Files (*.calb)\t", ".calb");
    if (!name) return CommandStatus::cancelled;
    if (output_replaces_input({*name}, inputs)) return CommandStatus::failed;
    const int count = 4 * (params.w - 1) * params.nz;
    CommandStatus status = CommandStatus::written;
    if (write_calibration_table(name->c_str(), count, table->data()) != 0) {
        std::printf("ERROR: Calibration file could not be written!\n");
        status = CommandStatus::failed;
    }
    // The box is all a window user sees: it must not claim a file that was not written.
    if (status == CommandStatus::written) dialogs.show_message(finished_message);
    return status;
}

CommandStatus write_ecif_form(Volume& volume, AnalyzeHeader header, const AcquisitionParams& params,
                              const CalibrateRequest& request, const std::vector<std::string>& inputs,
                              Dialogs& dialogs) {
    const std::string& scheme_path = request.scheme_path;
    GradientScheme scheme;
    const int rows = read_gradient_scheme(scheme_path.c_str(), scheme);
    if (rows < 0) {
        std::printf("ERROR: Gradient scheme file, %s, could not be opened!\nCalibration stopped!\n",
                    scheme_path.c_str());
        return CommandStatus::failed;
    }
    const int directions = params.w - 1;
    if (rows < directions) {
        std::printf("ERROR: Gradient scheme file, %s, holds %d directions; the field maps need %d!\n"
                    "Calibration stopped!\n",
                    scheme_path.c_str(), rows, directions);
        return CommandStatus::failed;
    }
    double G = request.gradient_amplitude;
    if (!(G >= 1e-6)) {
        dialogs.show_message("Warning: Keep the same diffusion \n weighting gradient amplitude.");
        G = 1;
    }
    auto map = estimate_ecif_map(volume, params, scheme, G);
    if (!map) return estimation_failed(params);
    auto name = ask_save_name(dialogs, "Header Files (*.hdr)\t", ".hdr");
    if (!name) return CommandStatus::cancelled;
    const std::string image = *image_name_for(name->c_str());
    if (output_replaces_input({*name, image}, inputs)) return CommandStatus::failed;

    header.datatype = 64;
    header.bitpix = 64;
    header.dim[4] = 4;
    // The map is four volumes of the grid: sizes past the fourth would promise data it lacks.
    if (header.dim[0] > 4) header.dim[0] = 4;
    CommandStatus status = CommandStatus::written;
    if (write_analyze_header(name->c_str(), header) != 0) {
        std::printf("ERROR: could not write output header file!\n");
        status = CommandStatus::failed;
    }
    if (write_analyze_image(image.c_str(), header, map->data()) != 0) {
        std::printf("ERROR: could not write output image file!\n");
        status = CommandStatus::failed;
    }
    // The box is all a window user sees: it must not claim a file that was not written.
    if (status == CommandStatus::written) dialogs.show_message(finished_message);
    return status;
}

}  // namespace

CommandStatus run_calibrate_command(const CalibrateRequest& request, Dialogs& dialogs) {
    const std::string& path = request.field_map_path;
    if (path.empty()) {
        std::printf("ERROR: filename missing! Fill out fields completely!\n");
        return CommandStatus::failed;
    }
    const auto header = read_analyze_header(path.c_str());
    if (!header) {
        std::printf("ERROR: File read error!\nCould not open: %s\nCalibration stopped!\n", path.c_str());
        return CommandStatus::failed;
    }
    const auto image = image_name_for(path.c_str());
    auto volume = image ? read_analyze_image_for(image->c_str(), *header) : std::nullopt;
    if (!volume) {
        std::printf("ERROR: Data file read error! \nData could not be loaded! Ending calibration process...\n");
        return CommandStatus::failed;
    }

    AcquisitionParams params{};
    params.nx = header->dim[1];
    params.ny = header->dim[2];
    params.nz = header->dim[3];
    // A three-dimensional file has no fourth dimension, whatever dim[4] holds (writers
    // often leave 1 there): no volume count, rather than a B0 map alone.
    params.w = header->dim[0] >= 4 ? header->dim[4] : 0;
    for (int i = 0; i < 3; ++i) params.fov[i] = static_cast<double>(header->dim[i + 1]) * header->pixdim[i + 1];
    // A header whose dimensions promise more voxels than its image holds (a third
    // dimension with a stale fourth, say) would send the estimations past the data.
    if (!series_fits(*volume, params)) {
        std::printf("ERROR: Data file read error! \nData could not be loaded! Ending calibration process...\n");
        return CommandStatus::failed;
    }

    const std::vector<std::string> inputs{path, *image, request.scheme_path};
    if (request.scheme_path.empty()) return write_table_form(*volume, params, inputs, dialogs);
    return write_ecif_form(*volume, *header, params, request, inputs, dialogs);
}

#include "commands/phantom_command.h"

#include <filesystem>
#include <system_error>

#include "sim/synthetic_pfile.h"

namespace fs = std::filesystem;

namespace fieldmend {

PhantomResult run_phantom_command(const PhantomRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    PhantomResult result;
    const auto chosen = context.dialogs.choose_file({ChooserKind::save_new, "Phantom Folder", ""});
    if (!chosen || chosen->empty()) {
        result.status = CommandStatus::cancelled;
        return result;
    }
    const fs::path dir = *chosen;
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec)) {
            reporter.error("ERROR: " + dir.string() + " exists and is not a folder; nothing written.");
            return result;
        }
        if (!fs::is_empty(dir, ec) && !context.dialogs.confirm_replace(dir.string())) {
            reporter.error("ERROR: Folder " + dir.string() +
                           " is not empty; nothing written. Choose a new folder, or give --force to replace the "
                           "phantom's files in it.");
            return result;
        }
    } else if (!fs::create_directories(dir, ec) || ec) {
        reporter.error("ERROR: Folder " + dir.string() + " could not be created: " + ec.message());
        return result;
    }

    auto phantom = make_phantom(request.options);
    if (!phantom) {
        reporter.error(phantom.error());
        return result;
    }
    const std::string extension = request.nifti ? ".nii.gz" : ".hdr";
    if (const Status written = write_phantom_files(dir.string(), *phantom, extension); !written) {
        reporter.error(
            written.error().with_context("ERROR: The phantom could not be written to " + dir.string() + "."));
        return result;
    }
    // The GE pipeline changes the sign of the fields it fits (the scanner's phase falls as
    // the field rises); the synthesiser's phase rises with the fields it is given. Handing
    // it the negated fields makes `ge` return the planes themselves, calibration_truth.calb.
    SyntheticPfile pfile;
    pfile.magnitude = phantom->pfile.magnitude;
    for (double b : phantom->pfile.b0_field) pfile.b0_field.push_back(-b);
    for (const auto& p : phantom->pfile.eddy_planes) pfile.eddy_planes.push_back({-p.slope_x, -p.slope_y, -p.value});
    const std::string pfile_path = (dir / "calibration.p").string();
    if (const Status written = write_synthetic_pfile(pfile_path, pfile); !written) {
        reporter.error(written.error().with_context("ERROR: The P-file " + pfile_path + " could not be written."));
        return result;
    }
    reporter.info(format("Phantom written to %s: %d x %d x %d voxels, %d volumes, seed %u.", dir.c_str(), phantom->nx,
                         phantom->ny, phantom->nz, phantom->nw, request.options.seed));
    reporter.info(format("Largest displacement along y: %.2f voxels (time of acquisition %g ms).",
                         phantom->max_shift_voxels, phantom->tacq_ms));
    reporter.info(format("Files: fieldmaps%s scheme.txt dti%s b0%s truth%s calibration.p fieldmaps_truth.calb "
                         "calibration_truth.calb fieldmend.ini README.txt",
                         extension.c_str(), extension.c_str(), extension.c_str(), extension.c_str()));
    result.folder = dir.string();
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

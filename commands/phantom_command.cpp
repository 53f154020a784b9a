/*
 * Writes the phantom's files into a folder the user picks. The folder is settled first, then the
 * phantom is made, then its images, the reversed-polarity pair and the P-file go out in that
 * order. One Phantom held in memory feeds all three writers, so they describe the same fields. A
 * step that fails returns at once with the status still at its initial failed; only the end of the
 * run sets written and the folder's name. Files from the steps before a failure stay in the
 * folder.
 */
#include "commands/phantom_command.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "correct/distortion.h"
#include "formats/atomic_file.h"
#include "formats/image_io.h"
#include "sim/synthetic_pfile.h"

namespace fs = std::filesystem;

namespace fieldmend {

namespace {

// Goes into the sidecars of both images and of the field, so it must be the same text in all three
// for them to be matched.
constexpr const char* pair_identifier = "phantom_pepolar";

// ordered_json keeps keys in the order they were set, so a sidecar reads in the order of the
// assignments that filled it.
Status write_json(const std::string& path, const nlohmann::ordered_json& j) {
    const std::string text = j.dump(2) + "\n";
    return write_file_atomically(path, text.data(), text.size(), "ERROR: " + path + " could not be created!",
                                 "ERROR: " + path + " could not be written!");
}

// The b=0 image distorted by the smooth B0 field with either polarity along y (the forward model with
// the Jacobian), as BIDS fmap images with their sidecars, and the field itself in Hz.
Status write_pepolar_pair(const fs::path& dir, const Phantom& ph) {
    const std::size_t nv = static_cast<std::size_t>(ph.nx) * ph.ny * ph.nz;
    Image image;
    image.grid = phantom_grid(ph, 1);
    WriteOptions options;
    options.nifti_datatype = NiftiDatatype::float64;
    for (const auto& [name, sign] : {std::pair<const char*, int>{"b0_AP", 1}, {"b0_PA", -1}}) {
        PhaseEncoding pe;
        pe.axis = 1;
        pe.sign = sign;
        // The phantom holds its acquisition time in milliseconds, the phase encoding takes
        // seconds: 50 ms becomes 0.05.
        pe.readout_time_s = ph.tacq_ms / 1000;
        // distort_along changes the buffer it is given, so each pass starts again from the first
        // nv values of the truth, its first volume. Without this the second polarity would be
        // applied to an image already distorted by the first.
        image.voxels.assign(ph.truth.begin(), ph.truth.begin() + static_cast<std::ptrdiff_t>(nv));
        distort_along(image.voxels.data(), ph.b0_everywhere.data(), {ph.nx, ph.ny, ph.nz}, pe, Modulation::jacobian);
        const std::string stem = (dir / name).string();
        if (Status s = write_image(stem + ".nii.gz", image, options); !s) return s;
        nlohmann::ordered_json side;
        side["PhaseEncodingDirection"] = sign > 0 ? "j" : "j-";
        side["TotalReadoutTime"] = pe.readout_time_s;
        side["B0FieldIdentifier"] = pair_identifier;
        if (Status s = write_json(stem + ".json", side); !s) return s;
    }
    // The same image serves for the field: its grid and the float64 type stay, and every voxel is
    // overwritten with the field converted from tesla to Hz.
    image.voxels.resize(nv);
    for (std::size_t i = 0; i < nv; ++i) image.voxels[i] = ph.b0_everywhere[i] * gyromagnetic_hz_per_tesla;
    if (Status s = write_image((dir / "fieldmap_truth_hz.nii.gz").string(), image, options); !s) return s;
    nlohmann::ordered_json side;
    side["Units"] = "Hz";
    side["B0FieldSource"] = pair_identifier;
    return write_json((dir / "fieldmap_truth_hz.json").string(), side);
}

}  // namespace

PhantomResult run_phantom_command(const PhantomRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    PhantomResult result;
    const auto chosen = context.dialogs.choose_file({ChooserKind::save_new, "Phantom Folder", ""});
    // No choice and an empty name both count as a cancelled dialog, which is kept apart from a
    // failure and reports no error.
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
        // An empty folder is taken without a question. The question also comes when the folder
        // cannot be listed, since is_empty then returns false with the error in ec.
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
    if (const Status written = write_pepolar_pair(dir, *phantom); !written) {
        reporter.error(written.error().with_context("ERROR: The phantom's reversed-polarity pair could not be written "
                                                    "to " +
                                                    dir.string() + "."));
        return result;
    }
    // The GE pipeline changes the sign of the fields it fits (the scanner's phase falls as
    // the field rises); the synthesiser's phase rises with the fields it is given. Handing
    // it the negated fields makes `ge` return the planes themselves, calibration_truth.calb.
    SyntheticPfile pfile;
    pfile.magnitude = phantom->pfile.magnitude;
    for (double b : phantom->pfile.b0_field) pfile.b0_field.push_back(-b);
    // A plane changes sign only if both slopes and the constant value do: (1, -2, 3) becomes (-1,
    // 2, -3). The magnitude is copied as it is.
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
    // The four %s take the extension of the phantom's images; the pair and its field are .nii.gz
    // whatever request.nifti says, as write_pepolar_pair writes no other format.
    reporter.info(format("Files: fieldmaps%s scheme.txt dti%s b0%s truth%s calibration.p fieldmaps_truth.calb "
                         "calibration_truth.calb fieldmend.ini README.txt; the reversed-polarity b=0 pair "
                         "b0_AP.nii.gz b0_PA.nii.gz (j, j-, with sidecars) and its field fieldmap_truth_hz.nii.gz",
                         extension.c_str(), extension.c_str(), extension.c_str(), extension.c_str()));
    result.folder = dir.string();
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

// fieldmend-cli phantom: writes the demo dataset, a phantom distorted by known fields.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/cli/cli.h"
#include "sim/phantom.h"
#include "sim/synthetic_pfile.h"

namespace fs = std::filesystem;

namespace fieldmend::cli {

namespace {

struct PhantomValues {
    std::string output;
    PhantomOptions options;
    bool force = false;
    std::string format = "analyze";
};

int write_phantom(const PhantomValues& v) {
    ConsoleReporter reporter(false, false);
    const fs::path dir = v.output;
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec)) {
            reporter.error("ERROR: " + dir.string() + " exists and is not a folder; nothing written.");
            return exit_failed;
        }
        if (!fs::is_empty(dir, ec) && !v.force) {
            reporter.error("ERROR: Folder " + dir.string() +
                           " is not empty; nothing written. Choose a new folder, or give --force to replace the "
                           "phantom's files in it.");
            return exit_failed;
        }
    } else if (!fs::create_directories(dir, ec) || ec) {
        reporter.error("ERROR: Folder " + dir.string() + " could not be created: " + ec.message());
        return exit_failed;
    }

    auto phantom = make_phantom(v.options);
    if (!phantom) {
        reporter.error(phantom.error());
        return exit_failed;
    }
    const std::string extension = v.format == "nifti" ? ".nii.gz" : ".hdr";
    if (const Status written = write_phantom_files(dir.string(), *phantom, extension); !written) {
        reporter.error(
            written.error().with_context("ERROR: The phantom could not be written to " + dir.string() + "."));
        return exit_failed;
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
        return exit_failed;
    }
    std::printf("Phantom written to %s: %d x %d x %d voxels, %d volumes, seed %u.\n", dir.c_str(), phantom->nx,
                phantom->ny, phantom->nz, phantom->nw, v.options.seed);
    std::printf("Largest displacement along y: %.2f voxels (time of acquisition %g ms).\n", phantom->max_shift_voxels,
                phantom->tacq_ms);
    std::printf("Files: fieldmaps%s scheme.txt dti%s b0%s truth%s calibration.p fieldmaps_truth.calb "
                "calibration_truth.calb fieldmend.ini README.txt\n",
                extension.c_str(), extension.c_str(), extension.c_str(), extension.c_str());
    return exit_written;
}

}  // namespace

Command add_phantom(CLI::App& program) {
    auto* cmd = program.add_subcommand("phantom", "write a demo dataset: a phantom distorted by known fields");
    auto v = std::make_shared<PhantomValues>();
    cmd->add_option("--output", v->output, "the folder to write (created if needed)")->required()->type_name("DIR");
    cmd->add_option("--seed", v->options.seed, "the seed of the phantom's random parts")->capture_default_str();
    cmd->add_option("--eddy-seed", v->options.eddy_seed,
                    "the seed of the eddy-current planes alone (the scanner's): phantoms of different --seed "
                    "share a calibration when they share this (default: --seed)");
    cmd->add_option("--nx", v->options.nx, "voxels along x")->check(CLI::Range(32, 1024))->capture_default_str();
    cmd->add_option("--ny", v->options.ny, "voxels along y")->check(CLI::Range(32, 1024))->capture_default_str();
    cmd->add_option("--nz", v->options.nz, "slices")->check(CLI::Range(1, 256))->capture_default_str();
    cmd->add_option("--format", v->format, "analyze: .hdr/.img pairs (the default); nifti: .nii.gz files")
        ->check(CLI::IsMember({"analyze", "nifti"}))
        ->capture_default_str();
    cmd->add_flag("--force", v->force, "write into a folder that is not empty, replacing the phantom's files");
    cmd->footer("Writes into DIR a complete, self-consistent dataset:\n"
                "  fieldmaps.hdr   calibration field maps: a B0 map and six direction maps (tesla)\n"
                "  scheme.txt      the six diffusion directions\n"
                "  dti.hdr         a DTI series (volume 0 and six diffusion volumes) distorted along y\n"
                "                  by the B0 map and the eddy-current fields, time of acquisition 44 ms\n"
                "  b0.hdr          the B0 map alone\n"
                "  truth.hdr       the series without distortion, the ground truth\n"
                "  calibration.p   a synthetic GE P-file of the 64 x 64 multi-echo calibration scan\n"
                "  *_truth.calb    the eddy-current planes used, as calibration tables\n"
                "  fieldmend.ini   settings, so that fieldmend started in DIR opens with these files\n"
                "The same --seed and sizes always give the same files.");
    return {cmd, [v]() { return write_phantom(*v); }};
}

}  // namespace fieldmend::cli

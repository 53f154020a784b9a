// fieldmend-cli phantom: writes the demo dataset, a phantom distorted by known fields.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/cli/cli.h"
#include "sim/synthetic_pfile.h"
#include "sim/phantom.h"

namespace fs = std::filesystem;

namespace {

int run_phantom(const CliCommand& self, const std::vector<std::string>& args);

const CliRegistration registration{{
    "phantom",
    "write a demo dataset: a phantom distorted by known fields",
    "Usage: fieldmend-cli phantom --output DIR [--seed N] [--nx 96 --ny 96 --nz 8] [--force]\n\n"
    "Writes into DIR (created if needed) a complete, self-consistent dataset:\n"
    "  fieldmaps.hdr   calibration field maps: a B0 map and six direction maps (tesla)\n"
    "  scheme.txt      the six diffusion directions\n"
    "  dti.hdr         a DTI series (volume 0 and six diffusion volumes) distorted along y\n"
    "                  by the B0 map and the eddy-current fields, time of acquisition 44 ms\n"
    "  b0.hdr          the B0 map alone\n"
    "  truth.hdr       the series without distortion, the ground truth\n"
    "  calibration.p   a synthetic GE P-file of the 64 x 64 multi-echo calibration scan\n"
    "  *_truth.calb    the eddy-current planes used, as calibration tables\n"
    "  fieldmend.ini   settings, so that fieldmend started in DIR opens with these files\n"
    "The same --seed (default 1) and sizes always give the same files. A DIR that\n"
    "exists and is not empty is refused unless --force is given.\n",
    run_phantom,
}};

std::optional<int> integer_option(const ParsedArgs& parsed, const std::string& name, int fallback, int lo, int hi) {
    if (!parsed.has(name)) return fallback;
    auto v = parse_number(name, parsed.get(name));
    if (!v) return std::nullopt;
    if (*v != std::floor(*v) || *v < lo || *v > hi) {
        std::printf("ERROR: %s needs a whole number from %d to %d, not %s\n", name.c_str(), lo, hi,
                    parsed.get(name).c_str());
        return std::nullopt;
    }
    return static_cast<int>(*v);
}

int run_phantom(const CliCommand& self, const std::vector<std::string>& args) {
    auto parsed = parse_cli_args(self, args, {"--output", "--seed", "--nx", "--ny", "--nz"}, {"--force"});
    if (!parsed) return 2;
    if (!parsed->positional.empty() || !parsed->has("--output") || parsed->get("--output").empty()) {
        std::fprintf(stderr, "fieldmend-cli phantom: --output DIR is required, and nothing else\n\n");
        print_usage(&self, true);
        return 2;
    }
    PhantomOptions options;
    auto nx = integer_option(*parsed, "--nx", options.nx, 32, 1024);
    auto ny = integer_option(*parsed, "--ny", options.ny, 32, 1024);
    auto nz = integer_option(*parsed, "--nz", options.nz, 1, 256);
    auto seed = integer_option(*parsed, "--seed", 1, 0, 2147483647);
    if (!nx || !ny || !nz || !seed) return 2;
    options.nx = *nx;
    options.ny = *ny;
    options.nz = *nz;
    options.seed = static_cast<std::uint32_t>(*seed);

    const fs::path dir = parsed->get("--output");
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec)) {
            std::printf("ERROR: %s exists and is not a folder; nothing written.\n", dir.c_str());
            return 1;
        }
        if (!fs::is_empty(dir, ec) && !parsed->flag("--force")) {
            std::printf("ERROR: Folder %s is not empty; nothing written. Choose a new folder, or give --force "
                        "to replace the phantom's files in it.\n",
                        dir.c_str());
            return 1;
        }
    } else if (!fs::create_directories(dir, ec) || ec) {
        std::printf("ERROR: Folder %s could not be created: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }

    auto phantom = make_phantom(options);
    if (!phantom) return 1;
    if (write_phantom_files(dir.string(), *phantom) != 0) {
        std::printf("ERROR: The phantom could not be written to %s.\n", dir.c_str());
        return 1;
    }
    // The GE pipeline changes the sign of the fields it fits (the scanner's phase falls as
    // the field rises); the synthesiser's phase rises with the fields it is given. Handing
    // it the negated fields makes `ge` return the planes themselves, calibration_truth.calb.
    SyntheticPfile pfile;
    pfile.magnitude = phantom->pfile.magnitude;
    for (double b : phantom->pfile.b0_field) pfile.b0_field.push_back(-b);
    for (const auto& p : phantom->pfile.eddy_planes)
        pfile.eddy_planes.push_back({-p.slope_x, -p.slope_y, -p.value});
    const std::string pfile_path = (dir / "calibration.p").string();
    if (write_synthetic_pfile(pfile_path, pfile) != 0) {
        std::printf("ERROR: The P-file %s could not be written.\n", pfile_path.c_str());
        return 1;
    }
    std::printf("Phantom written to %s: %d x %d x %d voxels, %d volumes, seed %u.\n", dir.c_str(), phantom->nx,
                phantom->ny, phantom->nz, phantom->nw, options.seed);
    std::printf("Largest displacement along y: %.2f voxels (time of acquisition %g ms).\n",
                phantom->max_shift_voxels, phantom->tacq_ms);
    std::printf("Files: fieldmaps.hdr scheme.txt dti.hdr b0.hdr truth.hdr calibration.p fieldmaps_truth.calb "
                "calibration_truth.calb fieldmend.ini README.txt\n");
    return 0;
}

}  // namespace

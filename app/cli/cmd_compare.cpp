// fieldmend-cli compare: how far two series of the same size are apart.

#include <cmath>
#include <cstdio>
#include <string>

#include "app/cli/cli.h"
#include "report/volume_compare.h"

namespace {

int run_compare(const CliCommand& self, const std::vector<std::string>& args);

const CliRegistration registration{{
    "compare",
    "RMS and largest difference between two series of the same size",
    "Usage: fieldmend-cli compare A.hdr B.hdr [--interior N]\n\n"
    "Prints the root-mean-square and the largest absolute difference A - B, for\n"
    "each volume, for volumes 1 and later together (the diffusion volumes of a DTI\n"
    "series) and for the whole series. With --interior N the N voxels at each\n"
    "in-plane edge are left out. Series of different sizes are refused (exit 1).\n",
    run_compare,
}};

std::string size_text(const std::array<int, 4>& d) {
    return std::to_string(d[0]) + " x " + std::to_string(d[1]) + " x " + std::to_string(d[2]) + " x " +
           std::to_string(d[3]);
}

void print_row(const std::string& label, const DifferenceStats& s) {
    std::printf("%-8s %14.6e %14.6e %10zu\n", label.c_str(), s.rms, s.max_abs, s.count);
}

int run_compare(const CliCommand& self, const std::vector<std::string>& args) {
    auto parsed = parse_cli_args(self, args, {"--interior"});
    if (!parsed) return 2;
    if (parsed->positional.size() != 2) {
        std::fprintf(stderr, "fieldmend-cli compare: expected two header files\n\n");
        print_usage(&self, true);
        return 2;
    }
    int interior = 0;
    if (parsed->has("--interior")) {
        auto v = parse_number("--interior", parsed->get("--interior"));
        if (!v) return 2;
        if (*v < 0 || *v != std::floor(*v) || *v > 1e6) {
            std::printf("ERROR: --interior needs a whole number of voxels, 0 or more\n");
            return 2;
        }
        interior = static_cast<int>(*v);
    }
    const std::string& path_a = parsed->positional[0];
    const std::string& path_b = parsed->positional[1];
    auto a = read_series(path_a);
    if (!a) return 1;
    auto b = read_series(path_b);
    if (!b) return 1;
    if (a->dims != b->dims) {
        std::printf("ERROR: %s is %s voxels but %s is %s; only series of the same size can be compared.\n",
                    path_a.c_str(), size_text(a->dims).c_str(), path_b.c_str(), size_text(b->dims).c_str());
        return 1;
    }
    auto result = compare_series(a->data.data(), b->data.data(), a->dims, interior);
    if (!result) return 1;

    std::printf("A: %s\nB: %s\n", path_a.c_str(), path_b.c_str());
    if (interior > 0)
        std::printf("Size: %s; %d voxels left out at each in-plane edge\n", size_text(a->dims).c_str(), interior);
    else
        std::printf("Size: %s; every voxel\n", size_text(a->dims).c_str());
    std::printf("%-8s %14s %14s %10s\n", "volume", "RMS", "max |A-B|", "voxels");
    for (std::size_t v = 0; v < result->per_volume.size(); ++v) print_row(std::to_string(v), result->per_volume[v]);
    const int nw = a->dims[3];
    if (nw > 2) print_row("1-" + std::to_string(nw - 1), result->later_volumes);
    print_row("all", result->overall);
    return 0;
}

}  // namespace

// fieldmend-cli compare: how far two series of the same size are apart.

#include <cstdio>
#include <memory>
#include <string>

#include "app/cli/cli.h"
#include "formats/image_io.h"
#include "report/volume_compare.h"

namespace fieldmend::cli {

namespace {

void print_row(const std::string& label, const DifferenceStats& s) {
    std::printf("%-8s %14.6e %14.6e %10zu\n", label.c_str(), s.rms, s.max_abs, s.count);
}

int compare(const std::string& path_a, const std::string& path_b, int interior) {
    ConsoleReporter reporter(false, false);
    auto a = read_image(path_a);
    if (!a) {
        reporter.error(a.error());
        return exit_failed;
    }
    auto b = read_image(path_b);
    if (!b) {
        reporter.error(b.error());
        return exit_failed;
    }
    if (a->grid.size != b->grid.size) {
        reporter.error("ERROR: " + path_a + " is " + series_size_text(a->grid) + " voxels but " + path_b + " is " +
                       series_size_text(b->grid) + "; only series of the same size can be compared.");
        return exit_failed;
    }
    auto result = compare_series(*a, *b, interior);
    if (!result) {
        reporter.error(result.error());
        return exit_failed;
    }
    const std::string size = series_size_text(a->grid);
    std::printf("A: %s\nB: %s\n", path_a.c_str(), path_b.c_str());
    if (interior > 0)
        std::printf("Size: %s; %d voxels left out at each in-plane edge\n", size.c_str(), interior);
    else
        std::printf("Size: %s; every voxel\n", size.c_str());
    std::printf("%-8s %14s %14s %10s\n", "volume", "RMS", "max |A-B|", "voxels");
    for (std::size_t v = 0; v < result->per_volume.size(); ++v) print_row(std::to_string(v), result->per_volume[v]);
    const int nw = a->grid.volumes();
    if (nw > 2) print_row("1-" + std::to_string(nw - 1), result->later_volumes);
    print_row("all", result->overall);
    return exit_written;
}

}  // namespace

Command add_compare(CLI::App& program) {
    auto* cmd = program.add_subcommand("compare", "RMS and largest difference between two series of the same size");
    struct Values {
        std::string a, b;
        int interior = 0;
    };
    auto v = std::make_shared<Values>();
    cmd->add_option("A", v->a, "the first series")->required()->type_name("A.hdr");
    cmd->add_option("B", v->b, "the second series, of the same size")->required()->type_name("B.hdr");
    cmd->add_option("--interior", v->interior, "voxels left out at each in-plane edge")
        ->check(CLI::Range(0, 1000000))
        ->capture_default_str()
        ->type_name("N");
    cmd->footer(
        "Prints the root-mean-square and the largest absolute difference A - B, for each volume, for volumes 1\n"
        "and later together (the diffusion volumes of a DTI series) and for the whole series. Series of\n"
        "different sizes are refused.");
    return {cmd, [v]() { return compare(v->a, v->b, v->interior); }};
}

}  // namespace fieldmend::cli

// fieldmend-cli snapshot: a labelled grey-scale PNG of one slice, to see a result
// without an image viewer; with --compare, two series side by side and their difference.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/cli/cli.h"
#include "commands/output_names.h"
#include "formats/image_io.h"
#include "report/png_snapshot.h"

namespace fieldmend::cli {

namespace {

struct SnapshotValues {
    std::string input, output, compare;
    std::optional<int> slice, volume, scale;
    std::vector<double> window;              // --window LO HI
    std::optional<double> difference_scale;  // --difference-scale D
    bool force = false;
};

std::vector<double> slice_of(const Image& s, int z, int v) {
    const std::size_t n = static_cast<std::size_t>(s.grid.nx()) * static_cast<std::size_t>(s.grid.ny());
    const double* start = s.volume(v) + n * static_cast<std::size_t>(z);
    return {start, start + n};
}

std::string number(double v) { return format("%.4g", v); }

// The index an option names, or the fallback; nothing (after a line) when the series has no such one.
std::optional<int> index_in(const std::optional<int>& given, int fallback, int count, const char* what,
                            Reporter& reporter) {
    if (!given) return fallback;
    if (*given < 0 || *given >= count) {
        reporter.error(
            format("ERROR: %s %d does not exist; the series has %d (0 to %d).", what, *given, count, count - 1));
        return std::nullopt;
    }
    return *given;
}

int snapshot(const SnapshotValues& v) {
    ConsoleReporter reporter(false, false);
    if (!v.window.empty() && !(v.window[1] > v.window[0])) {
        reporter.error(format("ERROR: --window %s %s: the white value must be above the black one.",
                              number(v.window[0]).c_str(), number(v.window[1]).c_str()));
        return exit_usage;
    }
    // The name gets ".png" unless it has it, so a slip can never write over a header or image.
    const std::string out_path = with_extension(v.output, ".png");
    RunOptions run;
    run.force = v.force;
    if (!may_write(out_path, ".png", run, reporter)) return exit_failed;
    // The picture replaces a link at its name; still, a name that leads to an input is a slip, refused.
    std::vector<std::string> inputs = image_files(v.input);
    for (const std::string& file : image_files(v.compare)) inputs.push_back(file);
    if (output_replaces_input({out_path}, inputs, reporter)) return exit_failed;
    auto series = read_image(v.input);
    if (!series) {
        reporter.error(series.error());
        return exit_failed;
    }
    const Grid& g = series->grid;
    const auto z = index_in(v.slice, g.nz() / 2, g.nz(), "Slice", reporter);
    const auto vol = index_in(v.volume, 0, g.volumes(), "Volume", reporter);
    if (!z || !vol) return exit_failed;
    const int scale = v.scale.value_or(std::clamp(static_cast<int>(std::ceil(256.0 / std::max(g.nx(), g.ny()))), 1, 8));

    const std::string where = "slice " + std::to_string(*z) + " of " + std::to_string(g.nz()) + ", volume " +
                              std::to_string(*vol) + " of " + std::to_string(g.volumes());
    const auto name_of = [](const std::string& p) { return std::filesystem::path(p).filename().string(); };
    std::vector<SnapshotPanel> panels(1);
    panels[0].slice = slice_of(*series, *z, *vol);
    panels[0].labels = {name_of(v.input), where};

    if (!v.compare.empty()) {
        auto other = read_image(v.compare);
        if (!other) {
            reporter.error(other.error());
            return exit_failed;
        }
        if (other->grid.size != g.size) {
            reporter.error("ERROR: " + v.input + " and " + v.compare +
                           " differ in size; only series of the same size can be compared.");
            return exit_failed;
        }
        ComparisonScales scales;
        if (!v.window.empty()) scales.window = std::make_pair(v.window[0], v.window[1]);
        scales.difference_scale = v.difference_scale;
        panels = comparison_panels(panels[0].slice, panels[0].labels, slice_of(*other, *z, *vol),
                                   {name_of(v.compare), where}, {"difference (first - second)", where}, scales);
    } else {
        const auto [lo, hi] = robust_window(panels[0].slice);
        panels[0].low = lo;
        panels[0].high = hi;
        panels[0].labels.push_back("black " + number(lo) + ", white " + number(hi));
    }

    // A picture is bounded: a large slice at a large scale would take gigabytes.
    constexpr double max_pixels = 64.0 * 1024 * 1024;
    const double pixels =
        static_cast<double>(g.nx()) * scale * static_cast<double>(g.ny()) * scale * static_cast<double>(panels.size());
    if (pixels > max_pixels) {
        reporter.error(format("ERROR: a picture of %d panels of %d x %d voxels at scale %d would hold %.0f pixels; "
                              "at most %.0f are written. Choose a smaller --scale.",
                              static_cast<int>(panels.size()), g.nx(), g.ny(), scale, pixels, max_pixels));
        return exit_failed;
    }
    const GreyImage picture = compose_panels(panels, g.nx(), g.ny(), scale);
    if (const Status written = write_grey_png(out_path, picture); !written) {
        reporter.error(written.error());
        return exit_failed;
    }
    std::printf("Snapshot written to %s (%d x %d pixels): %s %s.\n", out_path.c_str(), picture.width, picture.height,
                v.input.c_str(), where.c_str());
    // The scales in full, for --window and --difference-scale of the next pictures of a comparison.
    if (panels.size() == 3)
        std::printf("Scales: --window %.17g %.17g --difference-scale %.17g\n", panels[0].low, panels[0].high,
                    panels[2].high);
    return exit_written;
}

}  // namespace

Command add_snapshot(CLI::App& program) {
    auto* cmd = program.add_subcommand(
        "snapshot", "write a labelled grey-scale PNG of one slice (or two series and their difference)");
    auto v = std::make_shared<SnapshotValues>();
    cmd->add_option("IN", v->input, "the series")->required()->type_name("IN.hdr");
    cmd->add_option("--output", v->output,
                    "the picture (\".png\" is appended unless the name ends so); a symbolic link at the name is "
                    "replaced, not followed, and a name that leads to the input is refused")
        ->required()
        ->type_name("OUT.png");
    cmd->add_option("--slice", v->slice, "the slice (default: the middle one)")->type_name("Z");
    cmd->add_option("--volume", v->volume, "the volume (default 0)")->type_name("V");
    cmd->add_option("--compare", v->compare, "a series of the same size shown beside it, then the difference")
        ->type_name("OTHER.hdr");
    cmd->add_option("--scale", v->scale, "pixels per voxel, 1 to 16 (default: about 256 pixels a slice)")
        ->check(CLI::Range(1, 16))
        ->type_name("S");
    // One window and one difference scale for every picture of a series of comparisons.
    cmd->add_option("--window", v->window, "with --compare: show LO black and HI white (default: robust over both)")
        ->expected(2)
        ->type_name("LO HI");
    cmd->add_option("--difference-scale", v->difference_scale,
                    "with --compare: show the difference from -D black to D white (default: its 99th percentile)")
        ->check(CLI::PositiveNumber)
        ->type_name("D");
    cmd->add_flag("--force", v->force, "replace an existing picture");
    cmd->footer(
        "Writes one slice as an 8-bit grey PNG, windowed from the 1st to the 99th percentile and labelled with the\n"
        "file, slice and volume. With --compare both series share one window, followed by their difference\n"
        "IN - OTHER (mid-grey is zero). --window and --difference-scale fix both scales, so that pictures of\n"
        "several comparisons (before and after a correction) can be told apart by eye.");
    return {cmd, [v]() { return snapshot(*v); }};
}

}  // namespace fieldmend::cli

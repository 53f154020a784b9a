// fieldmend-cli snapshot: a labelled grey-scale PNG of one slice, to see a result
// without an image viewer; with --compare, two series side by side and their difference.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "commands/output_names.h"
#include "app/cli/cli.h"
#include "report/png_snapshot.h"
#include "report/volume_compare.h"

namespace {

int run_snapshot(const CliCommand& self, const std::vector<std::string>& args);

const CliRegistration registration{{
    "snapshot",
    "write a labelled grey-scale PNG of one slice (or two series and their difference)",
    "Usage: fieldmend-cli snapshot IN.hdr --output OUT.png [--slice Z] [--volume V]\n"
    "                              [--compare OTHER.hdr] [--scale S]\n\n"
    "Writes slice Z (default: the middle slice) of volume V (default 0) as an 8-bit\n"
    "grey PNG (\".png\" is appended to OUT unless it ends so), windowed from the\n"
    "1st to the 99th percentile and labelled with the file, slice and volume. With\n"
    "--compare, OTHER.hdr (of the same size) is shown beside it in the same window,\n"
    "followed by the difference IN - OTHER (mid-grey is zero). --scale sets the\n"
    "pixels per voxel (default: about 256 pixels a slice).\n",
    run_snapshot,
}};

std::optional<int> index_option(const ParsedArgs& parsed, const std::string& name, int fallback, int count,
                                const char* what) {
    if (!parsed.has(name)) return fallback;
    auto v = parse_number(name, parsed.get(name));
    if (!v) return std::nullopt;
    if (*v != std::floor(*v) || *v < 0 || *v >= count) {
        std::printf("ERROR: %s %s does not exist; the series has %d (0 to %d).\n", what, parsed.get(name).c_str(),
                    count, count - 1);
        return std::nullopt;
    }
    return static_cast<int>(*v);
}

std::vector<double> slice_of(const LoadedSeries& s, int z, int v) {
    const std::size_t n = static_cast<std::size_t>(s.dims[0]) * static_cast<std::size_t>(s.dims[1]);
    const std::size_t start = n * (static_cast<std::size_t>(v) * static_cast<std::size_t>(s.dims[2]) +
                                   static_cast<std::size_t>(z));
    return {s.data.begin() + static_cast<std::ptrdiff_t>(start),
            s.data.begin() + static_cast<std::ptrdiff_t>(start + n)};
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

int run_snapshot(const CliCommand& self, const std::vector<std::string>& args) {
    auto parsed = parse_cli_args(self, args, {"--output", "--slice", "--volume", "--compare", "--scale"});
    if (!parsed) return 2;
    if (parsed->positional.size() != 1 || parsed->get("--output").empty()) {
        std::fprintf(stderr, "fieldmend-cli snapshot: expected one header file and --output OUT.png\n\n");
        print_usage(&self, true);
        return 2;
    }
    const std::string in_path = parsed->positional[0];
    // The name gets ".png" unless it has it, so a slip can never write over a header or image.
    std::string out_path = parsed->get("--output");
    if (!has_suffix_ignoring_case(out_path, ".png")) out_path += ".png";
    auto series = read_series(in_path);
    if (!series) return 1;
    const auto& d = series->dims;
    auto z = index_option(*parsed, "--slice", d[2] / 2, d[2], "Slice");
    auto v = index_option(*parsed, "--volume", 0, d[3], "Volume");
    if (!z || !v) return 1;
    int scale = std::clamp(static_cast<int>(std::ceil(256.0 / std::max(d[0], d[1]))), 1, 8);
    if (parsed->has("--scale")) {
        auto s = parse_number("--scale", parsed->get("--scale"));
        if (!s || *s != std::floor(*s) || *s < 1 || *s > 16) {
            std::printf("ERROR: --scale needs a whole number of pixels per voxel from 1 to 16\n");
            return 2;
        }
        scale = static_cast<int>(*s);
    }

    const std::string where = "slice " + std::to_string(*z) + " of " + std::to_string(d[2]) + ", volume " +
                              std::to_string(*v) + " of " + std::to_string(d[3]);
    const auto name_of = [](const std::string& p) { return std::filesystem::path(p).filename().string(); };
    std::vector<SnapshotPanel> panels(1);
    panels[0].slice = slice_of(*series, *z, *v);
    panels[0].labels = {name_of(in_path), where};

    if (parsed->has("--compare")) {
        const std::string other_path = parsed->get("--compare");
        auto other = read_series(other_path);
        if (!other) return 1;
        if (other->dims != d) {
            std::printf("ERROR: %s and %s differ in size; only series of the same size can be compared.\n",
                        in_path.c_str(), other_path.c_str());
            return 1;
        }
        SnapshotPanel second;
        second.slice = slice_of(*other, *z, *v);
        second.labels = {name_of(other_path), where};
        // Both series in one window, so that equal values look equal.
        std::vector<double> both = panels[0].slice;
        both.insert(both.end(), second.slice.begin(), second.slice.end());
        const auto [lo, hi] = robust_window(both);
        for (SnapshotPanel* p : {&panels[0], &second}) {
            p->low = lo;
            p->high = hi;
            p->labels.push_back("black " + number(lo) + ", white " + number(hi));
        }
        SnapshotPanel diff;
        std::vector<double> magnitude;
        for (std::size_t i = 0; i < second.slice.size(); ++i) {
            diff.slice.push_back(panels[0].slice[i] - second.slice[i]);
            magnitude.push_back(std::abs(diff.slice.back()));
        }
        double m = finite_quantile(magnitude, 0.99).value_or(1.0);
        if (!(m > 0) || !std::isfinite(m)) m = 1;
        diff.low = -m;
        diff.high = m;
        diff.labels = {"difference (first - second)", where, "black " + number(-m) + ", white " + number(m)};
        panels.push_back(std::move(second));
        panels.push_back(std::move(diff));
    } else {
        const auto [lo, hi] = robust_window(panels[0].slice);
        panels[0].low = lo;
        panels[0].high = hi;
        panels[0].labels.push_back("black " + number(lo) + ", white " + number(hi));
    }

    const GreyImage picture = compose_panels(panels, d[0], d[1], scale);
    if (write_grey_png(out_path, picture) != 0) return 1;
    std::printf("Snapshot written to %s (%d x %d pixels): %s %s.\n", out_path.c_str(), picture.width,
                picture.height, in_path.c_str(), where.c_str());
    return 0;
}

}  // namespace

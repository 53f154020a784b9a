/*
 * Turns one slice of an image series into a labelled grey PNG, or, with a second series, into a
 * row of panels on shared scales. The request is checked first, then the output name is asked for
 * and compared with the inputs, and only then are image data read. The slices become panels, the
 * panels one picture, and the picture is written last. An early return leaves the status at failed
 * unless the user cancelled, and the list of written files stays empty.
 */
#include "commands/snapshot_command.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "commands/output_names.h"
#include "formats/image_io.h"
#include "report/png_snapshot.h"

namespace fieldmend {
namespace {

// Copies one slice out of volume v. Slices lie one after another, x and y together, so with 64 x
// 64 voxels slice 10 starts 40960 values into the volume. Neither index is checked here; the
// caller passes z and v through index_in first.
std::vector<double> slice_of(const Image& s, int z, int v) {
    const std::size_t n = static_cast<std::size_t>(s.grid.nx()) * static_cast<std::size_t>(s.grid.ny());
    const double* start = s.volume(v) + n * static_cast<std::size_t>(z);
    return {start, start + n};
}

// Four significant digits, for labels and messages: 1234.56 reads 1235. Scales meant to be typed
// in again are printed in full at the end of the command instead.
std::string number(double v) { return format("%.4g", v); }

// The index asked for, or the fallback; nothing (after a line) when the series has no such one.
std::optional<int> index_in(const std::optional<int>& given, int fallback, int count, const char* what,
                            Reporter& reporter) {
    // The fallback is returned without a range check, so callers must pass one that fits: nz / 2
    // gives slice 2 of 5, and 0 when there is a single slice.
    if (!given) return fallback;
    if (*given < 0 || *given >= count) {
        reporter.error(
            format("ERROR: %s %d does not exist; the series has %d (0 to %d).", what, *given, count, count - 1));
        return std::nullopt;
    }
    return *given;
}

}  // namespace

std::optional<std::string> snapshot_request_problem(const SnapshotRequest& request) {
    // Written as a negated "greater than" so that a NaN on either side is refused along with equal
    // or reversed values.
    if (request.window && !(request.window->second > request.window->first))
        return "ERROR: --window " + number(request.window->first) + " " + number(request.window->second) +
               ": the white value must be above the black one.";
    return std::nullopt;
}

SnapshotResult run_snapshot_command(const SnapshotRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    SnapshotResult result;
    if (const auto problem = snapshot_request_problem(request)) {
        reporter.error(*problem);
        return result;
    }
    // The name gets ".png" unless it has it, so a slip can never write over a header or image.
    const auto chosen =
        ask_output_name(context.dialogs, reporter, {ChooserKind::save_new, "Snapshot", "PNG Files (*.png)\t"}, ".png");
    if (!chosen) {
        // Cancelling the dialog has its own status, so that the caller can tell it from a failure.
        result.status = CommandStatus::cancelled;
        return result;
    }
    const std::string& out_path = *chosen;
    // The picture replaces a link at its name; still, a name that leads to an input is a slip, refused.
    std::vector<std::string> inputs = image_files(request.input);
    for (const std::string& file : image_files(request.compare)) inputs.push_back(file);
    if (output_replaces_input({out_path}, inputs, reporter)) return result;
    auto series = read_image(request.input);
    if (!series) {
        reporter.error(series.error());
        return result;
    }
    const Grid& g = series->grid;
    // Both indices are looked up before either result is tested, so a request with a wrong slice
    // and a wrong volume gets both error lines at once.
    const auto z = index_in(request.slice, g.nz() / 2, g.nz(), "Slice", reporter);
    const auto vol = index_in(request.volume, 0, g.volumes(), "Volume", reporter);
    if (!z || !vol) return result;
    // The default scale brings the longer side to 256 pixels or more, within 1 to 8: 96 voxels
    // give 256 / 96 = 2.67, rounded up to 3, so 288 pixels; 20 voxels would give 13 and are held
    // at 8. The 256.0 keeps the division from being cut to a whole number before the rounding up.
    const int scale =
        request.scale.value_or(std::clamp(static_cast<int>(std::ceil(256.0 / std::max(g.nx(), g.ny()))), 1, 8));

    const std::string where = "slice " + std::to_string(*z) + " of " + std::to_string(g.nz()) + ", volume " +
                              std::to_string(*vol) + " of " + std::to_string(g.volumes());
    const auto name_of = [](const std::string& p) { return std::filesystem::path(p).filename().string(); };
    std::vector<SnapshotPanel> panels(1);
    panels[0].slice = slice_of(*series, *z, *vol);
    panels[0].labels = {name_of(request.input), where};

    if (!request.compare.empty()) {
        auto other = read_image(request.compare);
        if (!other) {
            reporter.error(other.error());
            return result;
        }
        // All four sizes must agree, the number of volumes included, because z and vol were
        // checked against the first series only and are used on the second as they are.
        if (other->grid.size != g.size) {
            reporter.error("ERROR: " + request.input + " and " + request.compare +
                           " differ in size; only series of the same size can be compared.");
            return result;
        }
        ComparisonScales scales;
        scales.window = request.window;
        scales.difference_scale = request.difference_scale;
        panels = comparison_panels(panels[0].slice, panels[0].labels, slice_of(*other, *z, *vol),
                                   {name_of(request.compare), where}, {"difference (first - second)", where}, scales);
    } else {
        // A single series takes its black and white from its own slice, and the label states them
        // since no Scales line follows for one panel.
        const auto [lo, hi] = robust_window(panels[0].slice);
        panels[0].low = lo;
        panels[0].high = hi;
        panels[0].labels.push_back("black " + number(lo) + ", white " + number(hi));
    }

    // A picture is bounded: a large slice at a large scale would take gigabytes.
    constexpr double max_pixels = 64.0 * 1024 * 1024;
    // Multiplied as doubles, so that a huge scale cannot overflow an int and slip under the limit.
    // The test must come before compose_panels, which builds the picture in memory.
    const double pixels =
        static_cast<double>(g.nx()) * scale * static_cast<double>(g.ny()) * scale * static_cast<double>(panels.size());
    if (pixels > max_pixels) {
        reporter.error(format("ERROR: a picture of %d panels of %d x %d voxels at scale %d would hold %.0f pixels; "
                              "at most %.0f are written. Choose a smaller --scale.",
                              static_cast<int>(panels.size()), g.nx(), g.ny(), scale, pixels, max_pixels));
        return result;
    }
    const GreyImage picture = compose_panels(panels, g.nx(), g.ny(), scale);
    if (const Status written = write_grey_png(out_path, picture); !written) {
        reporter.error(written.error());
        return result;
    }
    reporter.info(format("Snapshot written to %s (%d x %d pixels): %s %s.", out_path.c_str(), picture.width,
                         picture.height, request.input.c_str(), where.c_str()));
    // The scales in full, for the window and difference scale of the next pictures of a comparison.
    if (panels.size() == 3)
        reporter.info(format("Scales: --window %.17g %.17g --difference-scale %.17g", panels[0].low, panels[0].high,
                             panels[2].high));
    // Set only once the PNG has been written.
    result.written = {out_path};
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

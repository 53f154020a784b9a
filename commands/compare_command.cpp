/*
 * Reads two series, refuses them unless their sizes agree, has compare_series work out the
 * differences, and prints these as a table through the reporter. Each early return reports its
 * reason and leaves the status at failed; the status becomes written only after the last row.
 */
#include "commands/compare_command.h"

#include "formats/image_io.h"
#include "report/volume_compare.h"

namespace fieldmend {
namespace {

// The widths 8, 14, 14 and 10 match those of the heading line printed by run_compare_command;
// change both together or the columns drift apart.
std::string row(const std::string& label, const DifferenceStats& s) {
    return format("%-8s %14.6e %14.6e %10zu", label.c_str(), s.rms, s.max_abs, s.count);
}

}  // namespace

CompareResult run_compare_command(const CompareRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    CompareResult result;
    auto a = read_image(request.first);
    if (!a) {
        reporter.error(a.error());
        return result;
    }
    auto b = read_image(request.second);
    if (!b) {
        reporter.error(b.error());
        return result;
    }
    if (a->grid.size != b->grid.size) {
        reporter.error("ERROR: " + request.first + " is " + series_size_text(a->grid) + " voxels but " +
                       request.second + " is " + series_size_text(b->grid) +
                       "; only series of the same size can be compared.");
        return result;
    }
    auto compared = compare_series(*a, *b, request.interior);
    if (!compared) {
        reporter.error(compared.error());
        return result;
    }
    const std::string size = series_size_text(a->grid);
    reporter.info("A: " + request.first);
    reporter.info("B: " + request.second);
    if (request.interior > 0)
        reporter.info("Size: " + size + format("; %d voxels left out at each in-plane edge", request.interior));
    else
        reporter.info("Size: " + size + "; every voxel");
    reporter.info(format("%-8s %14s %14s %10s", "volume", "RMS", "max |A-B|", "voxels"));
    for (std::size_t v = 0; v < compared->per_volume.size(); ++v)
        reporter.info(row(std::to_string(v), compared->per_volume[v]));
    const int nw = a->grid.volumes();
    // With two volumes this row would only repeat that of volume 1, so it needs at least three.
    // Four volumes give the label "1-3".
    if (nw > 2) reporter.info(row("1-" + std::to_string(nw - 1), compared->later_volumes));
    reporter.info(row("all", compared->overall));
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

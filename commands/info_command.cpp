/*
 * Prints an image's header as lines of text, then what the sidecar beside it says. The header
 * lines go out as they are made, so a sidecar that gives an error ends the command as failed after
 * they have been shown. Having no sidecar is not an error and just makes the listing shorter.
 */
#include "commands/info_command.h"

#include "formats/analyze.h"
#include "formats/image_io.h"
#include "formats/sidecar.h"

namespace fieldmend {
namespace {

// "LABEL1 x 2 x 3", or "LABEL-" for none.
template <typename Value> std::string list_line(const char* label, int count, Value value) {
    std::string line = label;
    // value(i) must give a floating-point number, since %g reads a double. The values 2, 2 and 2.5
    // come out as "2 x 2 x 2.5" after the label.
    for (int i = 0; i < count; ++i) line += format(i == 0 ? "%g" : " x %g", value(i));
    return count == 0 ? line + "-" : line;
}

}  // namespace

InfoResult run_info_command(const InfoRequest& request, const CommandContext& context) {
    Reporter& reporter = context.reporter;
    const std::string& path = request.path;
    InfoResult result;
    auto read = read_image_info(path);
    if (!read) {
        reporter.error(read.error());
        return result;
    }
    const ImageInfo& info = *read;
    const Grid& g = info.grid;
    const int n = g.dimensions;
    // Voxel size and field of view stop at three axes; the fourth axis of a series is left out of
    // those two lines.
    const int spatial = n < 3 ? n : 3;
    const auto at = [](const auto& values, int i) { return values[static_cast<std::size_t>(i)]; };
    reporter.info("File:          " + path);
    std::string sizes;
    for (int i = 0; i < n; ++i) sizes += format(i == 0 ? "%d" : " x %d", at(g.size, i));
    reporter.info(format("Dimensions:    %d (", n) + sizes + ")");
    reporter.info(format("Data type:     %s (%d, %d bits)", data_type_name(info.datatype), info.datatype, info.bitpix));
    reporter.info(std::string("Byte order:    ") +
                  (info.byte_swapped ? "big-endian (converted on reading)" : "little-endian"));
    reporter.info(list_line("Voxel size:    ", spatial, [&](int i) { return at(g.spacing, i); }));
    const auto fov = g.field_of_view();
    reporter.info(list_line("Field of view: ", spatial, [&](int i) { return at(fov, i); }));
    // NIfTI: the header's own fields, and what the BIDS sidecar beside it says.
    if (info.nifti) {
        const NiftiFields& f = *info.nifti;
        reporter.info(format("Format:        NIfTI-%d", f.version));
        reporter.info("NIfTI type:    " + f.datatype_name);
        reporter.info(format("Pixdim:        %g %g %g %g (xyzt_units %d)", f.pixdim[1], f.pixdim[2], f.pixdim[3],
                             f.pixdim[4], f.xyzt_units));
        reporter.info(format("qform code:    %d", f.qform_code));
        reporter.info(format("sform code:    %d", f.sform_code));
        reporter.info("Orientation:   " + f.orientation);
        // In NIfTI a slope of 0 means that no scaling applies, and slope 1 with intercept 0
        // changes nothing, so neither case prints a line.
        if (f.scl_slope != 0 && (f.scl_slope != 1 || f.scl_inter != 0))
            reporter.info(format("Scaling:       x %g + %g", f.scl_slope, f.scl_inter));
    } else {
        reporter.info("Format:        Analyze 7.5");
    }
    auto sidecar = read_sidecar_beside(path);
    if (!sidecar) {
        reporter.error(sidecar.error());
        return result;
    }
    if (*sidecar) {
        const Sidecar& s = **sidecar;
        reporter.info("Sidecar:       " + s.path);
        reporter.info("PE direction:  " +
                      (s.phase_encoding_direction ? *s.phase_encoding_direction : std::string("-")));
        // The number of voxels along the phase-encoding axis, handed to sidecar_readout_time: axis
        // 1 of a 128 x 96 x 60 image gives 96. It stays 0 when the direction is absent or cannot
        // be parsed, which is not an error here.
        int along = 0;
        if (s.phase_encoding_direction) {
            auto pe = parse_phase_encoding(*s.phase_encoding_direction);
            if (pe) along = at(g.size, pe->axis);
        }
        std::string how;
        const auto readout = sidecar_readout_time(s, along, &how);
        if (readout)
            reporter.info(format("Readout time:  %g s (", *readout) + how + ")");
        else
            reporter.info("Readout time:  -");
        if (s.units) reporter.info("Field units:   " + *s.units);
    }
    // Here the status written means only that the command succeeded; it saves no file.
    result.status = CommandStatus::written;
    return result;
}

}  // namespace fieldmend

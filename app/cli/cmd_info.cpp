// fieldmend-cli info: the header summary of an image.

#include <cstdio>
#include <memory>

#include "app/cli/cli.h"
#include "formats/analyze.h"
#include "formats/image_io.h"
#include "formats/sidecar.h"

namespace fieldmend::cli {

namespace {

int print_info(const std::string& path) {
    ConsoleReporter reporter(false, false);
    auto read = read_image_info(path);
    if (!read) {
        reporter.error(read.error());
        return exit_failed;
    }
    const ImageInfo& info = *read;
    const Grid& g = info.grid;
    const int n = g.dimensions;
    const int spatial = n < 3 ? n : 3;
    auto print_list = [](const char* label, int count, auto value) {
        std::printf("%s", label);
        for (int i = 0; i < count; ++i) std::printf(i == 0 ? "%g" : " x %g", value(i));
        std::printf(count == 0 ? "-\n" : "\n");
    };
    std::printf("File:          %s\n", path.c_str());
    std::printf("Dimensions:    %d (", n);
    for (int i = 0; i < n; ++i) std::printf(i == 0 ? "%d" : " x %d", g.size[static_cast<std::size_t>(i)]);
    std::printf(")\n");
    std::printf("Data type:     %s (%d, %d bits)\n", data_type_name(info.datatype), info.datatype, info.bitpix);
    std::printf("Byte order:    %s\n", info.byte_swapped ? "big-endian (converted on reading)" : "little-endian");
    print_list("Voxel size:    ", spatial, [&](int i) { return g.spacing[static_cast<std::size_t>(i)]; });
    print_list("Field of view: ", spatial, [&](int i) { return g.field_of_view()[static_cast<std::size_t>(i)]; });
    // NIfTI: the header's own fields, and what the BIDS sidecar beside it says.
    if (info.nifti) {
        const NiftiFields& n = *info.nifti;
        std::printf("Format:        NIfTI-%d\n", n.version);
        std::printf("NIfTI type:    %s\n", n.datatype_name.c_str());
        std::printf("Pixdim:        %g %g %g %g (xyzt_units %d)\n", n.pixdim[1], n.pixdim[2], n.pixdim[3], n.pixdim[4],
                    n.xyzt_units);
        std::printf("qform code:    %d\n", n.qform_code);
        std::printf("sform code:    %d\n", n.sform_code);
        std::printf("Orientation:   %s\n", n.orientation.c_str());
        if (n.scl_slope != 0 && (n.scl_slope != 1 || n.scl_inter != 0))
            std::printf("Scaling:       x %g + %g\n", n.scl_slope, n.scl_inter);
    } else {
        std::printf("Format:        Analyze 7.5\n");
    }
    auto sidecar = read_sidecar_beside(path);
    if (!sidecar) {
        reporter.error(sidecar.error());
        return exit_failed;
    }
    if (*sidecar) {
        const Sidecar& s = **sidecar;
        std::printf("Sidecar:       %s\n", s.path.c_str());
        std::printf("PE direction:  %s\n", s.phase_encoding_direction ? s.phase_encoding_direction->c_str() : "-");
        int along = 0;
        if (s.phase_encoding_direction) {
            auto pe = parse_phase_encoding(*s.phase_encoding_direction);
            if (pe) along = g.size[static_cast<std::size_t>(pe->axis)];
        }
        std::string how;
        const auto readout = sidecar_readout_time(s, along, &how);
        if (readout)
            std::printf("Readout time:  %g s (%s)\n", *readout, how.c_str());
        else
            std::printf("Readout time:  -\n");
        if (s.units) std::printf("Field units:   %s\n", s.units->c_str());
    }
    return exit_written;
}

}  // namespace

Command add_info(CLI::App& program) {
    auto* cmd = program.add_subcommand("info", "print the header summary of an image");
    auto path = std::make_shared<std::string>();
    cmd->add_option("FILE", *path, "the image's header (an Analyze .hdr) or a NIfTI file (.nii, .nii.gz)")
        ->required()
        ->type_name("FILE");
    cmd->footer("Prints the dimensions, data type, byte order, voxel sizes and field of view of an image header;\n"
                "for NIfTI also the format, pixdim, qform and sform codes and the orientation (axis codes of the\n"
                "transform in use: the letter an axis points to, RAS for the identity), and the sidecar's\n"
                "phase-encode direction and readout time.");
    return {cmd, [path]() { return print_info(*path); }};
}

}  // namespace fieldmend::cli

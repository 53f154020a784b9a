// fieldmend-cli info: the header summary of an image.

#include <cstdio>
#include <memory>

#include "app/cli/cli.h"
#include "formats/analyze.h"
#include "formats/image_io.h"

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
    return exit_written;
}

}  // namespace

Command add_info(CLI::App& program) {
    auto* cmd = program.add_subcommand("info", "print the header summary of an image");
    auto path = std::make_shared<std::string>();
    cmd->add_option("FILE", *path, "the image's header (an Analyze .hdr)")->required()->type_name("FILE.hdr");
    cmd->footer("Prints the dimensions, data type, byte order, voxel sizes and field of view of an image header.");
    return {cmd, [path]() { return print_info(*path); }};
}

}  // namespace fieldmend::cli

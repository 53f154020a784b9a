// fieldmend-cli info: a header summary for a person.

#include <cstdio>

#include "app/cli/cli.h"
#include "io/analyze.h"

namespace {

int run_info(const CliCommand& self, const std::vector<std::string>& args);

const CliRegistration registration{{
    "info",
    "print the header summary of an Analyze volume",
    "Usage: fieldmend-cli info FILE.hdr\n\n"
    "Prints the dimensions, data type, byte order, voxel sizes and field of view\n"
    "of an Analyze 7.5 header.\n",
    run_info,
}};

int run_info(const CliCommand& self, const std::vector<std::string>& args) {
    auto parsed = parse_cli_args(self, args, {});
    if (!parsed) return 2;
    if (parsed->positional.size() != 1) {
        std::fprintf(stderr, "fieldmend-cli info: expected one header file\n\n");
        print_usage(&self, true);
        return 2;
    }
    const std::string& path = parsed->positional[0];
    auto header = read_analyze_header(path.c_str());
    if (!header) return 1;
    const AnalyzeHeader& h = *header;
    const bool swapped = h.dim[7] == byte_swap_marker;
    const int n = h.dim[0];
    std::printf("File:          %s\n", path.c_str());
    std::printf("Dimensions:    %d (", n);
    for (int i = 1; i <= n && i <= 7; ++i) std::printf(i == 1 ? "%d" : " x %d", h.dim[i]);
    std::printf(")\n");
    std::printf("Data type:     %s (%d, %d bits)\n", data_type_name(h.datatype), h.datatype, h.bitpix);
    std::printf("Byte order:    %s\n", swapped ? "big-endian (converted on reading)" : "little-endian");
    std::printf("Voxel size:    %g x %g x %g\n", h.pixdim[1], h.pixdim[2], h.pixdim[3]);
    std::printf("Field of view: %g x %g x %g\n", static_cast<double>(h.dim[1]) * h.pixdim[1],
                static_cast<double>(h.dim[2]) * h.pixdim[2], static_cast<double>(h.dim[3]) * h.pixdim[3]);
    if (n < 1 || n > 7) {
        std::printf("ERROR: Header file, %s, has %d dimensions; Analyze allows 1 to 7.\n", path.c_str(), n);
        return 1;
    }
    return 0;
}

}  // namespace

// fieldmend-cli info: a header summary for a person.

#include <cstdio>

#include "app/cli/cli.h"
#include "formats/analyze.h"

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
    const int n = h.dim[0];  // 0 to 7: the reader refuses anything else
    const int spatial = n < 3 ? n : 3;
    auto print_list = [](const char* label, int count, auto value) {
        std::printf("%s", label);
        for (int i = 0; i < count; ++i) std::printf(i == 0 ? "%g" : " x %g", value(i));
        std::printf(count == 0 ? "-\n" : "\n");
    };
    std::printf("File:          %s\n", path.c_str());
    std::printf("Dimensions:    %d (", n);
    for (int i = 1; i <= n; ++i) std::printf(i == 1 ? "%d" : " x %d", h.dim[i]);
    std::printf(")\n");
    std::printf("Data type:     %s (%d, %d bits)\n", data_type_name(h.datatype), h.datatype, h.bitpix);
    std::printf("Byte order:    %s\n", swapped ? "big-endian (converted on reading)" : "little-endian");
    print_list("Voxel size:    ", spatial, [&](int i) { return static_cast<double>(h.pixdim[i + 1]); });
    print_list("Field of view: ", spatial,
               [&](int i) { return static_cast<double>(h.dim[i + 1]) * static_cast<double>(h.pixdim[i + 1]); });
    return 0;
}

}  // namespace

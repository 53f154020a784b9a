// Prints, for each name given, the CLI's answers about it, one line a name, tab-separated:
// format_of, image_stem, then the files an image output of that name is made of.
#include <cstdio>

#include "commands/output_names.h"
#include "formats/image_format.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        std::printf("%s\t%s", fieldmend::image_format_name(fieldmend::format_of(name)),
                    fieldmend::image_stem(name).c_str());
        for (const std::string& file : fieldmend::output_files(name, ".hdr")) std::printf("\t%s", file.c_str());
        std::printf("\n");
    }
    return 0;
}

#include "formats/dump.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/file_handle.h"

namespace {

// Dumps live in the working directory: a bare name is opened as "./name".
FileHandle open_dump(const char* path, const char* mode) {
    std::string name(path);
    if (name.find('/') == std::string::npos) name = "./" + name;
    FileHandle f(std::fopen(name.c_str(), mode));
    if (!f) std::printf("ERROR: file: %s could not be opened.\n", path);
    return f;
}

// Product of the first ndims sizes; a negative size leaves nothing to write.
std::size_t product(int ndims, const int* dims, int first = 0) {
    std::size_t n = 1;
    for (int i = first; i < ndims; ++i) {
        if (dims[i] < 0) return 0;
        n *= static_cast<std::size_t>(dims[i]);
    }
    return n;
}

FileHandle open_text_dump(const char* path, int mode) {
    const bool append = mode == dump_append;
    std::printf(append ? "-- Writing to %s in text. Append Mode.\n" : "-- Writing to %s in text. Overwrite Mode.\n",
                path);
    FileHandle f = open_dump(path, append ? "a" : "w");
    if (f && append) std::fputs("\n ------- start appending ------ \n", f.get());
    return f;
}

bool null_path(const char* path) {
    if (path) return false;
    std::printf("ERROR: NULL filename\n");
    return true;
}

}  // namespace

int dump_doubles(const char* path, const double* data, int ndims, const int* dims) {
    if (null_path(path)) return 1;
    std::printf(" -- Writing to %s \n", path);
    FileHandle f = open_dump(path, "wb");
    if (!f) return 1;
    const std::size_t n = product(ndims, dims);
    if (n > 0 && data) std::fwrite(data, sizeof(double), n, f.get());
    return 0;
}

int dump_matrix_text(const char* path, const double* data, int ndims, const int* dims, int mode) {
    if (null_path(path)) return 1;
    FileHandle f = open_text_dump(path, mode);
    if (!f) return 1;
    const std::size_t per_line = ndims >= 1 && dims[0] > 0 ? static_cast<std::size_t>(dims[0]) : 0;
    const std::size_t lines = product(ndims, dims, 1);
    if (!data) return 0;
    for (std::size_t r = 0; r < lines; ++r) {
        for (std::size_t c = 0; c < per_line; ++c) std::fprintf(f.get(), "%12.4e,  ", data[r * per_line + c]);
        std::fputc('\n', f.get());
    }
    return 0;
}

int dump_line_text(const char* path, const char* text, int mode) {
    if (null_path(path)) return 1;
    FileHandle f = open_text_dump(path, mode);
    if (!f) return 1;
    std::fprintf(f.get(), "%s \n", text ? text : "");
    return 0;
}

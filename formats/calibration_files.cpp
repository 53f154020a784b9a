#include "formats/calibration_files.h"

#include <cstdio>
#include <fstream>
#include <limits>

#include "core/file_handle.h"

std::optional<CalibrationTable> read_calibration_table(const char* path, int count, int* values_read) {
    if (values_read) *values_read = 0;
    if (!path) {
        std::printf("ERROR: NULL filename\n");
        return std::nullopt;
    }
    CalibrationTable table(count > 0 ? static_cast<std::size_t>(count) : 0, 0.0);
    std::ifstream in(path);
    if (!in || count <= 0) return table;
    int read = 0;
    while (read < count) {
        // A "#" where a number is expected starts a comment that runs to the end of its line.
        in >> std::ws;
        while (in.peek() == '#') {
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            in >> std::ws;
        }
        double value = 0.0;
        if (!(in >> value)) break;
        table[static_cast<std::size_t>(read++)] = value;
    }
    if (values_read) *values_read = read;
    return table;
}

int write_calibration_table(const char* path, int count, const double* values) {
    if (!path) {
        std::printf("ERROR: NULL filename\n");
        return -1;
    }
    FileHandle f(std::fopen(path, "w"));
    if (!f) {
        std::printf("ERROR: File, %s, could not be created!\n", path);
        return -1;
    }
    bool written = true;
    for (int r = 0; r < count / 4 && written; ++r) {
        const double* v = values + 4 * r;
        written = std::fprintf(f.get(), "%15g\t%15g\t%15g\t%15g\n", v[0], v[1], v[2], v[3]) > 0;
    }
    if (!close_file(f) || !written) {
        std::printf("ERROR: File, %s, could not be written to!\n", path);
        return -1;
    }
    return 0;
}

namespace {
// The next piece of a line: up to 249 characters, its line break consumed when it ends the piece.
bool next_piece(std::istream& in, std::string& piece) {
    constexpr std::size_t max_piece = 249;
    piece.clear();
    int c = in.get();
    if (c == std::char_traits<char>::eof()) return false;
    while (c != std::char_traits<char>::eof() && c != '\n') {
        piece.push_back(static_cast<char>(c));
        if (piece.size() == max_piece) {
            if (in.peek() == '\n') in.get();
            return true;
        }
        c = in.get();
    }
    return true;
}
}  // namespace

int read_gradient_scheme(const char* path, GradientScheme& scheme) {
    if (!path) return -1;
    std::ifstream in(path);
    if (!in) return -1;
    int n = 0;
    std::string piece;
    while (n < GradientScheme::capacity && next_piece(in, piece)) {
        auto& row = scheme.rows[static_cast<std::size_t>(n)];
        row = {0.0f, 0.0f, 0.0f};
        std::sscanf(piece.c_str(), "%f %f %f", &row[0], &row[1], &row[2]);
        ++n;
    }
    return n;
}

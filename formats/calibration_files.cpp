#include "formats/calibration_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>

#include "core/file_handle.h"

namespace fieldmend {

CalibrationTable read_calibration_table(const std::string& path, int count, int* values_read) {
    if (values_read) *values_read = 0;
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

Status write_calibration_table(const std::string& path, int count, const double* values) {
    FileHandle f(std::fopen(path.c_str(), "w"));
    if (!f) return Error(format("ERROR: File, %s, could not be created!", path.c_str()));
    bool written = values != nullptr || count < 4;
    for (int r = 0; r < count / 4 && written; ++r) {
        const double* v = values + 4 * r;
        written = std::fprintf(f.get(), "%15g\t%15g\t%15g\t%15g\n", v[0], v[1], v[2], v[3]) > 0;
    }
    if (!close_file(f) || !written) return Error(format("ERROR: File, %s, could not be written to!", path.c_str()));
    return Status::success();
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

Result<GradientScheme> read_gradient_scheme(const std::string& path) {
    std::ifstream in(path);
    if (!in) return Error(format("ERROR: Gradient scheme file, %s, cannot be opened!", path.c_str()));
    GradientScheme scheme;
    std::string piece;
    while (scheme.count < GradientScheme::capacity && next_piece(in, piece)) {
        auto& row = scheme.rows[static_cast<std::size_t>(scheme.count)];
        row = {0.0f, 0.0f, 0.0f};
        std::sscanf(piece.c_str(), "%f %f %f", &row[0], &row[1], &row[2]);
        ++scheme.count;
    }
    return scheme;
}

namespace {
// g * amplitude rounded to float and widened again, as the float rows were scaled before.
// The rounding goes through memory: GCC 12 drops a double-float-double round trip from
// code it vectorises in pairs, which would change the gradients by up to half a float step.
double scaled_as_float(float g, double amplitude) {
    volatile float rounded = static_cast<float>(static_cast<double>(g) * amplitude);
    return static_cast<double>(rounded);
}
}  // namespace

GradientTable scheme_gradients(const GradientScheme& scheme, double amplitude) {
    const int rows = std::clamp(scheme.count, 0, GradientScheme::capacity);
    GradientTable table(static_cast<std::size_t>(rows) + 1);
    for (int v = 1; v <= rows; ++v) {
        const auto& g = scheme.rows[static_cast<std::size_t>(v - 1)];
        auto& d = table[static_cast<std::size_t>(v)].direction;
        for (std::size_t c = 0; c < 3; ++c) d[c] = scaled_as_float(g[c], amplitude);
    }
    return table;
}

}  // namespace fieldmend

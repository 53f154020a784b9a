#include "formats/calibration_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <sstream>

#include "formats/atomic_file.h"
#include "formats/input_file.h"

namespace fieldmend {

Result<CalibrationTable> read_calibration_table(const std::string& path, int count, int* values_read) {
    if (values_read) *values_read = 0;
    auto text = read_text_file(path, "ERROR: Calibration file, " + path + ", cannot be opened!");
    if (!text) return text.error();
    CalibrationTable table;
    if (count <= 0) return table;
    // Every number takes at least two bytes (a digit and a separator), so the file's size bounds
    // what it can fill; a header-sized count never becomes an allocation on its own.
    const auto bytes = static_cast<long long>(text->size());
    constexpr long long always_padded = 1 << 16;  // larger than any real table: 4 x 50 directions x 256 slices
    const long long can_hold = std::max(always_padded, bytes / 2 + 1);
    const std::size_t wanted = static_cast<std::size_t>(count);
    try {
        table.reserve(static_cast<std::size_t>(std::min<long long>(count, can_hold)));
    } catch (const std::bad_alloc&) {
        return table;
    }
    std::istringstream in(std::move(*text));
    while (table.size() < wanted) {
        // A "#" where a number is expected starts a comment that runs to the end of its line.
        in >> std::ws;
        while (in.peek() == '#') {
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            in >> std::ws;
        }
        double value = 0.0;
        if (!(in >> value)) break;
        table.push_back(value);
    }
    if (values_read) *values_read = static_cast<int>(table.size());
    if (count <= can_hold) table.resize(wanted, 0.0);
    return table;
}

Status check_table_plausible(const CalibrationTable& table, int nx, int ny, int nz, const std::string& path) {
    if (nz < 1) return Status::success();
    const int cx = nx / 2, cy = ny / 2;
    const double reach_x = std::max(cx, nx - 1 - cx), reach_y = std::max(cy, ny - 1 - cy);
    double largest = 0;
    std::size_t where = 0;
    for (std::size_t row = 0; row + 4 <= table.size(); row += 4) {
        const double* c = table.data() + row;
        // The plane's largest magnitude is at a corner of the slice.
        const double peak = std::fabs((c[3] + c[1]) * 0.5) + std::fabs(c[0]) * reach_x + std::fabs(c[2]) * reach_y;
        if (!(peak <= largest)) {
            largest = peak;
            where = row / 4;
        }
    }
    if (largest <= largest_eddy_field_tesla) return Status::success();
    const std::size_t slices = static_cast<std::size_t>(nz);
    return Error(format("ERROR: Calibration file, %s, gives direction %zu a field of %.4g uT in slice %zu (slices of "
                        "%d x %d voxels): eddy currents from a scanner's gradients reach a few uT, at most %g uT. Is "
                        "the table in mT rather than tesla? Nothing corrected.",
                        path.c_str(), where / slices + 1, largest * 1e6, where % slices, nx, ny,
                        largest_eddy_field_tesla * 1e6),
                 ErrorCode::implausible_calibration);
}

Status write_calibration_table(const std::string& path, int count, const double* values) {
    AtomicFile f(path);
    const std::string failed = format("ERROR: File, %s, could not be written to!", path.c_str());
    if (!f.ok()) return Error(format("ERROR: File, %s, could not be created!", path.c_str()) + f.error());
    bool written = values != nullptr || count < 4;
    for (int r = 0; r < count / 4 && written; ++r) {
        const double* v = values + 4 * r;
        written = std::fprintf(f.stream(), "%15g\t%15g\t%15g\t%15g\n", v[0], v[1], v[2], v[3]) > 0;
    }
    if (!written) return Error(failed);
    return f.commit(failed);
}

namespace {
// A line with its "#" comment removed; true when nothing but blanks is left.
bool blank_after_comment(std::string& line) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    return line.find_first_not_of(" \t\r\f\v") == std::string::npos;
}
}  // namespace

Result<GradientScheme> read_gradient_scheme(const std::string& path) {
    auto text = read_text_file(path, format("ERROR: Gradient scheme file, %s, cannot be opened!", path.c_str()));
    if (!text) return text.error();
    std::istringstream in(std::move(*text));
    GradientScheme scheme;
    std::string line;
    int line_number = 0;
    while (scheme.count < GradientScheme::capacity && std::getline(in, line)) {
        ++line_number;
        if (blank_after_comment(line)) continue;
        // Three finite numbers first; what follows them is ignored, as it always was. A line that does
        // not start so is refused: taken as a zero row it would shift every later direction.
        std::array<float, 3> row{};
        const char* p = line.c_str();
        int numbers = 0;
        for (; numbers < 3; ++numbers) {
            char* end = nullptr;
            const float value = std::strtof(p, &end);
            if (end == p || !std::isfinite(value) || (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end))))
                break;
            row[static_cast<std::size_t>(numbers)] = value;
            p = end;
        }
        if (numbers != 3) {
            const std::string shown = line.size() > 60 ? line.substr(0, 60) + "..." : line;
            return Error(format("ERROR: Gradient scheme file, %s, line %d: \"%s\" does not start with three numbers "
                                "(g1 g2 g3)!",
                                path.c_str(), line_number, shown.c_str()));
        }
        scheme.rows[static_cast<std::size_t>(scheme.count++)] = row;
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

GradientTable scheme_gradients(const GradientTable& rows, double amplitude) {
    GradientTable table = rows;
    for (GradientDirection& g : table)
        for (double& d : g.direction) d = scaled_as_float(static_cast<float>(d), amplitude);
    return table;
}

}  // namespace fieldmend

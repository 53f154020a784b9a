/*
 * Holds the small shared pieces: text formatting, the sinks that discard reports and diagnostics,
 * grid arithmetic and summaries of an acquisition. Voxel counts all go through one checked
 * multiplication, so a size too large to count shows up as nothing or as the largest count, not as
 * a small wrapped number.
 */
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "core/acquisition.h"
#include "core/constants.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"

namespace fieldmend {

std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    // The first vsnprintf only measures and uses up args, so the second, which writes, needs its
    // own copy. An empty result or a formatting error gives an empty string.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

std::string CapturingReporter::text(std::optional<ReportLevel> level) const {
    std::string all;
    for (const Entry& e : entries)
        if (!level || e.level == *level) all += e.text + "\n";
    return all;
}

Reporter& null_reporter() {
    static NullReporter reporter;
    return reporter;
}

// Gathers a series handed over volume by volume and passes it on whole after the last one. Volumes
// must come in order, since each is appended where the previous ended; volume 0 discards leftovers
// under the same name. For sizes 64, 64, 30, 5 each call adds 122880 values and the call with v =
// 4 delivers them.
void Diagnostics::doubles_volume(const std::string& name, const double* volume, int v, const std::vector<int>& sizes) {
    std::size_t per_volume = 1;
    for (std::size_t i = 0; i < sizes.size() && i < 3; ++i) per_volume *= static_cast<std::size_t>(sizes[i]);
    const int volumes = sizes.size() > 3 ? sizes[3] : 1;
    std::vector<double>& gathered = gathering_[name];
    if (v == 0) gathered.clear();
    gathered.insert(gathered.end(), volume, volume + per_volume);
    if (v + 1 < volumes) return;
    doubles(name, gathered.data(), sizes);
    gathering_.erase(name);
}

Diagnostics& no_diagnostics() {
    static NoDiagnostics sink;
    return sink;
}

Matrix4 identity_matrix() {
    Matrix4 m{};
    for (int i = 0; i < 4; ++i) m[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = 1.0;
    return m;
}

std::optional<std::size_t> checked_product(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// Nothing for a size below 1 as well as for a product that does not fit.
std::optional<std::size_t> checked_voxel_count(const std::array<int, 4>& size) {
    std::optional<std::size_t> n = 1;
    for (int s : size) {
        if (s < 1) return std::nullopt;
        n = checked_product(*n, static_cast<std::size_t>(s));
        if (!n) return std::nullopt;
    }
    return n;
}

namespace {

std::size_t saturated_count(std::array<int, 4> size) {
    // Tested here first because checked_voxel_count returns nothing for both cases: an empty grid
    // must count 0, while an overflow becomes the largest count, so that it fails any comparison
    // with a limit.
    for (int s : size)
        if (s < 1) return 0;
    return checked_voxel_count(size).value_or(std::numeric_limits<std::size_t>::max());
}

}  // namespace

std::size_t Grid::voxels_per_volume() const { return saturated_count({size[0], size[1], size[2], 1}); }

std::size_t Grid::voxel_count() const { return saturated_count(size); }

// In the grid's own units, unlike spacing_mm.
std::array<double, 3> Grid::field_of_view() const {
    return {size[0] * spacing[0], size[1] * spacing[1], size[2] * spacing[2]};
}

// Other units count as millimetres; a spacing of 0.002 in metres becomes 2.
double millimetres_per_unit(SpatialUnits units) {
    switch (units) {
        case SpatialUnits::metre: return 1000.0;
        case SpatialUnits::micron: return 0.001;
        default: return 1.0;
    }
}

std::array<double, 3> Grid::spacing_mm() const {
    const double mm = millimetres_per_unit(units);
    return {spacing[0] * mm, spacing[1] * mm, spacing[2] * mm};
}

bool Grid::same_volume_shape(const Grid& other) const {
    return size[0] == other.size[0] && size[1] == other.size[1] && size[2] == other.size[2];
}

Grid make_grid(int nx, int ny, int nz, int volumes) {
    Grid g;
    g.size = {nx, ny, nz, volumes};
    g.dimensions = volumes > 1 ? 4 : 3;
    return g;
}

GradientTable Acquisition::gradients() const {
    GradientTable table;
    table.reserve(volumes.size());
    for (const VolumeAcquisition& v : volumes) table.push_back(v.gradient);
    return table;
}

// Compared exactly: readout times that differ in the last digit count as different.
std::optional<PhaseEncoding> Acquisition::shared_pe() const {
    if (volumes.empty()) return std::nullopt;
    const PhaseEncoding& first = volumes.front().pe;
    for (const VolumeAcquisition& v : volumes)
        if (v.pe.axis != first.axis || v.pe.sign != first.sign || v.pe.readout_time_s != first.readout_time_s)
            return std::nullopt;
    return first;
}

double Acquisition::largest_shift_per_tesla() const {
    double largest = 0;
    for (const VolumeAcquisition& v : volumes) largest = std::max(largest, std::fabs(v.pe.shift_per_tesla()));
    return largest;
}

// With sign -1 and a readout of 0.05 s this is -2.129e6, so an offset of one microtesla moves a
// voxel by -2.129 voxels.
double PhaseEncoding::shift_per_tesla() const {
    return static_cast<double>(sign) * readout_time_s * gyromagnetic_hz_per_tesla;
}

}  // namespace fieldmend

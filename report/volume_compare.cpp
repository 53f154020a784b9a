#include "report/volume_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "formats/analyze.h"

namespace {

// Squares are summed in long double so that millions of voxels lose nothing.
struct Accumulator {
    long double sum_sq = 0;
    double max_abs = 0;
    bool not_a_number = false;  // a NaN difference must show, not be skipped
    std::size_t count = 0;
    void add(double d) {
        sum_sq += static_cast<long double>(d) * d;
        if (std::isnan(d)) not_a_number = true;
        max_abs = std::max(max_abs, std::abs(d));
        ++count;
    }
    void add(const Accumulator& o) {
        sum_sq += o.sum_sq;
        not_a_number = not_a_number || o.not_a_number;
        max_abs = std::max(max_abs, o.max_abs);
        count += o.count;
    }
    DifferenceStats stats() const {
        DifferenceStats s;
        s.count = count;
        s.max_abs = not_a_number ? std::nan("") : max_abs;
        s.rms = count ? static_cast<double>(std::sqrt(sum_sq / static_cast<long double>(count))) : 0.0;
        return s;
    }
};

}  // namespace

std::optional<SeriesComparison> compare_series(const double* a, const double* b, const std::array<int, 4>& dims,
                                               int interior) {
    const int nx = dims[0], ny = dims[1], nz = dims[2], nw = dims[3];
    if (nx <= 0 || ny <= 0 || nz <= 0 || nw <= 0) {
        std::printf("ERROR: Cannot compare series of %d x %d x %d x %d voxels.\n", nx, ny, nz, nw);
        return std::nullopt;
    }
    if (interior < 0 || 2 * interior >= nx || 2 * interior >= ny) {
        std::printf("ERROR: An edge of %d voxels leaves no interior in a %d x %d slice.\n", interior, nx, ny);
        return std::nullopt;
    }
    const std::size_t nv = static_cast<std::size_t>(nx) * ny * nz;
    SeriesComparison result;
    Accumulator later, all;
    for (int v = 0; v < nw; ++v) {
        Accumulator acc;
        for (int z = 0; z < nz; ++z)
            for (int y = interior; y < ny - interior; ++y)
                for (int x = interior; x < nx - interior; ++x) {
                    const std::size_t i = nv * v + (static_cast<std::size_t>(z) * ny + y) * nx + x;
                    acc.add(a[i] - b[i]);
                }
        result.per_volume.push_back(acc.stats());
        if (v > 0) later.add(acc);
        all.add(acc);
    }
    result.later_volumes = later.stats();
    result.overall = all.stats();
    return result;
}

std::optional<LoadedSeries> read_series(const std::string& header_path) {
    auto header = read_analyze_header(header_path.c_str());
    if (!header) return std::nullopt;
    const int n = header->dim[0];
    if (n < 1 || n > 7) {
        std::printf("ERROR: Header file, %s, has %d dimensions; Analyze allows 1 to 7.\n", header_path.c_str(), n);
        return std::nullopt;
    }
    LoadedSeries s;
    for (int i = 1; i <= n; ++i) {
        if (i == 7 && header->dim[7] == byte_swap_marker) continue;  // the byte-order mark, not a size
        const int size = header->dim[i];
        if (size < 1) {
            std::printf("ERROR: Header file, %s, gives dimension %d the size %d.\n", header_path.c_str(), i, size);
            return std::nullopt;
        }
        if (i <= 4) {
            s.dims[static_cast<std::size_t>(i - 1)] = size;
        } else if (size != 1) {
            std::printf("ERROR: Header file, %s, has more than four dimensions.\n", header_path.c_str());
            return std::nullopt;
        }
    }
    auto image = image_name_for(header_path.c_str());
    if (!image) return std::nullopt;
    auto data = read_analyze_image_for(image->c_str(), *header);
    if (!data) return std::nullopt;
    s.data = std::move(*data);
    return s;
}

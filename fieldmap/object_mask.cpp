/*
 * Separates object from background at the grey level that splits an image's histogram into the two
 * classes lying furthest apart. object_mask copies one echo into the mask buffer, then has
 * otsu_threshold judge each slice before overwriting it with ones and zeros. otsu_threshold finds
 * the largest value, counts grey levels inside a window and scans them for the best split. Its
 * parallel passes write one slot per part and merge the slots afterwards, so they need no lock.
 * volume_otsu_threshold treats a whole volume as one tall image.
 */
#include "fieldmap/object_mask.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "core/parallel.h"

namespace fieldmend {

namespace {

// 255*(value/immax) cut toward zero and kept as an unsigned byte.
unsigned grey_level(double value, double immax) {
    // An image without a positive value has immax = 0; this keeps the division below from seeing
    // it.
    if (immax == 0) return 0;
    // With immax = 200, a value of 50 gives 63.75 and so level 63.
    const double g = 255.0 * (value / immax);
    if (!(g > -1.0)) return 0;  // negative (a byte would wrap) or NaN: no measurable signal
    return static_cast<unsigned>(std::min(g, 255.0));
}

}  // namespace

double otsu_threshold(const double* image, int width, int height, int x0, int y0, int dx, int dy, int verbose,
                      Reporter& reporter) {
    const std::size_t total = width > 0 && height > 0 ? static_cast<std::size_t>(width) * height : 0;
    // The largest value and the window's histogram on the threads, by parts: a maximum and counts
    // are the same in any order.
    constexpr std::size_t grain = std::size_t{1} << 16;
    std::vector<double> part_max(loop_parts(total, grain), 0.0);
    parallel_for_parts(total, grain, [&](std::size_t part, std::size_t first, std::size_t last) {
        // Starting at 0 keeps negative values and NaN out of the maximum, so immax is never below
        // 0.
        double most = 0;
        for (std::size_t i = first; i < last; ++i)
            if (image[i] > most) most = image[i];
        part_max[part] = most;
    });
    double immax = 0;
    for (const double m : part_max) immax = std::max(immax, m);

    // The window, kept inside the image.
    const int xa = std::max(x0 + 1, 0), xb = std::min(x0 + dx - 2, width - 1);
    // Both ends are inclusive: in an image of 10 rows, y0 = 0 and dy = 10 count rows 1 to 8. The
    // outer rows still take part in immax.
    const int ya = std::max(y0 + 1, 0), yb = std::min(y0 + dy - 2, height - 1);
    struct Histogram {
        std::array<long long, 256> count{};
        // These starts are neutral for min and max, so a part that counts nothing does not disturb
        // the merge.
        unsigned gmin = 255, gmax = 0;
        long long n = 0;
    };
    const std::size_t rows = yb >= ya ? static_cast<std::size_t>(yb - ya + 1) : 0;
    // Gives each part about grain pixels: 256 rows at width 256, and a single row once the width
    // reaches grain.
    const std::size_t row_grain = std::max<std::size_t>(1, grain / static_cast<std::size_t>(std::max(width, 1)));
    std::vector<Histogram> parts(loop_parts(rows, row_grain));
    parallel_for_parts(rows, row_grain, [&](std::size_t part, std::size_t first, std::size_t last) {
        Histogram& h = parts[part];
        for (std::size_t r = first; r < last; ++r) {
            const int y = ya + static_cast<int>(r);
            for (int x = xa; x <= xb; ++x) {
                const unsigned g = grey_level(image[static_cast<std::size_t>(y) * width + x], immax);
                ++h.count[g];
                h.gmin = std::min(h.gmin, g);
                h.gmax = std::max(h.gmax, g);
                ++h.n;
            }
        }
    });
    std::array<long long, 256> count{};
    unsigned gmin = 255, gmax = 0;
    long long n = 0;
    for (const Histogram& h : parts) {
        for (std::size_t k = 0; k < 256; ++k) count[k] += h.count[k];
        gmin = std::min(gmin, h.gmin);
        gmax = std::max(gmax, h.gmax);
        n += h.n;
    }
    if (n == 0) {
        reporter.warning("NOT NORMAL thresholdValue = 160");
        return immax * 160 / 255;
    }
    double sum = 0;
    for (int k = 0; k < 256; ++k) sum += static_cast<double>(k) * count[k];

    // Stays 1 when all counted pixels share one level, since no split then has pixels on both
    // sides.
    int t = 1;
    double best = -1, csum = 0;
    long long n_low = 0;
    for (int k = 0; k < 255; ++k) {
        n_low += count[k];
        if (n_low == 0) continue;
        const long long n_high = n - n_low;
        // Once the upper class is empty it stays empty, and its mean would divide by zero.
        if (n_high == 0) break;
        csum += static_cast<double>(k) * count[k];
        const double m_low = csum / n_low;
        const double m_high = (sum - csum) / n_high;
        // The between-class variance times n squared, which leaves the best level the same. Three
        // pixels at level 10 and one at 50, split at 10, give 3 * 1 * 40 * 40 = 4800.
        const double sb = static_cast<double>(n_low) * n_high * (m_low - m_high) * (m_low - m_high);
        // The strict comparison keeps the lowest of equal splits: with pixels only at 10 and 50,
        // levels 10 to 49 tie and t is 10.
        if (sb > best) {
            best = sb;
            t = k;
        }
    }
    if (verbose & 1) {
        reporter.detail(format("# OTSU: thresholdValue = %d. gmin=%u, gmax=%u.", t, gmin, gmax));
        reporter.detail(format("\n immax = %10.3f,    thres = %10.3f. ", immax, immax * t / 255));
    }
    return immax * t / 255;
}

Result<std::vector<double>> object_mask(const double* magnitude, int nx, int ny, int nz, int nte, Reporter& reporter) {
    const std::size_t plane = nx > 0 && ny > 0 ? static_cast<std::size_t>(nx) * ny : 0;
    const std::size_t count = nz > 0 ? plane * nz : 0;
    std::vector<double> mask;
    try {
        mask.resize(count);
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    // Echoes are stored as whole volumes one after another; nte = 5 picks echo 2.
    const double* middle_echo = magnitude + static_cast<std::size_t>(nte / 2) * count;
    std::copy(middle_echo, middle_echo + count, mask.begin());
    for (int s = 0; s < nz; ++s) {
        double* slice = mask.data() + s * plane;
        // Must be computed before the loop below, which overwrites the same magnitudes with the
        // mask.
        const double threshold = otsu_threshold(slice, nx, ny, 0, 0, nx, ny, 0, reporter);
        // A voxel without signal is never object, even where a slice without signal puts the threshold at 0.
        for (std::size_t p = 0; p < plane; ++p) slice[p] = slice[p] > 0 && slice[p] >= threshold ? 1.0 : 0.0;
    }
    return mask;
}

double volume_otsu_threshold(const double* volume, int nx, int ny, int nz, Reporter& reporter) {
    // Stacking the slices means only the first and last row of the whole stack miss the histogram,
    // not those of each slice. The product has to fit in an int.
    const int rows = ny * nz;
    return otsu_threshold(volume, nx, rows, 0, 0, nx, rows, 0, reporter);
}

}  // namespace fieldmend

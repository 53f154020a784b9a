/*
 * Counts NaN and infinite values and turns a find into an Error that says how many and where.
 * Images and single volumes go through check_finite_voxels, which splits the data into parts, runs
 * count_non_finite on them across threads and passes the total and the lowest bad index to
 * non_finite_error. Calibration tables take a plain loop of their own, because their places are
 * named by direction and slice.
 */
#include "commands/finite_check.h"

#include <algorithm>

#include "core/parallel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace fieldmend {

Status check_finite_table(const std::vector<double>& table, int nz, const std::string& what) {
    std::size_t bad = 0;
    std::string where;
    int shown = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (std::isfinite(table[i])) continue;
        ++bad;
        // Four entries make a row, and nz rows a direction. With nz = 3, entry 17 is in row 4, so
        // direction 2, slice 1: directions count from 1, slices from 0.
        const std::size_t row = i / 4;
        const int direction = nz > 0 ? static_cast<int>(row / static_cast<std::size_t>(nz)) + 1 : 0;
        const int slice = nz > 0 ? static_cast<int>(row % static_cast<std::size_t>(nz)) : 0;
        // One place a row is enough; a few rows say where the trouble is.
        const std::string place = format("(direction %d, slice %d)", direction, slice);
        // The closing bracket is part of the text searched for, so slice 1 does not match inside
        // slice 11.
        if (shown < 5 && where.find(place) == std::string::npos) {
            where += (where.empty() ? "" : ", ") + place;
            ++shown;
        }
    }
    if (bad == 0) return Status::success();
    return Error(format("ERROR: %s holds %zu entries that are not finite numbers (NaN or infinite), first at %s; "
                        "nothing was written!",
                        what.c_str(), bad, where.c_str()));
}

std::size_t count_non_finite(const double* data, std::size_t n, std::size_t* first) {
    // Two at a time in SSE2-sized vectors, two of them a step (the plain loop compiled to a compare
    // and carry a voxel, a tenth of a correction's time; wider generic vectors were split into scalars).
    typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
    typedef std::int64_t PairBits __attribute__((vector_size(2 * sizeof(double))));
    const PairBits magnitude = PairBits{} + std::numeric_limits<std::int64_t>::max();  // all but the sign
    const Pair largest = Pair{} + std::numeric_limits<double>::max();
    PairBits finite_a{}, finite_b{};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        PairBits a, b;
        std::memcpy(&a, data + i, sizeof a);
        std::memcpy(&b, data + i + 2, sizeof b);
        finite_a -= (Pair)(a & magnitude) <= largest;  // -1 where finite; NaN compares false
        finite_b -= (Pair)(b & magnitude) <= largest;
    }
    const PairBits finite = finite_a + finite_b;
    // Each lane has counted its finite values, so the number of values loaded minus both lanes
    // leaves the bad ones.
    std::size_t bad = i - static_cast<std::size_t>(finite[0] + finite[1]);
    for (; i < n; ++i) bad += !(std::fabs(data[i]) <= std::numeric_limits<double>::max());
    // Only data with a bad value pays for this second pass; otherwise *first is left as it was.
    if (bad > 0 && first)
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(data[i])) {
                *first = i;
                break;
            }
    return bad;
}

Error non_finite_error(const std::string& what, std::size_t count, std::size_t first, const Grid& g) {
    // x runs fastest, then y, slice and volume, counted from 0. On a 4 x 3 x 2 grid, index 29 is
    // x=1, y=1, slice 0, volume 1. An extent of 0 or less counts as 1 to keep the divisions
    // defined.
    const std::size_t nx = g.nx() > 0 ? static_cast<std::size_t>(g.nx()) : 1;
    const std::size_t ny = g.ny() > 0 ? static_cast<std::size_t>(g.ny()) : 1;
    const std::size_t nz = g.nz() > 0 ? static_cast<std::size_t>(g.nz()) : 1;
    return Error(format("ERROR: %s holds %zu voxels that are not finite numbers (NaN or infinite), first at x=%zu, "
                        "y=%zu, slice %zu, volume %zu!",
                        what.c_str(), count, first % nx, first / nx % ny, first / (nx * ny) % nz,
                        first / (nx * ny * nz)));
}

namespace {

// The voxels data[0, n), voxel `offset` of the grid onwards, counted on the threads.
Status check_finite_voxels(const double* data, std::size_t n, std::size_t offset, const Grid& g,
                           const std::string& what) {
    constexpr std::size_t grain = std::size_t{1} << 16;
    const std::size_t parts = (n + grain - 1) / grain;
    std::vector<std::size_t> bad(parts, 0), first(parts, 0);
    // Each part writes its own slots of bad and first, so the threads need no lock. 100000 voxels
    // make two parts, of 65536 and 34464; no voxels make no parts, and the check succeeds.
    parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p)
            if ((bad[p] = count_non_finite(data + p * grain, std::min(n, (p + 1) * grain) - p * grain, &first[p])))
                first[p] += p * grain;
    });
    std::size_t total = 0, at = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        // Parts are visited in order, so the first one with a bad voxel holds the lowest index.
        if (bad[p] > 0 && total == 0) at = first[p];
        total += bad[p];
    }
    if (total == 0) return Status::success();
    return non_finite_error(what, total, offset + at, g);
}

}  // namespace

Status check_finite_image(const Image& image, const std::string& what) {
    return check_finite_voxels(image.voxels.data(), image.voxels.size(), 0, image.grid, what);
}

// The pointer is to the start of volume v itself; the offset passed on only shifts the reported
// position.
Status check_finite_volume(const double* volume, const Grid& grid, int v, const std::string& what) {
    return check_finite_voxels(volume, grid.voxels_per_volume(), grid.voxels_per_volume() * static_cast<std::size_t>(v),
                               grid, what);
}

}  // namespace fieldmend

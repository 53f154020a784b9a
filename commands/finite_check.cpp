#include "commands/finite_check.h"

#include <cmath>

namespace fieldmend {

Status check_finite_table(const std::vector<double>& table, int nz, const std::string& what) {
    std::size_t bad = 0;
    std::string where;
    int shown = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (std::isfinite(table[i])) continue;
        ++bad;
        const std::size_t row = i / 4;
        const int direction = nz > 0 ? static_cast<int>(row / static_cast<std::size_t>(nz)) + 1 : 0;
        const int slice = nz > 0 ? static_cast<int>(row % static_cast<std::size_t>(nz)) : 0;
        // One place a row is enough; a few rows say where the trouble is.
        const std::string place = format("(direction %d, slice %d)", direction, slice);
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

Status check_finite_image(const Image& image, const std::string& what) {
    const Grid& g = image.grid;
    std::size_t bad = 0, first = 0;
    for (std::size_t i = 0; i < image.voxels.size(); ++i)
        if (!std::isfinite(image.voxels[i]) && bad++ == 0) first = i;
    if (bad == 0) return Status::success();
    const std::size_t nx = g.nx() > 0 ? static_cast<std::size_t>(g.nx()) : 1;
    const std::size_t ny = g.ny() > 0 ? static_cast<std::size_t>(g.ny()) : 1;
    const std::size_t nz = g.nz() > 0 ? static_cast<std::size_t>(g.nz()) : 1;
    return Error(format("ERROR: %s holds %zu voxels that are not finite numbers (NaN or infinite), first at x=%zu, "
                        "y=%zu, slice %zu, volume %zu!",
                        what.c_str(), bad, first % nx, first / nx % ny, first / (nx * ny) % nz,
                        first / (nx * ny * nz)));
}

std::size_t zero_non_finite(Image& image) {
    std::size_t bad = 0;
    for (double& v : image.voxels)
        if (!std::isfinite(v)) {
            v = 0.0;
            ++bad;
        }
    return bad;
}

}  // namespace fieldmend

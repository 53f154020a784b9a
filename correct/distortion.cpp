#include "correct/distortion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "correct/interval_model.h"
#include "correct/resample.h"
#include "correct/volume_fields.h"

namespace fieldmend {

namespace {

// The displacement at continuous position y of a line of n shifts (inside the line).
double shift_at(const std::vector<double>& shift, int n, double y) {
    return lagrange_interpolate_unit_nodes(shift.data(), n, std::min(std::max(y, 0.0), n - 1.0));
}

// y in [a, b] with y + shift(y) = r, given that g = y + shift(y) - r changes sign (or is zero)
// between a and b: regula falsi with the Illinois step, ending by bisection's guarantee.
double source_between(const std::vector<double>& shift, int n, double r, double a, double b) {
    double ga = a + shift_at(shift, n, a) - r, gb = b + shift_at(shift, n, b) - r;
    if (ga == 0.0) return a;
    if (gb == 0.0) return b;
    int side = 0;
    for (int it = 0; it < 100 && b - a > 1e-13; ++it) {
        double c = (a * gb - b * ga) / (gb - ga);
        if (!(c > a && c < b)) c = 0.5 * (a + b);
        const double gc = c + shift_at(shift, n, c) - r;
        if (gc == 0.0) return c;
        if ((gc < 0) == (ga < 0)) {
            a = c, ga = gc;
            if (side == -1) gb *= 0.5;
            side = -1;
        } else {
            b = c, gb = gc;
            if (side == 1) ga *= 0.5;
            side = 1;
        }
    }
    return 0.5 * (a + b);
}

// One line: values and shifts of n samples; out gets the distorted samples 1 .. n-2.
void distort_line(const std::vector<double>& values, const std::vector<double>& shift, std::vector<double>& out,
                  std::vector<char>& found) {
    const int n = static_cast<int>(values.size());
    std::fill(found.begin(), found.end(), 0);
    out = values;
    auto value_at = [&](double y) {
        return lagrange_interpolate_unit_nodes(values.data(), n, std::min(std::max(y, 0.0), n - 1.0));
    };
    // The first source along the line is the one seen.
    auto deliver = [&](int r, double y) {
        const auto at = static_cast<std::size_t>(r);
        if (found[at]) return;
        out[at] = value_at(y);
        found[at] = 1;
    };
    const double first = shift[0], last = shift[static_cast<std::size_t>(n - 1)];
    // Sources before the first sample: moved by the first sample's shift.
    for (int r = 1; r <= n - 2; ++r)
        if (r < first) deliver(r, r - first);
    for (int k = 0; k + 1 < n; ++k) {
        const double pa = k + shift[static_cast<std::size_t>(k)], pb = k + 1 + shift[static_cast<std::size_t>(k + 1)];
        if (!std::isfinite(pa) || !std::isfinite(pb)) continue;  // a field of NaN or infinity moves nothing here
        const bool rising = pb >= pa;
        // The rows within reach, bounded before they become integers.
        const double lo = std::max(std::min(pa, pb), 0.0), hi = std::min(std::max(pa, pb), n - 1.0);
        for (int r = std::max(1, static_cast<int>(std::ceil(lo)));
             r <= std::min(n - 2, static_cast<int>(std::floor(hi))); ++r) {
            // Half-open, so that a sample on a node's position is found once.
            if (rising ? !(r >= pa && r < pb) : !(r > pb && r <= pa)) continue;
            deliver(r, source_between(shift, n, r, k, k + 1.0));
        }
    }
    // Sources after the last sample.
    for (int r = 1; r <= n - 2; ++r)
        if (r >= n - 1 + last) deliver(r, r - last);
    for (int r = 1; r <= n - 2; ++r)
        if (!found[static_cast<std::size_t>(r)]) out[static_cast<std::size_t>(r)] = values[static_cast<std::size_t>(r)];
}

}  // namespace

void distort_along(double* image, const double* field, const std::array<int, 3>& shape, const PhaseEncoding& pe,
                   Modulation modulation) {
    if (shape[0] <= 0 || shape[1] <= 0 || shape[2] <= 0 || pe.axis < 0 || pe.axis > 2) return;
    if (modulation == Modulation::jacobian) {
        distort_intervals(image, field, shape, pe);
        return;
    }
    const auto axis = static_cast<std::size_t>(pe.axis);
    const std::size_t across = axis == 0 ? 1 : 0;
    const int n = shape[axis];
    if (n <= 2 || shape[across] <= 2) return;
    const auto nx = static_cast<std::size_t>(shape[0]), ny = static_cast<std::size_t>(shape[1]);
    const std::size_t voxels = nx * ny * static_cast<std::size_t>(shape[2]);
    const std::array<std::size_t, 3> strides{1, nx, nx * ny};
    const std::size_t stride = strides[axis];
    const double per_tesla = pe.shift_per_tesla();
    std::vector<double> values(static_cast<std::size_t>(n)), shift(values.size()), out;
    std::vector<char> found(values.size());
    for (std::size_t start = 0; start < voxels; ++start) {
        if (start / stride % static_cast<std::size_t>(n) != 0) continue;  // one visit per line
        const std::size_t a = start / strides[across] % static_cast<std::size_t>(shape[across]);
        if (a == 0 || a + 1 == static_cast<std::size_t>(shape[across])) continue;
        for (int j = 0; j < n; ++j) {
            const std::size_t i = start + static_cast<std::size_t>(j) * stride;
            values[static_cast<std::size_t>(j)] = image[i];
            shift[static_cast<std::size_t>(j)] = per_tesla * field[i];
        }
        distort_line(values, shift, out, found);
        for (int j = 1; j + 1 < n; ++j)
            image[start + static_cast<std::size_t>(j) * stride] = out[static_cast<std::size_t>(j)];
    }
}

Status distort_series(Image& series, const FieldPlan& plan, Modulation modulation, Reporter& reporter) {
    const Grid& g = series.grid;
    const std::size_t voxels = g.voxels_per_volume();
    const int nw = g.volumes();
    if (g.nx() < 1 || g.ny() < 1 || g.nz() < 1 || nw < 1 ||
        series.voxels.size() < voxels * static_cast<std::size_t>(nw) || !plan.b0 || plan.b0->voxels.size() < voxels ||
        plan.shape != std::array<int, 3>{g.nx(), g.ny(), g.nz()} || plan.volumes.size() != static_cast<std::size_t>(nw))
        return Error(format("ERROR: distort_series: the series is %d x %d x %d x %d (%zu values) and its fields "
                            "%d x %d x %d, %zu volumes; they must match.",
                            g.nx(), g.ny(), g.nz(), nw, series.voxels.size(), plan.shape[0], plan.shape[1],
                            plan.shape[2], plan.volumes.size()));
    try {
        std::vector<double> work(voxels);
        for (int v = 0; v < nw; ++v) {
            reporter.progress(format("Distorting volume %d of %d", v + 1, nw), v + 1, nw);
            const double* field = volume_field(plan, v, work.data());
            distort_along(series.volume(v), field, {g.nx(), g.ny(), g.nz()},
                          plan.volumes[static_cast<std::size_t>(v)].pe, modulation);
        }
    } catch (const std::bad_alloc&) {
        return Error("Error: Memory allocation failed. ");
    }
    return Status::success();
}

}  // namespace fieldmend

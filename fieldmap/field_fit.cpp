/*
 * Fits each voxel's phase against echo time and turns the slope into a field in tesla. Even and
 * odd echoes are unwrapped and fitted as separate series and their slopes averaged, so a constant
 * phase offset between the two series does not reach the field. Threads share the read-only echo
 * times, while each block of voxels has its own scratch series.
 */
#include "fieldmap/field_fit.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/constants.h"
#include "core/parallel.h"
#include "fieldmap/edge_detect.h"

namespace fieldmend {

void unwrap_phase(double* values, int n) {
    double previous = n > 0 ? values[0] : 0;
    for (int i = 1; i < n; ++i) {
        const double d = values[i] - previous;
        // The raw value is kept because the next line replaces values[i], and the next step must
        // be measured between raw phases.
        previous = values[i];
        // The arctangent brings the step within pi/2 of zero: a step of 3.0 becomes 3.0 - pi,
        // about -0.14.
        values[i] = values[i - 1] + std::atan(std::sin(d) / std::cos(d));
    }
}

void fit_field_map(double* field, const double* phase, const double* echo_times, int nx, int ny, int nz, int nte,
                   Reporter& reporter) {
    if (nte < 8) reporter.warning("\n Warning: Number of phase images at different TEs is less than 8.\n");
    if (nx <= 0 || ny <= 0 || nz <= 0 || nte <= 0) return;
    const int half = nte / 2;
    const std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;
    std::vector<double> even_te(half), odd_te(half);
    for (int j = 0; j < half; ++j) {
        even_te[j] = echo_times[2 * j];
        odd_te[j] = echo_times[2 * j + 1];
    }
    // Voxels are fitted one by one: spread over the threads, each fit as on one.
    parallel_for(voxels, 256, [&](std::size_t first, std::size_t last) {
        std::vector<double> even(half), odd(half);
        for (std::size_t p = first; p < last; ++p) {
            for (int j = 0; j < half; ++j) {
                even[j] = phase[p + voxels * (2 * j)];
                odd[j] = phase[p + voxels * (2 * j + 1)];
            }
            double even_fit[2], odd_fit[2];
            unwrap_phase(even.data(), half);
            fit_line(even_te.data(), even.data(), half, even_fit, nullptr);
            unwrap_phase(odd.data(), half);
            fit_line(odd_te.data(), odd.data(), half, odd_fit, nullptr);
            field[p] = (even_fit[1] + odd_fit[1]) * 0.5 / gyromagnetic_rad_per_s_per_tesla;
        }
    });
}

}  // namespace fieldmend

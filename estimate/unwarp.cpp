/*
 * Converts the field from Hz to tesla, plans a correction with it as the only field map, and runs
 * the correction's loop on a copy of the volume.
 */
#include "estimate/unwarp.h"

#include "core/constants.h"
#include "correct/volume_fields.h"

namespace fieldmend {

Result<std::vector<double>> unwarp_volume(const std::vector<double>& volume, const std::array<int, 3>& shape,
                                          const std::vector<double>& field_hz, const PhaseEncoding& pe,
                                          Modulation modulation) {
    const std::size_t voxels =
        static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(shape[1]) * static_cast<std::size_t>(shape[2]);
    // The extents are tested as well as their product: -2 x -3 x 4 would wrap round to a plausible
    // 24.
    if (shape[0] < 1 || shape[1] < 1 || shape[2] < 1 || volume.size() != voxels || field_hz.size() != voxels)
        return Error(format("ERROR: unwarp_volume: a volume of %zu values and a field of %zu for %d x %d x %d!",
                            volume.size(), field_hz.size(), shape[0], shape[1], shape[2]));
    Image tesla;
    tesla.grid = make_grid(shape[0], shape[1], shape[2]);
    tesla.voxels.reserve(voxels);
    for (double hz : field_hz) tesla.voxels.push_back(hz / gyromagnetic_hz_per_tesla);
    auto plan = plan_table_fields(tesla.grid, tesla, nullptr);
    if (!plan) return plan.error();
    // The planning call was not given the encoding, so it is set here, before the correction reads
    // the plan.
    plan->volumes[0].pe = pe;
    std::vector<double> out = volume, work(plan_work_size(*plan));
    correct_volume_in_parts(out.data(), work.data(), *plan, 0, modulation);
    return out;
}

}  // namespace fieldmend

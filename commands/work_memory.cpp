#include "commands/work_memory.h"

#include <limits>

#include "core/memory_budget.h"

namespace fieldmend {

Status check_correct_memory(const CorrectRequest& request, const Grid& series) {
    const auto per_volume = checked_voxel_count({series.nx(), series.ny(), series.nz(), 1});
    const double volume_bytes =
        per_volume ? 8.0 * static_cast<double>(*per_volume) : std::numeric_limits<double>::infinity();
    // The B0 map (and its copy while it is resampled), a volume's field, the values, the work, the
    // stored bytes read ahead and written, and one more for each displacement output.
    const int extras = !request.save_shift_path.empty() + !request.save_field_path.empty();
    // A reversed pair: its volume read and stored, the restored volume and a second work volume.
    const int pair = request.reverse_path.empty() ? 0 : 4;
    const double bytes = volume_bytes * (7 + extras + pair);
    return check_memory(bytes, format("Correcting %s (%d x %d x %d x %d voxels; %s for the field map on the "
                                      "series' grid alone)",
                                      request.dti_path.c_str(), series.nx(), series.ny(), series.nz(), series.volumes(),
                                      bytes_text(volume_bytes).c_str()));
}

}  // namespace fieldmend

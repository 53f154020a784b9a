/*
 * Takes a volume through its correction: a part is filled by `before` if given, its field is
 * worked out from the plan, its values are resampled in place along the phase-encode axis, scaled
 * by the Jacobian if asked, and passed to `after` with the field. Parts run in parallel on
 * separate ranges of the values. The caller sizes the work buffer with plan_work_size first.
 */
#include "correct/correction.h"

#include <array>
#include <cstddef>
#include <vector>

#include "core/parallel.h"
#include "correct/modulation.h"
#include "correct/resample.h"
#include "correct/volume_fields.h"

namespace fieldmend {

void report_volume(const std::array<int, 3>& shape, int v, int volumes, Reporter& reporter) {
    reporter.progress(format("Correcting volume %d of %d", v + 1, volumes), v + 1, volumes);
    for (int k = 0; k < shape[2]; ++k) reporter.detail(format("  kk= %d ", k));
}

// The axis test must agree with by_slice in correct_volume_in_parts, or the parts no longer cover
// the volume: 64 x 64 x 30 is 30 parts of 4096 voxels, or one of 122880 along k.
std::size_t volume_parts(const FieldPlan& plan, int v) {
    const int axis = plan.volumes[static_cast<std::size_t>(v)].pe.axis;
    return axis == 0 || axis == 1 ? static_cast<std::size_t>(plan.shape[2]) : 1;
}

namespace {

// A slice's field in a buffer of this thread's, kept between calls: it stays in the cache, where
// the slice's place in a volume-sized buffer would be written out to memory and read back.
double* slice_work(std::size_t size) {
    // Grows but never shrinks. A larger request can move it, so a returned pointer holds only
    // until this thread's next call.
    thread_local std::vector<double> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

}  // namespace

std::size_t plan_work_size(const FieldPlan& plan) {
    for (const FieldPlan::Volume& volume : plan.volumes)
        if (volume.pe.axis == 2)
            return static_cast<std::size_t>(plan.shape[0]) * static_cast<std::size_t>(plan.shape[1]) *
                   static_cast<std::size_t>(plan.shape[2]);
    return 0;
}

void correct_volume_in_parts(double* values, double* work, const FieldPlan& plan, int v, Modulation modulation,
                             const VolumePart& before, const VolumePart& after, double jacobian_max) {
    const PhaseEncoding& pe = plan.volumes[static_cast<std::size_t>(v)].pe;
    const int nx = plan.shape[0], ny = plan.shape[1], nz = plan.shape[2];
    const bool by_slice = pe.axis == 0 || pe.axis == 1;
    const std::size_t parts = volume_parts(plan, v);
    const std::size_t part =
        static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * static_cast<std::size_t>(by_slice ? 1 : nz);
    const std::array<int, 3> shape{nx, ny, by_slice ? 1 : nz};
    parallel_for_each(parts, [&](std::size_t p) {
        const std::size_t at = p * part;
        double* value = values + at;
        // Runs ahead of the resampling, which works in place on what it leaves; no field exists
        // yet, hence the null.
        if (before) before(at, part, value, nullptr);
        const double* field =
            by_slice ? slice_field(plan, v, static_cast<int>(p), slice_work(part)) : volume_field(plan, v, work);
        resample_along(value, field, shape, pe);
        if (modulation == Modulation::jacobian) modulate_along(value, field, shape, pe, jacobian_max);
        if (after) after(at, part, value, field);
    });
}

std::string readout_log_line(const PhaseEncoding& pe) {
    // The line keeps its own line end: the log appends " \n" after it.
    const double tacq = pe.readout_time_s;
    return format("P.Tacq=%12.4e = %12.4f before 1/1000 \n", tacq, tacq);
}

}  // namespace fieldmend

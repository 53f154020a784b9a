#pragma once
// Correcting a series volume by volume for the fields of its plan (correct/volume_fields.h):
// the B0 map, plus a calibration table's planes or an ECIF map driven by each volume's gradient.

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>

#include "core/acquisition.h"
#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"

namespace fieldmend {

// What the correction does to a sample's intensity besides moving it: nothing (the original
// behaviour), or multiplying it by the Jacobian of the displacement, 1 + d(shift)/d(pe) at
// the output position, clipped at zero (restores the density that stretching and
// compression along the phase-encode axis changed).
enum class Modulation { none, jacobian };

struct FieldPlan;

// Called for a part of a volume on the thread that corrects it: voxels [first, first + count)
// of the volume, their values, and (after the correction) their field.
using VolumePart = std::function<void(std::size_t first, std::size_t count, double* values, const double* field)>;

// Corrects volume v (values: one volume, in place) for its planned field and phase encoding, in
// parts on the threads: a slice at a time along i or j (the slices are independent and stay in
// the cache), the whole volume along k. `before` may fill a part first, `after` takes it once
// corrected; work holds plan_work_size(plan) values. The one correction loop: every command goes
// through it. Jacobian modulation multiplies by at most jacobian_max.
void correct_volume_in_parts(double* values, double* work, const FieldPlan& plan, int v, Modulation modulation,
                             const VolumePart& before = {}, const VolumePart& after = {},
                             double jacobian_max = std::numeric_limits<double>::infinity());

// The work correct_volume_in_parts needs for the plan's volumes: one volume where one is encoded
// along k, else none (a slice's field is held by the thread that corrects it).
std::size_t plan_work_size(const FieldPlan& plan);

// How many parts correct_volume_in_parts cuts volume v into (each of the same size).
std::size_t volume_parts(const FieldPlan& plan, int v);

// The readout time's line in the log of a correction with the original dumps.
std::string readout_log_line(const PhaseEncoding& pe);

// What a correction reports for volume v of a series of `volumes`: progress "Correcting volume
// v of n" and a detail line "  kk= N " a slice.
void report_volume(const std::array<int, 3>& shape, int v, int volumes, Reporter& reporter);

}  // namespace fieldmend

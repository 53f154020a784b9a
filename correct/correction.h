#pragma once
// The two corrections of a DTI series: B0 map (plus a calibration table's planes),
// or B0 map plus an ECIF map driven by the gradient table.

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "core/acquisition.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"

namespace fieldmend {

// What the correction does to a sample's intensity besides moving it: nothing (the seed's
// behaviour), or multiplying it by the Jacobian of the displacement, 1 + d(shift)/d(pe) at
// the output position, clipped at zero (restores the density that stretching and
// compression along the phase-encode axis changed).
enum class Modulation { none, jacobian };

// The time of acquisition in seconds. A time of 0.001 ms or less cannot be right: it gives
// reporter.warning("Warning: Acq time is toooo short.") and 44.864 ms instead.
double acquisition_seconds(double tacq_ms, Reporter& reporter);

// Fills out (nx*ny*nz, x fastest) with the plane fields of nz consecutive table rows
// (c0, c1, c2, c3), row z for slice z: (c0*(x - nx/2) + c2*(y - ny/2)) + (c3 + c1)*0.5.
void ecif_plane_field(double* out, const double* rows, int nx, int ny, int nz);

// Resamples volume v (0-based) of the series for its field (tesla, one volume), modulated as
// asked, announcing the volume ("Correcting volume v of n") and its slices ("  kk= N ").
void correct_volume(Image& series, int v, const double* field, const PhaseEncoding& pe, Modulation modulation,
                    Reporter& reporter);
struct FieldPlan;

// Called for a part of a volume on the thread that corrects it: voxels [first, first + count)
// of the volume, their values, and (after the correction) their field.
using VolumePart = std::function<void(std::size_t first, std::size_t count, double* values, const double* field)>;

// Corrects volume v (values: one volume, in place) for its planned field, in parts on the
// threads: a slice at a time along i or j (the slices are independent and stay in the cache),
// the whole volume along k. `before` may fill a part first, `after` takes it once corrected;
// work holds one volume. The same values as correct_volume with volume_field's field.
void correct_volume_in_parts(double* values, double* work, const FieldPlan& plan, int v, const PhaseEncoding& pe,
                             Modulation modulation, const VolumePart& before = {}, const VolumePart& after = {});

// Every volume of the series corrected in place for its planned field (correct_volume_in_parts),
// reported as correct_volume reports it; stops before the next volume once the run is cancelled.
Status correct_planned(Image& series, const FieldPlan& plan, const PhaseEncoding& pe, Modulation modulation,
                       Reporter& reporter);

// The readout time's line in the log of a correction with the seed's dumps.
std::string readout_log_line(const PhaseEncoding& pe);

// The lines correct_volume reports for volume v of a series of `volumes`.
void report_volume(const std::array<int, 3>& shape, int v, int volumes, Reporter& reporter);
// The same for a volume held on its own (shape = nx, ny, nz): volume v of a series of `volumes`.
void correct_volume(double* volume, const std::array<int, 3>& shape, int v, int volumes, const double* field,
                    const PhaseEncoding& pe, Modulation modulation, Reporter& reporter);

// Corrects the series in place along pe.axis with pe.sign (pe.readout_time_s in seconds):
// volume 0 for b0, volume v for b0 plus the planes of table rows (v-1)*nz .. (v-1)*nz + nz-1
// (b0 alone without a table). Sizes come from series.grid. Reports "  kk= N " for every
// slice of every volume (reporter.detail) and progress "Correcting volume v of n"; hands
// diag the dumps "dti_orig.dat", "dB_base_in_dti_correction.dat", "dti_corrected.dat" and the
// "P.Tacq=..." log line. An error when the sizes cannot be corrected or the arrays hold less
// than the grid says (the series untouched), or when the work buffer cannot be allocated.
// With Modulation::jacobian every moved sample is multiplied by the Jacobian of its volume's
// total displacement (correct/modulation.h).
Status dti_correction(Image& series, const Image& b0, const CalibrationTable* table, const PhaseEncoding& pe,
                      Reporter& reporter, Diagnostics& diag, Modulation modulation = Modulation::none);

// Corrects the series in place along pe.axis with pe.sign: volume 0 for b0, volume v for
// b0 + g1*M0 + g2*M1 + g3*M2 + M3 with (g1, g2, g3) = gradients[v].direction (already scaled
// by the gradient amplitude) and M0..M3 the four volumes of ecif. Reports as dti_correction;
// no dumps, no log line. Refused when gradients has fewer entries than the series has volumes.
Status dti_correction_ecif(Image& series, const Image& b0, const Image& ecif, const GradientTable& gradients,
                           const PhaseEncoding& pe, Reporter& reporter, Modulation modulation = Modulation::none);

// The total field (tesla) of every volume of series as dti_correction uses it: an image on
// the series' grid, one volume per series volume. The same refusals as dti_correction.
Result<Image> correction_fields(const Image& series, const Image& b0, const CalibrationTable* table);

// The same as dti_correction_ecif uses it.
Result<Image> correction_fields_ecif(const Image& series, const Image& b0, const Image& ecif,
                                     const GradientTable& gradients);

// The displacement in samples along pe.axis (sign included) of every voxel of fields:
// pe.shift_per_tesla() * field, voxel for voxel.
Image displacement_of(const Image& fields, const PhaseEncoding& pe);

// The field in Hz of every voxel of fields (tesla): gyromagnetic ratio * field.
Image field_in_hz(const Image& fields);

}  // namespace fieldmend

#pragma once
// The reference the product's one correction loop is checked against: a whole series held in
// memory and corrected volume after volume, the original routines by their old names, and the plain
// sample-by-sample resampler. Test code only; the commands never go through here.

#include <array>
#include <string>

#include "core/acquisition.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/image.h"
#include "core/reporter.h"
#include "correct/correction.h"
#include "correct/volume_fields.h"

namespace fieldmend {

// Value at x of the polynomial through the window of at most eight of the n nodes
// (xs[k], ys[k]) around x (four on each side, cut at the ends).
double lagrange_interpolate(const double* xs, const double* ys, int n, double x);
// resample_along along y with sign +1 and a readout of tacq_seconds.
void resample_phase_encode(double* image, const double* field, double tacq_seconds, int nx, int ny, int nz);
// The same correction along y, sample by sample through lagrange_interpolate: the yardstick
// that the fast path is checked against (positions outside the column taken at its ends).
void resample_phase_encode_plain(double* image, const double* field, double tacq_seconds, int nx, int ny, int nz);

// Fills out (nx*ny*nz) with the plane fields of nz consecutive table rows (c0, c1, c2, c3):
// (c0*(x - nx/2) + c2*(y - ny/2)) + (c3 + c1)*0.5.
void ecif_plane_field(double* out, const double* rows, int nx, int ny, int nz);

// Every volume of the plan given the one phase encoding.
void set_phase_encoding(FieldPlan& plan, const PhaseEncoding& pe);
// A plan in which every volume of the series takes this one field (tesla) and phase encoding.
FieldPlan plan_for_field(const Grid& series, const Image& field, const PhaseEncoding& pe);
// Every volume's field, as an image on the series' grid.
Result<Image> planned_fields(const Grid& series, const FieldPlan& plan);

// Every volume of the series held whole, corrected in place through the product's loop.
Status correct_planned(Image& series, const FieldPlan& plan, Modulation modulation, Reporter& reporter);

// The original routes on a series held whole: B0 map and table planes (with the original dumps),
// B0 map and ECIF map with already scaled gradients, and the FSL-gradient routes.
Status dti_correction(Image& series, const Image& b0, const CalibrationTable* table, const PhaseEncoding& pe,
                      Reporter& reporter, Diagnostics& diag, Modulation modulation = Modulation::none);
Status dti_correction_ecif(Image& series, const Image& b0, const Image& ecif, const GradientTable& gradients,
                           const PhaseEncoding& pe, Reporter& reporter, Modulation modulation = Modulation::none);
Status correct_volumes_with_table(Image& series, const Image& b0, const CalibrationTable* table,
                                  const GradientTable& gradients, double b0_threshold, const PhaseEncoding& pe,
                                  Reporter& reporter, Modulation modulation = Modulation::none);
Status correct_volumes_with_ecif(Image& series, const Image& b0, const Image& ecif, const GradientTable& gradients,
                                 double amplitude, double b0_threshold, const PhaseEncoding& pe, Reporter& reporter,
                                 Modulation modulation = Modulation::none);
Result<Image> correction_fields(const Image& series, const Image& b0, const CalibrationTable* table);
Result<Image> correction_fields_ecif(const Image& series, const Image& b0, const Image& ecif,
                                     const GradientTable& gradients);

// pe.shift_per_tesla() * field and the field in Hz, voxel for voxel.
Image displacement_of(const Image& fields, const PhaseEncoding& pe);
Image field_in_hz(const Image& fields);

}  // namespace fieldmend

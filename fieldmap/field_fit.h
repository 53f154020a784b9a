#pragma once
// A voxel's field offset from its phases across echo times: phi(TE) = phi0 + gamma*dB*TE,
// gamma = gyromagnetic_rad_per_s_per_tesla (core/constants.h).

#include "core/reporter.h"

namespace fieldmend {

// Removes jumps of whole multiples of pi (the period of the reconstructed phase) in place.
void unwrap_phase(double* values, int n);

// field (nx*ny*nz, tesla) from phase (nx*ny*nz*nte, radians, echo outermost) and the nte echo
// times (seconds): the mean of the even-echo and odd-echo slopes over gamma. An odd nte leaves
// the last echo out. field may be the start of phase (echo 0): each voxel is read before written.
// Fewer than eight echoes give reporter.warning (the fit still runs).
void fit_field_map(double* field, const double* phase, const double* echo_times, int nx, int ny, int nz, int nte,
                   Reporter& reporter);

}  // namespace fieldmend

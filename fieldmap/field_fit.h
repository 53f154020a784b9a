#pragma once
// A voxel's field offset from its phases across echo times: phi(TE) = phi0 + gamma*dB*TE.

// rad/s/T, as the scanner's software rounds it: 2 * 3.14159265 * 42.58e6.
constexpr double gyromagnetic_ratio = 2 * 3.14159265 * 42.58e6;

// Removes jumps of whole multiples of pi (the period of the reconstructed phase) in place.
void unwrap_phase(double* values, int n);

// field (nx*ny*nz, tesla) from phase (nx*ny*nz*nte, radians, echo outermost) and the nte echo
// times (seconds): the mean of the even-echo and odd-echo slopes over gamma. An odd nte leaves
// the last echo out. field may be the start of phase (echo 0): each voxel is read before written.
void fit_field_map(double* field, const double* phase, const double* echo_times, int nx, int ny, int nz, int nte);

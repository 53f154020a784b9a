#pragma once
// Undoing the phase-encode displacement: every column along y is resampled at
// the positions its field displaced it to, with an 8-point Lagrange window.

// Voxels of displacement per tesla per second of acquisition (hertz per tesla).
constexpr double gyromagnetic_hz_per_tesla = 4.258e7;

// Corrects one volume in place: row j of a column takes the column's value at
// j + 4.258e7 * tacq_seconds * field(x, j, k). The first and last column and row
// of every slice keep their values. Prints "  kk= %d \n" for every slice.
void resample_phase_encode(double* image, const double* field, double tacq_seconds, int nx, int ny, int nz);

// The same correction, sample by sample through the general lagrange_interpolate:
// the yardstick that the fast path is measured and checked against.
void resample_phase_encode_plain(double* image, const double* field, double tacq_seconds, int nx, int ny,
                                 int nz);

// Value at x of the polynomial through the window of at most eight of the n nodes
// (xs[k], ys[k]) around x (four on each side, cut at the ends).
double lagrange_interpolate(const double* xs, const double* ys, int n, double x);

// lagrange_interpolate for the nodes xs[k] = k, k = 0 .. n-1, without the search
// and the divisions: the window follows from x and the denominators are fixed.
double lagrange_interpolate_unit_nodes(const double* ys, int n, double x);

#pragma once
// Least-squares solution of A*x ~ b (m equations, n <= m unknowns) through the
// pseudo-inverse of a singular value decomposition. Matrices are row-major
// doubles: element (i, j) of an r x c matrix sits at i*c + j.

#include "core/error.h"

namespace fieldmend {

// Relative tolerance below which singular values are dropped from the pseudo-inverse.
constexpr double lsq_tolerance = 1e-6;

// Decomposes A = U * diag(s) * V^T. On success A holds the singular values, in
// decreasing order, on its diagonal and zeros elsewhere; U (an m x m buffer)
// holds the left vectors as its first min(m, n) columns (the rest zero) and V
// (n x n) the right vectors as rows: row k is vector k. Fails when m < n or A
// holds a value that is not finite; A, U and V are then left as they were.
Status svd_decompose(double* A, int m, int n, double* U, double* V);

// P (n x m) = V_r * inverse(S_r) * U_r^T over the singular values that are not
// zero and exceed tol times the largest one. A is destroyed as by svd_decompose.
Status pseudo_inverse(double* A, int m, int n, double* P, double tol);

// x (n values) = pseudo-inverse(A) * b. Fails as svd_decompose does, leaving x and A untouched.
// A is destroyed as by svd_decompose; b is only read.
Status lsq_solve(double* A, int m, int n, const double* b, double* x);

}  // namespace fieldmend

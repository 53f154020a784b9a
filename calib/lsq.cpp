/*
 * Factors a copy of A by singular value decomposition and builds the results from the factors. The
 * three public functions take the same path: decompose checks the system, the results are
 * computed, and A is then overwritten with the singular values. A refused system returns before
 * the caller's buffers are touched.
 */
#include "calib/lsq.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

namespace fieldmend {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Svd = Eigen::JacobiSVD<Eigen::MatrixXd>;

const char* const allocation_failed = "Error: Memory allocation failed. ";

// Two-sided Jacobi: accurate to rounding for the small, tall systems solved here,
// and its singular values come sorted in decreasing order.
Result<Svd> decompose(const double* A, int m, int n) {
    // A negative m is refused too, because n is at least 0 by then. With m >= n the n x n diagonal
    // written back later fits inside A.
    if (n < 0 || m < n)
        return Error(format("Error: A least-squares system of %d equations cannot determine %d unknowns. ", m, n));
    const Eigen::Map<const RowMatrix> a(A, m, n);
    if (!a.allFinite()) return Error("Error: The least-squares matrix holds a value that is not finite. ");
    return Svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
}

// What the decomposition leaves in A: the singular values on the diagonal.
void store_singular_values(double* A, int m, int n, const Svd& svd) {
    std::fill(A, A + static_cast<std::size_t>(m) * n, 0.0);
    // With n = 4 the values land at offsets 0, 5, 10 and 15.
    for (int k = 0; k < n; ++k) A[static_cast<std::size_t>(k) * n + k] = svd.singularValues()(k);
}

Eigen::MatrixXd pseudo_inverse_of(const Svd& svd, double tol) {
    const auto& s = svd.singularValues();
    const double largest = s.size() > 0 ? s(0) : 0.0;
    // The values come in decreasing order, so counting stops at the first one too small and the
    // kept ones lead. Values 10, 2 and 1e-6 with tol 1e-6 give a cutoff of 1e-5 and rank 2; an
    // all-zero A gives rank 0 and an all-zero pseudo-inverse.
    Eigen::Index rank = 0;
    while (rank < s.size() && s(rank) != 0.0 && s(rank) > tol * largest) ++rank;
    const auto inverse = s.head(rank).cwiseInverse().asDiagonal();
    return svd.matrixV().leftCols(rank) * inverse * svd.matrixU().leftCols(rank).transpose();
}

}  // namespace

Status svd_decompose(double* A, int m, int n, double* U, double* V) {
    try {
        auto svd = decompose(A, m, n);
        if (!svd) return svd.error();
        Eigen::Map<RowMatrix> u(U, m, m), v(V, n, n);
        u.setZero();
        u.leftCols(n) = svd->matrixU();
        v = svd->matrixV().transpose();
        store_singular_values(A, m, n, *svd);
        return Status::success();
    } catch (const std::bad_alloc&) {
        return Error(allocation_failed);
    }
}

Status pseudo_inverse(double* A, int m, int n, double* P, double tol) {
    try {
        auto svd = decompose(A, m, n);
        if (!svd) return svd.error();
        Eigen::Map<RowMatrix>(P, n, m) = pseudo_inverse_of(*svd, tol);
        store_singular_values(A, m, n, *svd);
        return Status::success();
    } catch (const std::bad_alloc&) {
        return Error(allocation_failed);
    }
}

Status lsq_solve(double* A, int m, int n, const double* b, double* x) {
    try {
        auto svd = decompose(A, m, n);
        if (!svd) return svd.error();
        // Held in a vector of its own, so b is fully read before x is written.
        const Eigen::VectorXd solution =
            pseudo_inverse_of(*svd, lsq_tolerance) * Eigen::Map<const Eigen::VectorXd>(b, m);
        store_singular_values(A, m, n, *svd);
        std::copy(solution.data(), solution.data() + n, x);
        return Status::success();
    } catch (const std::bad_alloc&) {
        return Error(allocation_failed);
    }
}

}  // namespace fieldmend

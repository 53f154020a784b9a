/*
 * Recovers one object column from two displaced images of it by regularised least squares, and
 * does so for every column of a volume. Each solve stacks the two interval models into one sparse
 * matrix, forms the normal equations, adds lambda to their diagonal and factorises them. The
 * volume routine scales one shared field by each encoding's own factor to get the two sets of
 * shifts, and both images are read along the axis of pe1.
 */
#include "correct/pair_restoration.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include "core/parallel.h"
#include "correct/interval_model.h"

namespace fieldmend {

namespace {

// One column's solve, with its work space kept between columns.
class PairColumnSolver {
public:
    void solve(const double* y1, const double* shift1, const double* y2, const double* shift2, int n, double lambda,
               double* x);

private:
    std::vector<Eigen::Triplet<double>> triplets_;
    Eigen::SparseMatrix<double> stacked_, normal_;
    Eigen::VectorXd images_, right_, solution_;
    // Only the lower triangle is read, and natural ordering keeps the unknowns in column order,
    // without a search for a fill-reducing permutation.
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::NaturalOrdering<int>> factor_;
};

void PairColumnSolver::solve(const double* y1, const double* shift1, const double* y2, const double* shift2, int n,
                             double lambda, double* x) {
    bool empty = true;
    // With all data zero the right-hand side is zero, so x = 0 is a solution even when lambda is 0
    // and the factorisation would fail. A NaN does not count as zero.
    for (int j = 0; j < n && empty; ++j) empty = y1[j] == 0.0 && y2[j] == 0.0;
    if (empty) {
        std::fill(x, x + n, 0.0);
        return;
    }
    // [A1; A2] x = [y1; y2] in the least-squares sense.
    triplets_.clear();
    column_triplets(shift1, n, triplets_, 0);
    // The row offset n puts the second image's equations below the first's, matching images_[n +
    // j].
    column_triplets(shift2, n, triplets_, n);
    stacked_.resize(2 * n, n);
    stacked_.setFromTriplets(triplets_.begin(), triplets_.end());
    images_.resize(2 * n);
    for (int j = 0; j < n; ++j) {
        images_[j] = y1[j];
        images_[n + j] = y2[j];
    }
    normal_ = stacked_.transpose() * stacked_;
    // Without displacement the diagonal is 2, so two values of 100 give 200 / 2.001, about 99.95,
    // for a lambda of 1e-3. coeffRef creates the diagonal entry if no share produced one.
    for (int j = 0; j < n; ++j) normal_.coeffRef(j, j) += lambda;
    right_ = stacked_.transpose() * images_;
    factor_.compute(normal_);
    if (factor_.info() != Eigen::Success) {
        std::fill(x, x + n, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    solution_ = factor_.solve(right_);
    for (int j = 0; j < n; ++j) x[j] = solution_[j];
}

}  // namespace

void restore_pair_column(const double* y1, const double* shift1, const double* y2, const double* shift2, int n,
                         double lambda, double* x) {
    PairColumnSolver().solve(y1, shift1, y2, shift2, n, lambda, x);
}

void restore_pair_volume(double* out, const double* first, const double* second, const double* field,
                         const PhaseEncoding& pe1, const PhaseEncoding& pe2, const std::array<int, 3>& shape,
                         double lambda) {
    const Columns columns = columns_along(shape, pe1.axis);
    if (columns.count == 0) return;
    const double per_tesla1 = pe1.shift_per_tesla(), per_tesla2 = pe2.shift_per_tesla();
    const auto n = static_cast<std::size_t>(columns.n);
    parallel_for(columns.count, 32, [&](std::size_t begin, std::size_t end) {
        // Each range of columns has its own solver and buffers, so threads share no work space
        // while storage is reused from column to column.
        PairColumnSolver solver;
        std::vector<double> y1(n), y2(n), s1(n), s2(n), x(n);
        for (std::size_t c = begin; c < end; ++c) {
            const std::size_t start = columns.start(c);
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t i = start + j * columns.stride;
                y1[j] = first[i];
                y2[j] = second[i];
                s1[j] = per_tesla1 * field[i];
                s2[j] = per_tesla2 * field[i];
            }
            solver.solve(y1.data(), s1.data(), y2.data(), s2.data(), columns.n, lambda, x.data());
            for (std::size_t j = 0; j < n; ++j) out[start + j * columns.stride] = x[j];
        }
    });
}

}  // namespace fieldmend

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "calib/lsq.h"

using namespace fieldmend;

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

std::vector<double> random_matrix(int m, int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> a(static_cast<std::size_t>(m) * n);
    for (double& v : a) v = d(rng);
    return a;
}

constexpr double eps = std::numeric_limits<double>::epsilon();

struct Shape {
    int m, n;
};
std::ostream& operator<<(std::ostream& os, const Shape& s) { return os << s.m << "x" << s.n; }

class LsqShapeTest : public testing::TestWithParam<Shape> {};

}  // namespace

// The factors rebuild A, U and V are orthonormal, and the singular values are
// non-negative, decreasing and left on A's diagonal with zeros elsewhere.
TEST_P(LsqShapeTest, FactorsRebuildTheMatrix) {
    const auto [m, n] = GetParam();
    const std::vector<double> a0 = random_matrix(m, n, 7 + m * 31 + n);
    std::vector<double> a = a0, u(static_cast<std::size_t>(m) * m, -9), v(static_cast<std::size_t>(n) * n, -9);
    ASSERT_TRUE(svd_decompose(a.data(), m, n, u.data(), v.data()).ok());
    const Eigen::Map<RowMatrix> A(a.data(), m, n), U(u.data(), m, m), Vt(v.data(), n, n);
    const Eigen::Map<const RowMatrix> A0(a0.data(), m, n);
    for (int k = 0; k < n; ++k) {
        EXPECT_GE(A(k, k), 0.0);
        if (k > 0) {
            EXPECT_LE(A(k, k), A(k - 1, k - 1));
        }
    }
    RowMatrix S = A;
    S.diagonal().setZero();
    EXPECT_EQ(S.cwiseAbs().maxCoeff(), 0.0);
    // Backward-stable decomposition: errors of a few tens of eps times the norm.
    const double tol = 50 * eps * std::max(1.0, A0.norm());
    const RowMatrix rebuilt = U.leftCols(n) * A.topRows(n) * Vt;
    EXPECT_LT((rebuilt - A0).cwiseAbs().maxCoeff(), tol);
    EXPECT_LT((U.leftCols(n).transpose() * U.leftCols(n) - RowMatrix::Identity(n, n)).cwiseAbs().maxCoeff(), 50 * eps);
    EXPECT_LT((Vt * Vt.transpose() - RowMatrix::Identity(n, n)).cwiseAbs().maxCoeff(), 50 * eps);
    if (m > n) {
        EXPECT_EQ(U.rightCols(m - n).cwiseAbs().maxCoeff(), 0.0);
    }
}

// A least-squares solution makes the residual orthogonal to every column of A
// (the normal equations), and a consistent system gives back its coefficients.
TEST_P(LsqShapeTest, SolutionSatisfiesNormalEquations) {
    const auto [m, n] = GetParam();
    const std::vector<double> a0 = random_matrix(m, n, 100 + m + n);
    const Eigen::Map<const RowMatrix> A0(a0.data(), m, n);
    const Eigen::VectorXd x_true = Eigen::VectorXd::LinSpaced(n, -1.5, 2.0);
    Eigen::VectorXd noise = Eigen::Map<const Eigen::VectorXd>(random_matrix(m, 1, 5).data(), m);
    for (const double scale : {0.0, 0.1}) {
        const Eigen::VectorXd b = A0 * x_true + scale * noise;
        std::vector<double> a = a0;
        Eigen::VectorXd x(n);
        ASSERT_TRUE(lsq_solve(a.data(), m, n, b.data(), x.data()).ok());
        const Eigen::VectorXd grad = A0.transpose() * (A0 * x - b);
        // Rounding in forming A*x - b and A^T*r bounds how far from zero this can be.
        const double tol = 100 * eps * A0.norm() * (A0.norm() * x.norm() + b.norm());
        EXPECT_LT(grad.cwiseAbs().maxCoeff(), tol) << "scale " << scale;
        if (scale == 0.0) {
            EXPECT_LT((x - x_true).cwiseAbs().maxCoeff(), 1e-12);
        }
        EXPECT_NEAR(a[0], A0.jacobiSvd().singularValues()(0), 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LsqShapeTest, testing::Values(Shape{4, 4}, Shape{6, 4}, Shape{30, 4}, Shape{9, 3}));

TEST(LsqTest, FewerEquationsThanUnknownsFailsAndTouchesNothing) {
    std::vector<double> a = random_matrix(3, 4, 3), a0 = a;
    const double b[3] = {1, 2, 3};
    double x[4] = {7, 7, 7, 7};
    const Status solved = lsq_solve(a.data(), 3, 4, b, x);
    ASSERT_FALSE(solved.ok());
    EXPECT_EQ(solved.error().message, "Error: A least-squares system of 3 equations cannot determine 4 unknowns. ");
    EXPECT_EQ(a, a0);
    for (double v : x) EXPECT_EQ(v, 7);
    std::vector<double> p(12, 5);
    EXPECT_FALSE(pseudo_inverse(a.data(), 3, 4, p.data(), lsq_tolerance).ok());
    EXPECT_EQ(p, std::vector<double>(12, 5));
    std::vector<double> u(9, 3), v(16, 4);
    EXPECT_FALSE(svd_decompose(a.data(), 3, 4, u.data(), v.data()).ok());
    EXPECT_EQ(a, a0);
    EXPECT_EQ(u, std::vector<double>(9, 3));
    EXPECT_EQ(v, std::vector<double>(16, 4));
}

TEST(LsqTest, ZeroMatrixGivesZeros) {
    std::vector<double> a(6 * 4, 0.0);
    const std::vector<double> b{1, -2, 3, 4, 5, 6};
    double x[4] = {7, 7, 7, 7};
    EXPECT_TRUE(lsq_solve(a.data(), 6, 4, b.data(), x).ok());
    for (double v : x) EXPECT_EQ(v, 0.0);
}

TEST(LsqTest, NonFiniteMatrixFails) {
    std::vector<double> a = random_matrix(5, 4, 9);
    a[6] = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> b(5, 1.0);
    double x[4] = {7, 7, 7, 7};
    const Status solved = lsq_solve(a.data(), 5, 4, b.data(), x);
    ASSERT_FALSE(solved.ok());
    EXPECT_EQ(solved.error().message, "Error: The least-squares matrix holds a value that is not finite. ");
    EXPECT_EQ(x[0], 7);
}

// Two equal columns: every split of the coefficient between them fits; the
// pseudo-inverse picks the minimum-norm one, also when the columns differ by a
// perturbation far below the relative tolerance (which a plain inverse would blow up).
TEST(LsqTest, RankDeficientSystemGivesMinimumNorm) {
    for (const double wobble : {0.0, 1e-14}) {
        const int m = 6, n = 3;
        std::vector<double> a(m * n);
        std::vector<double> b(m);
        for (int i = 0; i < m; ++i) {
            const double t = i - 2.5;
            a[i * n + 0] = 1.0;
            a[i * n + 1] = t;
            a[i * n + 2] = t + (i == 3 ? wobble : 0.0);
            b[i] = 2.0 + 3.0 * t;  // any (1.5, 1.5) split of the slope fits
        }
        double x[3];
        ASSERT_TRUE(lsq_solve(a.data(), m, n, b.data(), x).ok());
        EXPECT_NEAR(x[0], 2.0, 1e-9) << wobble;
        EXPECT_NEAR(x[1], 1.5, 1e-6) << wobble;
        EXPECT_NEAR(x[2], 1.5, 1e-6) << wobble;
    }
}

// Cholesky factor and Householder QR decomposition.
#include <cmath>

#include "linalg.h"
#include "r_session.h"

using rtest::SameDoubles;
using rtest::SameMatrix;
using rtest::fromRows;

namespace {

using FactorTest = RTest;

struct CholCase {
  const char *name;
  int n;
  std::vector<double> A;
  std::vector<double> L;
};

std::ostream &operator<<(std::ostream &os, const CholCase &c) { return os << c.name; }

class MatCholTest : public RTestWithParam<CholCase> {};

TEST_P(MatCholTest, ReplacesMatrixByLowerFactor) {
  const CholCase &c = GetParam();
  double **A = fromRows(c.n, c.A);
  MatChol(A, c.n);
  EXPECT_TRUE(SameMatrix(A, c.n, c.n, c.L));
  // The strict upper triangle is exactly +0, also next to NaN.
  for (int i = 0; i < c.n; i++)
    for (int j = i + 1; j < c.n; j++) EXPECT_TRUE(rtest::same(A[i][j], 0.0)) << i << "," << j;
}

// Row 2 of L is (1e8, 1, x).  Its pivot is a - L[2][1]^2 - L[2][0]^2 with
// the products subtracted from k = i-1 down to 0; with a = 1e16 + 4 the
// other order rounds differently.
const double kA22 = 1e16 + 4;
const double kL22 = std::sqrt((kA22 - 1.0) - 1e16);

INSTANTIATE_TEST_SUITE_P(
    Cases, MatCholTest,
    ::testing::Values(
        CholCase{"order1", 1, {4}, {2}}, CholCase{"order1Root2", 1, {2}, {std::sqrt(2.0)}},
        CholCase{"order2", 2, {4, 2, 2, 5}, {2, 0, 1, 2}},
        // The strict lower triangle on entry is ignored.
        CholCase{"lowerIgnored", 2, {4, 2, 99, 5}, {2, 0, 1, 2}},
        CholCase{"lowerNaNIgnored", 2, {4, 2, NAN, 5}, {2, 0, 1, 2}},
        CholCase{"notPositiveDefinite", 2, {1, 2, 2, 1}, {1, 0, 2, NAN}},
        CholCase{"negativeFirstPivot", 3, {-1, 2, 3, 0, 1, 1, 0, 0, 1},
                 {NAN, 0, 0, NAN, NAN, 0, NAN, NAN, NAN}},
        CholCase{"identity", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        // Entries below the diagonal are divided by the root, not multiplied
        // by its reciprocal: 5 / 3 differs from 5 * (1/3).
        CholCase{"division", 2, {9, 5, 5, 10}, {3, 0, 5.0 / 3, std::sqrt(10 - (5.0 / 3) * (5.0 / 3))}},
        CholCase{"subtractionOrder", 3, {1, 0, 1e8, 0, 1, 1, 1e8, 1, kA22},
                 {1, 0, 0, 0, 1, 0, 1e8, 1, kL22}}),
    [](const ::testing::TestParamInfo<CholCase> &info) { return info.param.name; });

TEST_F(FactorTest, CholeskyCasesReallyDependOnTheOrderOfOperations) {
  volatile double a = kA22, big = 1e16, one = 1, five = 5, three = 3;
  EXPECT_NE((a - one) - big, (a - big) - one);
  EXPECT_NE(five / three, five * (1 / three));
}

TEST_F(FactorTest, MatCholOrderZeroTouchesNothing) {
  double **A = rtest::filled(2, 2, 5);
  MatChol(A, 0);
  EXPECT_TRUE(SameMatrix(A, 2, 2, {5, 5, 5, 5}));
}

TEST_F(FactorTest, MatCholFactorReproducesUpperTriangle) {
  const int n = 4;
  double **A = fromRows(n, {4, 1, 0.5, 0.25, -7, 3, 0.75, 0.5, -7, -7, 2, 0.125, -7, -7, -7, 1});
  double **in = rtest::copy(A, n, n);
  MatChol(A, n);
  for (int i = 0; i < n; i++)
    for (int j = i; j < n; j++) {
      double s = 0;
      for (int k = 0; k < n; k++) s += A[i][k] * A[j][k];
      EXPECT_NEAR(s, in[i][j], 1e-14) << i << "," << j;
    }
}

struct QRCase {
  const char *name;
  int n;
  std::vector<double> A;
  std::vector<double> c;  // NaN where the entry must stay unwritten
  std::vector<double> d;
  int singular;
  std::vector<double> after;  // exact contents of A afterwards; empty: not checked
};

std::ostream &operator<<(std::ostream &os, const QRCase &c) { return os << c.name; }

class MatQRdcmpTest : public RTestWithParam<QRCase> {};

TEST_P(MatQRdcmpTest, FactorsAndFlags) {
  const QRCase &q = GetParam();
  double **A = fromRows(q.n, q.A);
  std::vector<double> c(q.n, NAN), d(q.n, NAN);
  int singular = -1;
  MatQRdcmp(A, q.n, c.data(), d.data(), &singular);
  EXPECT_TRUE(SameDoubles(c, q.c));
  EXPECT_TRUE(SameDoubles(d, q.d));
  EXPECT_EQ(singular, q.singular);
  if (!q.after.empty()) EXPECT_TRUE(SameMatrix(A, q.n, q.n, q.after));
  for (int i = 0; i < q.n; i++) EXPECT_TRUE(rtest::same(A[i][i], d[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatQRdcmpTest,
    ::testing::Values(
        QRCase{"order1", 1, {3}, {NAN}, {3}, 0, {3}},
        QRCase{"order1Negative", 1, {-2}, {NAN}, {-2}, 0, {-2}},
        QRCase{"order1Zero", 1, {0}, {NAN}, {0}, 1, {0}},
        QRCase{"zeroFirstColumn", 2, {0, 1, 0, 2}, {0, NAN}, {0, 2}, 1, {0, 1, 0, 2}},
        QRCase{"identity", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {2, 2, NAN}, {-1, -1, 1}, 0, {}},
        // d[n-1] keeps its sign; the others are minus the diagonal entries.
        QRCase{"diagonal", 3, {2, 0, 0, 0, 0.5, 0, 0, 0, -4}, {2, 2, NAN}, {-2, -0.5, -4}, 0, {}},
        // A leading zero of either sign gives a positive sigma, so d[0] < 0.
        QRCase{"negativeZeroLead", 2, {-0.0, 1, 1, 0}, {1, NAN}, {-1, -1}, 0, {}},
        // Mixed magnitudes, where the order of both sums and the division by
        // c[i] show in the last bits.  Values worked out with the documented
        // order of operations in double precision.
        QRCase{"operationOrder",
               3,
               {0.1, -3, 7e7, 0.1, 0.3, 7, 1e-8, 1e8, 0.1},
               {3.4142135623731087, 1.0000000059547982, NAN},
               {-0.14142135623730986, 99999999.99999991, -49497469.73331076},
               0,
               {-0.14142135623730986, -5.161879502661784, -49497479.632805645, 1.0,
                99999999.99999991, -4.555000230669975, 1e-07, 1.0, -49497469.73331076}},
        // A zero last pivot raises the flag too.
        QRCase{"zeroLastPivot", 2, {1, 2, 0, 0}, {2, NAN}, {-1, 0}, 1, {}}),
    [](const ::testing::TestParamInfo<QRCase> &info) { return info.param.name; });

TEST_F(FactorTest, MatQRdcmpWorkedTwoByTwo) {
  double **A = fromRows(2, {3, 1, 4, 2});
  double c[2] = {NAN, NAN}, d[2] = {NAN, NAN};
  int singular = -1;
  MatQRdcmp(A, 2, c, d, &singular);
  // scale 4, sigma 1.25, u = (2, 1), tau = 4 / 2.5 = 1.6.
  EXPECT_TRUE(rtest::same(c[0], 2.5));
  EXPECT_TRUE(std::isnan(c[1]));
  EXPECT_TRUE(rtest::same(d[0], -5));
  EXPECT_TRUE(rtest::same(A[0][0], -5));
  EXPECT_TRUE(rtest::same(A[1][0], 1));
  EXPECT_TRUE(rtest::same(A[0][1], 1 - 2 * 1.6));
  EXPECT_TRUE(rtest::same(A[1][1], 2 - 1.6));
  EXPECT_TRUE(rtest::same(d[1], A[1][1]));
  EXPECT_NEAR(A[0][1], -2.2, 1e-15);
  EXPECT_NEAR(d[1], 0.4, 1e-15);
  EXPECT_NEAR(std::fabs(d[0] * d[1]), 2, 1e-14);
  EXPECT_EQ(singular, 0);
}

TEST_F(FactorTest, MatQRdcmpOrderZeroTouchesNothing) {
  double **A = rtest::filled(1, 1, 5);
  double c[1] = {7}, d[1] = {9};
  int singular = -1;
  MatQRdcmp(A, 0, c, d, &singular);
  EXPECT_TRUE(rtest::same(A[0][0], 5));
  EXPECT_TRUE(rtest::same(c[0], 7));
  EXPECT_TRUE(rtest::same(d[0], 9));
}

// The log of the absolute determinant from the diagonal of R.
class QRLogDetTest : public RTestWithParam<std::vector<double>> {};

TEST_P(QRLogDetTest, DiagonalGivesLogAbsDeterminant) {
  const std::vector<double> &rows = GetParam();
  int n = static_cast<int>(std::lround(std::sqrt(rows.size())));
  double expected = rtest::doubles("determinant(matrix(" + rtest::rVector(rows) + ", " +
                                   std::to_string(n) + ", byrow = TRUE))$modulus")[0];
  double **A = fromRows(n, rows);
  std::vector<double> c(n), d(n);
  int singular = -1;
  MatQRdcmp(A, n, c.data(), d.data(), &singular);
  double ld = 0;
  for (double x : d) ld += std::log(std::fabs(x));
  EXPECT_NEAR(ld, expected, 1e-12);
  EXPECT_EQ(singular, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, QRLogDetTest,
    ::testing::Values(std::vector<double>{2, 0, 0, 0, 3, 0, 0, 0, 5},
                      std::vector<double>{0.25, 2, -1, 4, 0.5, 3, -2, 7, 1},
                      std::vector<double>{4, 1.5, 0.5, 0.25, 1.5, 3, 0.75, 0.5, 0.5, 0.75,
                                          2, 0.125, 0.25, 0.5, 0.125, 1}));

}  // namespace

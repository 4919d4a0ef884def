// LU decomposition with implicit pivoting, solve and inverse.
#include <cmath>

#include "linalg.h"
#include "r_session.h"

using rtest::SameDoubles;
using rtest::SameMatrix;
using rtest::fromRows;

namespace {

using LUTest = RTest;

struct LUCase {
  const char *name;
  int n;
  std::vector<double> A;
  std::vector<int> pivots;
  std::vector<double> factors;
  std::vector<double> inverse;  // empty where the inverse is not exact
};

std::ostream &operator<<(std::ostream &os, const LUCase &c) { return os << c.name; }

class LUCaseTest : public RTestWithParam<LUCase> {};

TEST_P(LUCaseTest, LUdcmpGivesFactorsAndPivots) {
  const LUCase &c = GetParam();
  double **A = fromRows(c.n, c.A);
  std::vector<int> pivots(c.n, -1);
  int n = c.n;
  LUdcmp(A, &n, pivots.data());
  EXPECT_EQ(pivots, c.pivots);
  EXPECT_TRUE(SameMatrix(A, c.n, c.n, c.factors));
  EXPECT_EQ(n, c.n);
}

TEST_P(LUCaseTest, MatInvGivesInverseAndLeavesFactorsInItsInput) {
  const LUCase &c = GetParam();
  double **A = fromRows(c.n, c.A);
  double **B = rtest::filled(c.n, c.n, -99);
  int n = c.n;
  MatInv(A, &n, B);
  EXPECT_TRUE(SameMatrix(A, c.n, c.n, c.factors));
  if (!c.inverse.empty()) EXPECT_TRUE(SameMatrix(B, c.n, c.n, c.inverse));
}

const double kTiny = 1e-20;

INSTANTIATE_TEST_SUITE_P(
    Cases, LUCaseTest,
    ::testing::Values(
        LUCase{"order1", 1, {4}, {0}, {4}, {0.25}},
        LUCase{"order1Third", 1, {3}, {0}, {3}, {1.0 / 3.0}},
        // An exactly zero pivot is replaced by the tiny one.
        LUCase{"order1Zero", 1, {0}, {0}, {kTiny}, {1.0 / kTiny}},
        LUCase{"identity", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2},
               {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        LUCase{"exchange", 2, {0, 1, 1, 0}, {1, 1}, {1, 0, 0, 1}, {0, 1, 1, 0}},
        // Both column-0 candidates have scaled magnitude 1: the later row wins,
        // and the second pivot then is exactly zero.
        LUCase{"tie", 2, {1, 1, 2, 2}, {1, 1}, {2, 2, 0.5, kTiny}, {}},
        // No candidate in column 0 is nonzero: row 0 is exchanged with the last.
        LUCase{"zeroColumn", 2, {0, 1, 0, 2}, {1, 1}, {kTiny, 2, 0, 1}, {}},
        // Plain partial pivoting would keep row 0 (3 > 2); scaled by the row
        // maxima, 3/100 < 2/2 and row 1 is chosen.
        LUCase{"implicitScaling", 2, {3, 100, 2, 1}, {1, 1}, {2, 1, 1.5, 98.5}, {}},
        // Multipliers are formed with the reciprocal: 5 * (1/3) differs from 5/3.
        LUCase{"reciprocal", 2, {3, 0, 5, 100}, {0, 1}, {3, 0, 5 * (1.0 / 3.0), 100}, {}},
        // Row 1 wins column 0 and row 0 moves down with its own scale 1/2; with
        // the scale 1/4 of the row it replaced it would lose column 1 to row 2
        // (2/4 < 3/4 instead of 2/2 > 3/4).
        LUCase{"scaleTravelsWithRow",
               3,
               {1, 2, 0, 4, 0, 1, 0, 3, 4},
               {1, 1, 2},
               {4, 0, 1, 0.25, 2, -0.25, 0, 1.5, 4.375},
               {}},
        // Every update starts from the entry and subtracts the products in
        // increasing index order: 2^54 - 2^54 - (-1) is 1, while 2^54 + 1 - 2^54
        // would be 0 (2^54 + 1 rounds to 2^54).  Row 2 at (2, 2) is below the
        // diagonal, at (2, 3) above it; its entry 2^60 keeps it from winning a
        // pivot before column 2.
        LUCase{"subtractionOrder",
               5,
               {1, 0, 0x1p54, 0x1p54, 0, 0, 1, 1, 1, 0, 1, -1, 0x1p54, 0x1p54, 0x1p60,
                0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
               {0, 1, 2, 3, 4},
               {1, 0, 0x1p54, 0x1p54, 0, 0, 1, 1, 1, 0, 1, -1, 1, 1, 0x1p60,
                0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
               {}},
        // Rows 0 and 1 tie in column 0 (2/2 = 4/4).
        LUCase{"tieOrder3",
               3,
               {2, 1, 1, 4, 3, 3, 8, 7, 9},
               {1, 1, 2},
               {4, 3, 3, 0.5, -0.5, -0.5, 2, -2, 2},
               {1.5, -0.5, 0, -3, 2.5, -0.5, 1, -1.5, 0.5}}),
    [](const ::testing::TestParamInfo<LUCase> &info) { return info.param.name; });

TEST_F(LUTest, ReciprocalCaseReallyDistinguishesDivision) {
  volatile double five = 5, three = 3;
  EXPECT_NE(five * (1.0 / three), five / three);
}

TEST_F(LUTest, TiedSingularMatrixHasHugeInverse) {
  double **A = fromRows(2, {1, 1, 2, 2});
  double **B = rtest::filled(2, 2, -99);
  int n = 2;
  MatInv(A, &n, B);
  const double x = 1.0 / kTiny;
  EXPECT_TRUE(rtest::same(B[0][0], -x));
  EXPECT_TRUE(rtest::same(B[1][0], x));
  EXPECT_NEAR(B[0][1] / 5e19, 1, 1e-12);
  EXPECT_NEAR(B[1][1] / -5e19, 1, 1e-12);
}

TEST_F(LUTest, OrderZeroReadsAndWritesNothing) {
  double **A = rtest::filled(2, 2, 7), **B = rtest::filled(2, 2, -3);
  int pivots[2] = {-5, -5};
  double b[2] = {9, 9};
  int n = 0;
  LUdcmp(A, &n, pivots);
  LUbksb(A, &n, pivots, b);
  MatInv(A, &n, B);
  EXPECT_TRUE(SameMatrix(A, 2, 2, {7, 7, 7, 7}));
  EXPECT_TRUE(SameMatrix(B, 2, 2, {-3, -3, -3, -3}));
  EXPECT_EQ(pivots[0], -5);
  EXPECT_TRUE(SameDoubles({b, b + 2}, {9, 9}));
}

// The forward pass applies the exchanges and subtracts nothing until the
// first nonzero entry of the permuted right-hand side: multipliers in the
// columns before it are never read, so poisoning them with NaN changes
// nothing.
struct SolveCase {
  const char *name;
  std::vector<double> b;
  std::vector<std::pair<int, int>> unread;
  std::vector<double> x;
};

std::ostream &operator<<(std::ostream &os, const SolveCase &c) { return os << c.name; }

class LUbksbTest : public RTestWithParam<SolveCase> {};

TEST_P(LUbksbTest, SkipsLeadingZerosOfThePermutedRightHandSide) {
  const SolveCase &c = GetParam();
  double **A = fromRows(3, {2, 1, 1, 4, 3, 3, 8, 7, 9});
  int n = 3, pivots[3];
  LUdcmp(A, &n, pivots);
  for (auto cell : c.unread) A[cell.first][cell.second] = NAN;
  std::vector<double> b = c.b;
  LUbksb(A, &n, pivots, b.data());
  EXPECT_TRUE(SameDoubles(b, c.x));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LUbksbTest,
    ::testing::Values(
        // Zeros come back, one of them negative: 0 / -0.5 in back substitution.
        SolveCase{"zeros", {0, 0, 0}, {{1, 0}, {2, 0}, {2, 1}}, {0, -0.0, 0}},
        SolveCase{"lastUnit", {0, 0, 1}, {{1, 0}, {2, 0}, {2, 1}}, {0, -0.5, 0.5}},
        // Permuted, (1, 0, 0) becomes (0, 1, 0): column 0 is skipped.
        SolveCase{"firstUnit", {1, 0, 0}, {{1, 0}, {2, 0}}, {1.5, -3, 1}},
        SolveCase{"general", {1, 2, 3}, {}, {0.5, 0.5, -0.5}}),
    [](const ::testing::TestParamInfo<SolveCase> &info) { return info.param.name; });

// Both passes subtract in increasing index order.  Forward: with the unit
// lower factor row (1, -1, 1), 1e16 - 1e16 - (-1) = 1, the other order 0.
// Back: with the upper row (1, 1, -1), likewise.
struct OrderCase {
  const char *name;
  std::vector<double> A, b, x;
};

std::ostream &operator<<(std::ostream &os, const OrderCase &c) { return os << c.name; }

class SolveOrderTest : public RTestWithParam<OrderCase> {};

TEST_P(SolveOrderTest, SubtractsInIncreasingIndexOrder) {
  const OrderCase &c = GetParam();
  double **A = fromRows(3, c.A);
  int n = 3, pivots[3];
  LUdcmp(A, &n, pivots);
  EXPECT_EQ(std::vector<int>(pivots, pivots + 3), (std::vector<int>{0, 1, 2}));
  std::vector<double> b = c.b;
  LUbksb(A, &n, pivots, b.data());
  EXPECT_TRUE(SameDoubles(b, c.x));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SolveOrderTest,
    ::testing::Values(OrderCase{"forward", {2, 0, 0, 0, 1, 0, 2, -1, 4}, {1e16, 1, 1e16},
                                {5e15, 1, 0.25}},
                      OrderCase{"back", {1, 1, -1, 0, 1, 0, 0, 0, 1}, {1e16, 1e16, 1},
                                {1, 1e16, 1}}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return info.param.name; });

// Against R's solve() on matrices that need pivoting and are not exact.
class MatInvAgainstSolveTest : public RTestWithParam<std::vector<double>> {};

TEST_P(MatInvAgainstSolveTest, AgreesWithR) {
  const std::vector<double> &rows = GetParam();
  int n = static_cast<int>(std::lround(std::sqrt(rows.size())));
  std::string literal = rtest::rVector(rows);
  // R's matrix(byrow = TRUE) reads the same row-major literal.
  std::vector<double> inv = rtest::doubles("t(solve(matrix(" + literal + ", " +
                                           std::to_string(n) + ", byrow = TRUE)))");
  double **A = fromRows(n, rows), **B = rtest::filled(n, n, NAN);
  double **original = rtest::copy(A, n, n), **factors = rtest::copy(A, n, n);
  std::vector<int> pivots(n);
  LUdcmp(factors, &n, pivots.data());
  MatInv(A, &n, B);
  EXPECT_TRUE(SameMatrix(A, n, n, rtest::entries(factors, n, n)));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double e = inv[static_cast<std::size_t>(i) * n + j];
      EXPECT_NEAR(B[i][j], e, 1e-12 * (1 + std::fabs(e))) << i << "," << j;
    }
  // A * B = I, up to rounding.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double s = 0;
      for (int k = 0; k < n; k++) s += original[i][k] * B[k][j];
      EXPECT_NEAR(s, i == j ? 1 : 0, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, MatInvAgainstSolveTest,
    ::testing::Values(std::vector<double>{3, 100, 2, 1},
                      std::vector<double>{0.25, 2, -1, 4, 0.5, 3, -2, 7, 1},
                      std::vector<double>{4, 1.5, 0.5, 0.25, 1.5, 3, 0.75, 0.5, 0.5, 0.75,
                                          2, 0.125, 0.25, 0.5, 0.125, 1},
                      std::vector<double>{1e-3, 5, 0, 2, 1e3, 1, 7, 0, 3, 0, -1, 4, 0,
                                          0.5, 2, -6}));



// The inverse is formed for all columns at once, and the samplers use the
// kernels at compile-time orders: both must give exactly what LUbksb gives
// column by column on the factors of LUdcmp, non-finite entries included.
// NaNs count as equal whatever their sign: a compiler may swap the operands
// of a product, and of two NaN operands the first one's survives.
struct InverseCase {
  const char *name;
  int n;
  double planted;  // written into entry (n - 1, 0) when n > 1; 0 keeps it
  std::vector<double> rows = {};  // the matrix itself, when given
};

std::ostream &operator<<(std::ostream &os, const InverseCase &c) { return os << c.name; }

// Deterministic entries of both signs with a strong diagonal.
std::vector<double> testMatrix(const InverseCase &c) {
  if (!c.rows.empty()) return c.rows;
  int n = c.n;
  double planted = c.planted;
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      a[i * n + j] = (i == j ? n : 0) + std::sin(1.0 + 7 * i + 3 * j);
  if (n > 1 && planted != 0) a[(n - 1) * n] = planted;
  return a;
}

class InverseByColumnsTest : public RTestWithParam<InverseCase> {};

TEST_P(InverseByColumnsTest, MatInvEqualsLUbksbOfEachUnitVector) {
  const InverseCase &c = GetParam();
  int n = c.n;
  std::vector<double> a = testMatrix(c);
  double **A = fromRows(n, a), **B = rtest::filled(n, n, -99);
  double **factors = fromRows(n, a);
  std::vector<int> pivots(n);
  LUdcmp(factors, &n, pivots.data());
  MatInv(A, &n, B);
  std::vector<double> byColumns(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; j++) {
    std::vector<double> e(n, 0.0);
    e[j] = 1.0;
    LUbksb(factors, &n, pivots.data(), e.data());
    for (int i = 0; i < n; i++) byColumns[i * n + j] = e[i];
  }
  EXPECT_TRUE(SameMatrix(B, n, n, byColumns));
  EXPECT_TRUE(SameMatrix(A, n, n, rtest::entries(factors, n, n)));
}

template <int N>
void expectFixedOrderAgrees(const InverseCase &c) {
  std::vector<double> a = testMatrix(c);
  std::vector<double> fixedA = a, dynamicA = a, fixedInv(N * N), dynamicInv(N * N);
  std::vector<int> pivots(N), unitRows(N);
  std::vector<double> scale(N);
  InverseWork work{pivots.data(), scale.data(), unitRows.data()};
  invertDense(fixedA.data(), FixedOrder<N>{}, fixedInv.data(), work);
  invertDense(dynamicA.data(), N, dynamicInv.data(), work);
  EXPECT_TRUE(SameDoubles(fixedA, dynamicA)) << "order " << N;
  EXPECT_TRUE(SameDoubles(fixedInv, dynamicInv)) << "order " << N;
  std::vector<double> fixedQR = a, dynamicQR = a, c1(N), d1(N), c2(N), d2(N), dots(N);
  int s1 = qrDense(fixedQR.data(), FixedOrder<N>{}, c1.data(), d1.data(), dots.data());
  int s2 = qrDense(dynamicQR.data(), N, c2.data(), d2.data(), dots.data());
  EXPECT_EQ(s1, s2);
  EXPECT_TRUE(SameDoubles(fixedQR, dynamicQR)) << "order " << N;
  EXPECT_TRUE(SameDoubles(d1, d2)) << "order " << N;
  // The Cholesky factor of a' a + I and a matrix-vector product with it.
  std::vector<double> spd(N * N), diag(N);
  for (int i = 0; i < N; i++)
    for (int j = 0; j < N; j++) {
      double s = i == j ? 1.0 : 0.0;
      for (int k = 0; k < N; k++) s += a[k * N + i] * a[k * N + j];
      spd[i * N + j] = s;
    }
  std::vector<double> fixedL = spd, dynamicL = spd, fixedW(N), dynamicW(N);
  choleskyDense(fixedL.data(), FixedOrder<N>{}, diag.data());
  choleskyDense(dynamicL.data(), N, diag.data());
  EXPECT_TRUE(SameDoubles(fixedL, dynamicL)) << "order " << N;
  matVec(fixedL.data(), a.data(), FixedOrder<N>{}, fixedW.data());
  matVec(dynamicL.data(), a.data(), N, dynamicW.data());
  EXPECT_TRUE(SameDoubles(fixedW, dynamicW)) << "order " << N;
}

TEST_P(InverseByColumnsTest, CompileTimeOrdersAgreeWithRunTimeOrder) {
  const InverseCase &c = GetParam();
  switch (c.n) {
    case 1: expectFixedOrderAgrees<1>(c); break;
    case 2: expectFixedOrderAgrees<2>(c); break;
    case 3: expectFixedOrderAgrees<3>(c); break;
    case 4: expectFixedOrderAgrees<4>(c); break;
    case 5: expectFixedOrderAgrees<5>(c); break;
    case 6: expectFixedOrderAgrees<6>(c); break;
    case 7: expectFixedOrderAgrees<7>(c); break;
    case 8: expectFixedOrderAgrees<8>(c); break;
    default: GTEST_SKIP() << "no compile-time order above 8";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, InverseByColumnsTest,
    ::testing::Values(InverseCase{"order1", 1, 0}, InverseCase{"order2", 2, 0},
                      InverseCase{"order3", 3, 0}, InverseCase{"order4", 4, 0},
                      InverseCase{"order5", 5, 0}, InverseCase{"order8", 8, 0},
                      InverseCase{"order12", 12, 0},
                      InverseCase{"order4Infinite", 4, INFINITY},
                      InverseCase{"order4NaN", 4, NAN},
                      InverseCase{"order7Infinite", 7, -INFINITY},
                      InverseCase{"order12NaN", 12, NAN},
                      InverseCase{"order3InfiniteAndNaN", 3, 0,
                                  {-0x1.8224fb4542358p-2, 0x1.c1bab3f001558p+0,
                                   -0x1.c45d0509d5833p+0, -INFINITY,
                                   0x0.012688b70e62bp-1022, 0x1.3fefea28baa5cp-1, NAN,
                                   0x1.08a57604c8cfp+0, 0x1.249a03ca585f8p-2}}),
    [](const ::testing::TestParamInfo<InverseCase> &info) { return info.param.name; });
}  // namespace

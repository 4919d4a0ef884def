// The four-lane inverse, QR diagonal and Cholesky factor against
// invertDense, qrDense and choleskyDense, matrix by matrix, and the
// four-lane normals against standardNormalAt, bit for bit.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "linalg.h"
#include "r_session.h"
#include "variates.h"
#include "wide_kernels.h"

using rtest::SameDoubles;

namespace {

// Matrices that take every path of the factorisation: no exchange, an
// exchange in every column, a zero pivot replaced by the tiny one, a zero
// row (an infinite scale), a NaN entry, and an exactly singular matrix.
enum class Kind { Spd, Permuted, ZeroPivot, ZeroRow, NaNEntry, Singular };

std::vector<double> makeMatrix(Kind kind, int n, std::mt19937_64 &gen) {
  std::normal_distribution<double> normal;
  std::vector<double> x(n * n), a(n * n);
  for (double &v : x) v = normal(gen);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double s = 0.0;
      for (int k = 0; k < n; k++) s += x[i * n + k] * x[j * n + k];
      a[i * n + j] = s + (i == j);
    }
  switch (kind) {
    case Kind::Spd: break;
    case Kind::Permuted:  // the largest entry of each column below its diagonal
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) a[i * n + j] = x[i * n + j] + 8.0 * (i == n - 1 - j);
      break;
    case Kind::ZeroPivot:
      a[0] = 0.0;
      if (n == 1) break;
      for (int j = 1; j < n; j++) a[j * n] = 0.0;
      break;
    case Kind::ZeroRow:
      for (int j = 0; j < n; j++) a[(n / 2) * n + j] = 0.0;
      break;
    case Kind::NaNEntry: a[(n - 1) * n] = NAN; break;
    case Kind::Singular:
      for (int j = 0; j < n; j++) a[(n - 1) * n + j] = a[j];
      break;
  }
  return a;
}

std::vector<double> invertedOne(std::vector<double> a, int n) {
  std::vector<int> pivots(n), unitRows(n);
  std::vector<double> scale(n), inv(n * n);
  InverseWork work{pivots.data(), scale.data(), unitRows.data()};
  invertDense(a.data(), n, inv.data(), work);
  return inv;
}

// The d of qrDense: the diagonal of R.
std::vector<double> rDiagonalOne(std::vector<double> a, int n) {
  std::vector<double> c(n), d(n, -99.0), dots(n);
  qrDense(a.data(), n, c.data(), d.data(), dots.data());
  return d;
}

class WideInverseTest : public RTest {
 protected:
  void SetUp() override {
    RTest::SetUp();
    if (!wideKernelsOn()) GTEST_SKIP() << "no AVX2 here";
  }
};

// Each lane holds a different kind, so that the lanes exchange different
// rows in the same call; every count from 1 to 4 and orders up to 17 (the
// fixed orders and the general one).
TEST_F(WideInverseTest, GivesTheOneMatrixKernelsBitsInEveryLane) {
  std::mt19937_64 gen(7);
  const Kind kinds[] = {Kind::Spd,    Kind::Permuted, Kind::ZeroPivot,
                        Kind::ZeroRow, Kind::NaNEntry, Kind::Singular};
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17})
    for (int count = 1; count <= kWideLanes; count++)
      for (int first = 0; first < 6; first++) {
        std::vector<std::vector<double>> a, inv;
        double *in[kWideLanes], *out[kWideLanes];
        for (int w = 0; w < count; w++) {
          a.push_back(makeMatrix(kinds[(first + w) % 6], n, gen));
          inv.emplace_back(n * n, -99.0);
        }
        for (int w = 0; w < count; w++) {
          in[w] = a[w].data();
          out[w] = inv[w].data();
        }
        std::vector<std::vector<double>> before = a, diag;
        double *r[kWideLanes];
        for (int w = 0; w < count; w++) diag.emplace_back(n, -99.0);
        for (int w = 0; w < count; w++) r[w] = diag[w].data();
        std::vector<double> scratch(wideInverseScratch(n));
        invertFour(n, in, out, count, scratch.data());
        rDiagonalFour(n, in, r, count, scratch.data());
        for (int w = 0; w < count; w++) {
          std::string where = "order " + std::to_string(n) + ", count " +
                              std::to_string(count) + ", lane " + std::to_string(w) +
                              ", kind " + std::to_string((first + w) % 6);
          EXPECT_TRUE(SameDoubles(inv[w], invertedOne(before[w], n))) << where;
          EXPECT_TRUE(SameDoubles(diag[w], rDiagonalOne(before[w], n))) << where;
          EXPECT_TRUE(SameDoubles(a[w], before[w])) << "input changed";
        }
      }
}

std::vector<double> choleskyOne(std::vector<double> a, int n) {
  std::vector<double> diag(n);
  choleskyDense(a.data(), n, diag.data());
  return a;
}

// The Cholesky factor of every kind above: those that are not positive
// definite take square roots of negative numbers and NaN.
TEST_F(WideInverseTest, FactorsLikeTheOneMatrixCholesky) {
  std::mt19937_64 gen(11);
  const Kind kinds[] = {Kind::Spd,    Kind::Permuted, Kind::ZeroPivot,
                        Kind::ZeroRow, Kind::NaNEntry, Kind::Singular};
  for (int n : {1, 2, 3, 4, 5, 8, 9, 16})
    for (int count = 1; count <= kWideLanes; count++)
      for (int first = 0; first < 6; first++) {
        std::vector<std::vector<double>> a, before;
        double *in[kWideLanes];
        for (int w = 0; w < count; w++) a.push_back(makeMatrix(kinds[(first + w) % 6], n, gen));
        before = a;
        for (int w = 0; w < count; w++) in[w] = a[w].data();
        std::vector<double> scratch(wideInverseScratch(n));
        choleskyFour(n, in, count, scratch.data());
        for (int w = 0; w < count; w++)
          EXPECT_TRUE(SameDoubles(a[w], choleskyOne(before[w], n)))
              << "order " << n << ", count " << count << ", lane " << w;
      }
}

// Probabilities of every branch: both ends of each, the far tails down to
// the smallest subnormal, 0, 1, NaN, outside [0, 1], and uniforms spread
// over (0, 1) and over each tail on a log scale; they go through the lanes
// in groups of every size, so that each lane meets every branch beside
// every other.
TEST_F(WideInverseTest, TurnsProbabilitiesIntoStandardNormalAtsNormals) {
  std::vector<double> p = {0.5, 0.075, 0.925, std::nextafter(0.075, 0.0),
                           std::nextafter(0.925, 1.0), 1.3887943864964021e-11,
                           std::nextafter(1.3887943864964021e-11, 0.0), 1e-12, 1e-16,
                           1e-200, 1e-320, 5e-324, 1 - 1e-12, 1 - 1e-16, 0.0, 1.0,
                           -0.5, 1.5, NAN, -INFINITY};
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 30000; i++) {
    double u = unit(gen), tail = std::exp(-60.0 * unit(gen));
    p.push_back(i % 3 == 0 ? u : (i % 3 == 1 ? tail : 0.5 - tail + 0.5));
  }
  for (int count = 1; count <= kWideLanes; count++)
    for (std::size_t i = 0; i + count <= p.size(); i += count) {
      std::vector<double> x(p.begin() + i, p.begin() + i + count);
      double *at[kWideLanes];
      for (int w = 0; w < count; w++) at[w] = &x[count - 1 - w];  // any order
      normalsFour(at, count);
      for (int w = 0; w < count; w++) {
        double expected = standardNormalAt(p[i + w]);
        ASSERT_TRUE(SameDoubles({x[w]}, {expected}))
            << "p = " << p[i + w] << ", count " << count;
      }
    }
}

TEST_F(WideInverseTest, SwitchesOffAndBackOn) {
  EXPECT_TRUE(setWideKernels(false));
  EXPECT_FALSE(wideKernelsOn());
  EXPECT_FALSE(setWideKernels(true));
  EXPECT_TRUE(wideKernelsOn());
}

}  // namespace

// Multivariate normal log density.
#include <cmath>

#include "linalg.h"
#include "r_session.h"
#include "variates.h"

using rtest::SameMatrix;
using rtest::fromRows;

namespace {

using DmnormTest = RTest;

const double kLog2Pi = 1.8378770664093453;

double logDensity(int K, const std::vector<double> &x, const std::vector<double> &mean,
                  const std::vector<double> &sigma) {
  return Cdmnorm(&K, rtest::vec(x), rtest::vec(mean), fromRows(K, sigma), fromRows(K, sigma));
}

TEST_F(DmnormTest, EmptyDimensionIsZeroAndTouchesNothing) {
  double **a = rtest::filled(2, 2, 3), **b = rtest::filled(2, 2, 4);
  double x[2] = {1, 2}, mean[2] = {0, 0};
  int K = 0;
  EXPECT_TRUE(rtest::same(Cdmnorm(&K, x, mean, a, b), 0.0));
  EXPECT_TRUE(SameMatrix(a, 2, 2, {3, 3, 3, 3}));
  EXPECT_TRUE(SameMatrix(b, 2, 2, {4, 4, 4, 4}));
}

struct ScalarCase {
  double s, x, mu;
};

class ScalarDensityTest : public RTestWithParam<ScalarCase> {};

TEST_P(ScalarDensityTest, IsTheUnivariateNormal) {
  const ScalarCase &c = GetParam();
  double expected = -0.5 * (std::log(c.s) + (c.x - c.mu) * (c.x - c.mu) / c.s + kLog2Pi);
  EXPECT_NEAR(logDensity(1, {c.x}, {c.mu}, {c.s}), expected, 1e-13 * (1 + std::fabs(expected)));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScalarDensityTest,
                         ::testing::Values(ScalarCase{1, 0, 0}, ScalarCase{4, 1, -1},
                                           ScalarCase{0.01, 0.3, 0.1}, ScalarCase{1e4, 250, 0},
                                           ScalarCase{2.5, -3, 7}));

TEST_F(DmnormTest, StandardNormalAtItsMeanIsMinusHalfKLog2Pi) {
  for (int K : {1, 2, 3, 5}) {
    std::vector<double> eye(K * K, 0.0), zero(K, 0.0), point(K, 1.25);
    for (int k = 0; k < K; k++) eye[k * K + k] = 1;
    EXPECT_TRUE(rtest::same(logDensity(K, zero, zero, eye), -0.5 * (K * kLog2Pi))) << K;
    EXPECT_TRUE(rtest::same(logDensity(K, point, point, eye), -0.5 * (K * kLog2Pi))) << K;
  }
}

// With a diagonal covariance every step but the sums is exact: the inverse
// holds 1/s, the QR diagonal is (-s_0, ..., -s_{K-2}, s_{K-1}).  The
// quadratic form and the log-determinant add their terms in increasing
// index and are combined as -0.5 (ld + (q + K log 2 pi)); for the first
// case every other order of these sums gives other last bits.
TEST_F(DmnormTest, DiagonalCovarianceAddsTermsInIncreasingOrder) {
  struct Case {
    std::vector<double> s, x;
  };
  const Case cases[] = {{{5.5, 0.1, 0.3}, {0.2, 0.7, 1.3}},
                        {{1e-8, 3, 7e8}, {1e-4, 0.3, 2e4}},
                        {{0.7, 1.1}, {0.3, -0.2}},
                        {{3}, {1.7}}};
  for (const Case &c : cases) {
    const int K = static_cast<int>(c.s.size());
    std::vector<double> sigma(K * K, 0.0), mu(K, 0.0);
    for (int k = 0; k < K; k++) sigma[k * K + k] = c.s[k];
    double q = 0, ld = 0;
    for (int k = 0; k < K; k++) q += c.x[k] * ((1 / c.s[k]) * c.x[k]);
    for (int k = 0; k < K; k++) ld += std::log(c.s[k]);
    EXPECT_TRUE(rtest::same(logDensity(K, c.x, mu, sigma), -0.5 * (ld + (q + K * kLog2Pi))))
        << K;
  }
}

TEST_F(DmnormTest, DiagonalCovarianceSumsLogVariances) {
  const std::vector<double> s = {2, 0.5, 9, 1e-3}, x = {1, 2, 3, 4}, mu = {0, 2.5, -3, 4.01};
  std::vector<double> sigma(16, 0.0);
  double expected = 0;
  for (int k = 0; k < 4; k++) {
    sigma[k * 4 + k] = s[k];
    expected += std::log(s[k]) + (x[k] - mu[k]) * (x[k] - mu[k]) / s[k];
  }
  expected = -0.5 * (expected + 4 * kLog2Pi);
  EXPECT_NEAR(logDensity(4, x, mu, sigma), expected, 1e-12 * std::fabs(expected));
}

struct DensityCase {
  const char *name;
  int K;
  std::vector<double> x, mean, sigma;
};

const std::vector<DensityCase> kDensityCases = {
    {"order2", 2, {1, -1}, {0.5, 0.25}, {2, 0.3, 0.3, 1}},
    {"order3", 3, {0.1, 0.2, 0.3}, {-1, 0, 1}, {2, 0.5, 0.25, 0.5, 1.5, -0.3, 0.25, -0.3, 1}},
    {"order4", 4, {1, 2, 3, 4}, {4, 3, 2, 1},
     {4, 1.5, 0.5, 0.25, 1.5, 3, 0.75, 0.5, 0.5, 0.75, 2, 0.125, 0.25, 0.5, 0.125, 1}},
    {"mixedMagnitudes", 3, {1e2, 1, 1e-2}, {0.3, -0.7, 0.1},
     {1e4, 20, 0.5, 20, 1, 0.01, 0.5, 0.01, 0.01}}};

class DensityTest : public RTestWithParam<DensityCase> {};

TEST_P(DensityTest, AgreesWithMvtnorm) {
  const DensityCase &c = GetParam();
  if (!rtest::doubles("requireNamespace('mvtnorm', quietly = TRUE)")[0])
    GTEST_SKIP() << "mvtnorm is not installed";
  double expected = rtest::doubles(
      "mvtnorm::dmvnorm(" + rtest::rVector(c.x) + ", " + rtest::rVector(c.mean) + ", matrix(" +
      rtest::rVector(c.sigma) + ", " + std::to_string(c.K) + "), log = TRUE)")[0];
  EXPECT_NEAR(logDensity(c.K, c.x, c.mean, c.sigma), expected, 1e-12 * (1 + std::fabs(expected)));
}

// The quadratic form is even in x - mean, and negation is exact.
TEST_P(DensityTest, SwappingPointAndMeanChangesNothing) {
  const DensityCase &c = GetParam();
  EXPECT_TRUE(rtest::same(logDensity(c.K, c.x, c.mean, c.sigma),
                          logDensity(c.K, c.mean, c.x, c.sigma)));
}

// The density from the inverse of Sigma and the QR diagonal of SigmaCopy:
// h = P (x - mean), q = (x - mean)' h and ld = sum log |d|, each sum from 0
// in increasing index.
TEST_P(DensityTest, CombinesInverseAndQRDiagonal) {
  const DensityCase &c = GetParam();
  int K = c.K;
  double **P = rtest::filled(K, K, NAN);
  MatInv(fromRows(K, c.sigma), &K, P);
  std::vector<double> cc(K), d(K), diff(K);
  int singular;
  MatQRdcmp(fromRows(K, c.sigma), K, cc.data(), d.data(), &singular);
  for (int k = 0; k < K; k++) diff[k] = c.x[k] - c.mean[k];
  double q = 0, ld = 0;
  for (int l = 0; l < K; l++) {
    double h = 0;
    for (int m = 0; m < K; m++) h += P[l][m] * diff[m];
    q += diff[l] * h;
  }
  for (int u = 0; u < K; u++) ld += std::log(std::fabs(d[u]));
  EXPECT_TRUE(rtest::same(logDensity(K, c.x, c.mean, c.sigma), -0.5 * (ld + (q + K * kLog2Pi))));
}

// Sigma is left with its LU factors, SigmaCopy with its QR factorisation.
TEST_P(DensityTest, ConsumesBothMatrices) {
  const DensityCase &c = GetParam();
  int K = c.K;
  double **lu = fromRows(K, c.sigma), **inverse = rtest::filled(K, K, NAN);
  MatInv(lu, &K, inverse);
  double **qr = fromRows(K, c.sigma);
  std::vector<double> cc(K), d(K);
  int singular;
  MatQRdcmp(qr, K, cc.data(), d.data(), &singular);

  double **Sigma = fromRows(K, c.sigma), **SigmaCopy = fromRows(K, c.sigma);
  rtest::setSeed(3);
  std::vector<int> seed = rtest::randomSeed();
  Cdmnorm(&K, rtest::vec(c.x), rtest::vec(c.mean), Sigma, SigmaCopy);
  EXPECT_TRUE(SameMatrix(Sigma, K, K, rtest::entries(lu, K, K)));
  EXPECT_TRUE(SameMatrix(SigmaCopy, K, K, rtest::entries(qr, K, K)));
  EXPECT_EQ(rtest::randomSeed(), seed);  // no random numbers
}

std::ostream &operator<<(std::ostream &os, const DensityCase &c) { return os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, DensityTest, ::testing::ValuesIn(kDensityCases),
                         [](const ::testing::TestParamInfo<DensityCase> &info) {
                           return info.param.name;
                         });

// The quadratic form comes from the first matrix, the determinant from the
// second: with Sigma = 4 I, SigmaCopy = I and x - mean = (2, 0) the result
// is -0.5 (0 + (1 + 2 log(2 pi))).
TEST_F(DmnormTest, FirstMatrixGivesQuadraticFormSecondGivesDeterminant) {
  int K = 2;
  double x[2] = {3, 5}, mean[2] = {1, 5};
  double r = Cdmnorm(&K, x, mean, fromRows(2, {4, 0, 0, 4}), fromRows(2, {1, 0, 0, 1}));
  EXPECT_TRUE(rtest::same(r, -0.5 * (0 + (1 + 2 * kLog2Pi))));
}

}  // namespace

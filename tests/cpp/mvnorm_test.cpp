// Multivariate normal draws: mvnDraw and Crmnorm.
#include <cmath>

#include "linalg.h"
#include "r_session.h"
#include "variates.h"

using rtest::SameDoubles;
using rtest::SameMatrix;
using rtest::fromRows;

namespace {

using MvnormTest = RTest;

// The first n standard normals R gives after set.seed(seed).
std::vector<double> normals(int seed, int n) {
  // This reseeds R's generator and leaves it n normals further on, so callers must set the seed
  // again before running the routine under test.
  return rtest::doubles("set.seed(" + std::to_string(seed) + "); rnorm(" + std::to_string(n) +
                        ")");
}

// Continues the stream from wherever the last routine left it, so comparing the result with a
// known sequence tells how many variates that routine took.
double nextNormal() { return rtest::doubles("rnorm(1)")[0]; }

// mean + L z for the factor L of Sigma, summed from 0 in increasing index.
std::vector<double> choleskyDraw(int K, const std::vector<double> &mean,
                                 const std::vector<double> &sigmaRows, const double *z) {
  // fromRows gives a matrix of its own here, which matters because MatChol replaces its argument
  // by the factor.
  double **L = fromRows(K, sigmaRows);
  MatChol(L, K);
  std::vector<double> x(K);
  for (int k = 0; k < K; k++) {
    double w = 0;
    for (int v = 0; v < K; v++) w += L[k][v] * z[v];
    // The mean is added after the sum is complete. Starting w at the mean would round differently
    // and break the exact comparisons.
    x[k] = mean[k] + w;
  }
  return x;
}

struct MvnCase {
  const char *name;
  int K;
  std::vector<double> mean;
  std::vector<double> sigma;  // row-major; the strict lower part is never read
  int seed;
};

std::ostream &operator<<(std::ostream &os, const MvnCase &c) { return os << c.name; }

// Several cases hold 0 or -9 below the diagonal where the upper entry differs, so a factorization
// reading the lower part would give other draws. In notPositiveDefinite the second pivot is 1 - 2
// * 2 = -3, whose square root is NaN.
const std::vector<MvnCase> kMvnCases = {
    {"order1", 1, {2}, {9}, 1},
    {"diagonal", 3, {1, -2, 0.5}, {4, 0, 0, 0, 0.25, 0, 0, 0, 2}, 2},
    {"full", 3, {0.5, 1, -1}, {2, 0.5, 0.25, -9, 1.5, -0.3, -9, -9, 1}, 3},
    {"order4", 4, {0, 0, 10, -10},
     {4, 1.5, 0.5, 0.25, 0, 3, 0.75, 0.5, 0, 0, 2, 0.125, 0, 0, 0, 1}, 4},
    // L has rows (1, 0, 0), (0.5, 1, 0), (1e8, 4, 10): the sums of L z round
    // differently in another order.
    {"mixedMagnitudes", 3, {0, 1, 2}, {1, 0.5, 1e8, 0, 1.25, 5e7 + 4, 0, 0, 1e16 + 116}, 6},
    {"mixedMagnitudesOtherSeed", 3, {0, 1, 2}, {1, 0.5, 1e8, 0, 1.25, 5e7 + 4, 0, 0, 1e16 + 116}, 7},
    {"mixedMagnitudesThirdSeed", 3, {0, 1, 2}, {1, 0.5, 1e8, 0, 1.25, 5e7 + 4, 0, 0, 1e16 + 116}, 8},
    // Not positive definite: coordinate 1 is NaN, the draws are consumed all the same.
    {"notPositiveDefinite", 2, {0, 0}, {1, 2, 2, 1}, 5}};

class MvnDrawTest : public RTestWithParam<MvnCase> {};

TEST_P(MvnDrawTest, DrawsMeanPlusFactorTimesKNormals) {
  const MvnCase &c = GetParam();
  // One normal more than the draw needs: z[K] is what the stream must deliver next if exactly K
  // were consumed.
  std::vector<double> z = normals(c.seed, c.K + 1);
  double **Sigma = fromRows(c.K, c.sigma);
  // Factored separately as the reference for Sigma, which mvnDraw is expected to overwrite with
  // its Cholesky factor.
  double **factor = rtest::copy(Sigma, c.K, c.K);
  MatChol(factor, c.K);
  double **out = rtest::filled(1, c.K, -99);

  rtest::setSeed(c.seed);
  mvnDraw(c.K, rtest::vec(c.mean), Sigma, out);

  EXPECT_TRUE(SameDoubles(rtest::entries(out, 1, c.K), choleskyDraw(c.K, c.mean, c.sigma, z.data())));
  EXPECT_TRUE(SameMatrix(Sigma, c.K, c.K, rtest::entries(factor, c.K, c.K)));
  // Exactly K variates were taken.
  EXPECT_TRUE(rtest::same(nextNormal(), z[c.K]));
}

TEST_P(MvnDrawTest, CrmnormWithOneDrawMatchesMvnDraw) {
  const MvnCase &c = GetParam();
  // The two fills differ, so outputs that were both left unwritten would not compare equal.
  double **out1 = rtest::filled(1, c.K, -99), **outN = rtest::filled(1, c.K, -98);
  rtest::setSeed(c.seed);
  mvnDraw(c.K, rtest::vec(c.mean), fromRows(c.K, c.sigma), out1);
  // The state has to be saved before the seed is set again for Crmnorm; equal states at the end
  // mean both routines advanced the generator alike.
  std::vector<int> afterMvn = rtest::randomSeed();
  rtest::setSeed(c.seed);
  Crmnorm(1, c.K, rtest::vec(c.mean), fromRows(c.K, c.sigma), outN);
  EXPECT_TRUE(SameMatrix(outN, 1, c.K, rtest::entries(out1, 1, c.K)));
  EXPECT_EQ(rtest::randomSeed(), afterMvn);
}

TEST_P(MvnDrawTest, OutputMayAliasTheMean) {
  const MvnCase &c = GetParam();
  double **separate = rtest::filled(1, c.K, -99);
  rtest::setSeed(c.seed);
  mvnDraw(c.K, rtest::vec(c.mean), fromRows(c.K, c.sigma), separate);
  double *mean = rtest::vec(c.mean);
  // A one-row matrix whose only row is the mean itself, so each coordinate written replaces the
  // mean entry it was computed from.
  double *row[1] = {mean};
  rtest::setSeed(c.seed);
  mvnDraw(c.K, mean, fromRows(c.K, c.sigma), row);
  EXPECT_TRUE(SameDoubles({mean, mean + c.K}, rtest::entries(separate, 1, c.K)));
}

TEST_P(MvnDrawTest, LowerTriangleOfSigmaHasNoEffect) {
  const MvnCase &c = GetParam();
  // Only entries with j < i are changed. For K = 3 they become 2e6 at (1, 0), 3e6 at (2, 0) and
  // 3e6 - 1 at (2, 1); for K = 1 nothing changes and the two runs have identical input.
  std::vector<double> other = c.sigma;
  for (int i = 0; i < c.K; i++)
    for (int j = 0; j < i; j++) other[i * c.K + j] = 1e6 * (i + 1) - j;
  double **a = rtest::filled(1, c.K, -99), **b = rtest::filled(1, c.K, -98);
  rtest::setSeed(c.seed);
  mvnDraw(c.K, rtest::vec(c.mean), fromRows(c.K, c.sigma), a);
  rtest::setSeed(c.seed);
  mvnDraw(c.K, rtest::vec(c.mean), fromRows(c.K, other), b);
  EXPECT_TRUE(SameMatrix(b, 1, c.K, rtest::entries(a, 1, c.K)));
}

INSTANTIATE_TEST_SUITE_P(Cases, MvnDrawTest, ::testing::ValuesIn(kMvnCases),
                         [](const ::testing::TestParamInfo<MvnCase> &info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores, which limits what a new case may be called.
                           return info.param.name;
                         });

// The factor of a diagonal matrix holds just the roots, so the other terms of each sum are zeros
// and exact equality can be asked for: coordinate 0 is 1 + 2 * z[0], coordinate 1 is -2 + 0.5 *
// z[1].
TEST_F(MvnormTest, DiagonalSigmaScalesEachNormalByItsRoot) {
  const double s[] = {4, 0.25, 2, 1e-6};
  const std::vector<double> mean = {1, -2, 0.5, 100};
  std::vector<double> z = normals(21, 4);
  double **Sigma = rtest::filled(4, 4, 0);
  for (int k = 0; k < 4; k++) Sigma[k][k] = s[k];
  double **out = rtest::filled(1, 4, -99);
  rtest::setSeed(21);
  mvnDraw(4, rtest::vec(mean), Sigma, out);
  for (int k = 0; k < 4; k++) {
    EXPECT_TRUE(rtest::same(out[0][k], mean[k] + std::sqrt(s[k]) * z[k])) << k;
    EXPECT_TRUE(rtest::same(Sigma[k][k], std::sqrt(s[k]))) << k;
  }
}

// With K = 0 the bracket is opened and closed around no draw.
TEST_F(MvnormTest, EmptyDimensionDrawsNothing) {
  double **out = rtest::filled(2, 2, -99);
  double **Sigma = rtest::filled(2, 2, 3);
  double mean[2] = {1, 2};
  // Crmnorm is asked for two draws here, so it is K = 0 and not the number of draws that leaves
  // nothing to do. The 2 x 2 buffers are larger than needed to make any write visible.
  for (int routine = 0; routine < 2; routine++) {
    SCOPED_TRACE(routine ? "Crmnorm" : "mvnDraw");
    auto run = [&] {
      if (routine)
        Crmnorm(2, 0, mean, Sigma, out);
      else
        mvnDraw(0, mean, Sigma, out);
    };
    rtest::expectEmptyBrackets(run, 8);
    EXPECT_TRUE(SameMatrix(out, 2, 2, {-99, -99, -99, -99}));
    EXPECT_TRUE(SameMatrix(Sigma, 2, 2, {3, 3, 3, 3}));
  }
}

// Factoring does not depend on the number of draws. For (4, 2; 2, 5) the factor has 2 = sqrt(4), 1
// = 2 / 2 and 2 = sqrt(5 - 1 * 1), and the entry above the diagonal is set to 0.
TEST_F(MvnormTest, CrmnormWithNoDrawsStillFactorsSigma) {
  double **Sigma = fromRows(2, {4, 2, 2, 5});
  double **out = rtest::filled(1, 2, -99);
  double mean[2] = {1, 2};
  rtest::setSeed(9);
  std::vector<int> before = rtest::randomSeed();
  Crmnorm(0, 2, mean, Sigma, out);
  EXPECT_EQ(rtest::randomSeed(), before);
  EXPECT_TRUE(SameMatrix(out, 1, 2, {-99, -99}));
  EXPECT_TRUE(SameMatrix(Sigma, 2, 2, {2, 0, 1, 2}));
}

// The n*K variates fill an n x K matrix column by column: variate j goes to
// draw j mod n, coordinate j div n.
struct LayoutCase {
  int n, K, seed;
};

class CrmnormLayoutTest : public RTestWithParam<LayoutCase> {};

TEST_P(CrmnormLayoutTest, VariatesFillDrawsColumnByColumn) {
  const int n = GetParam().n, K = GetParam().K, seed = GetParam().seed;
  std::vector<double> d = normals(seed, n * K + 1);
  std::vector<double> mean(K);
  for (int k = 0; k < K; k++) mean[k] = 10.0 * (k + 1);
  // With the identity as covariance the factor is the identity too, so every output is its mean
  // plus a single variate and shows which one it received.
  double **identity = rtest::filled(K, K, 0);
  for (int k = 0; k < K; k++) identity[k][k] = 1;
  // The extra row n must keep its fill, which catches writes beyond the last draw.
  double **out = rtest::filled(n + 1, K, -99);
  rtest::setSeed(seed);
  Crmnorm(n, K, mean.data(), identity, out);
  // For n = 3 and K = 2, draw 1 takes d[1] for coordinate 0 and d[1 * 3 + 1] = d[4] for coordinate
  // 1.
  for (int r = 0; r < n; r++)
    for (int k = 0; k < K; k++)
      EXPECT_TRUE(rtest::same(out[r][k], mean[k] + d[k * n + r])) << r << "," << k;
  for (int k = 0; k < K; k++) EXPECT_TRUE(rtest::same(out[n][k], -99));
  EXPECT_TRUE(rtest::same(nextNormal(), d[n * K]));
}

INSTANTIATE_TEST_SUITE_P(Shapes, CrmnormLayoutTest,
                         ::testing::Values(LayoutCase{3, 2, 31}, LayoutCase{1, 3, 32},
                                           LayoutCase{4, 1, 33}, LayoutCase{5, 3, 34}));

TEST_F(MvnormTest, CrmnormTwoByThreeUsesStreamPairsZeroThreeOneFourTwoFive) {
  std::vector<double> d = normals(40, 6);
  double **Sigma = fromRows(2, {4, 2, 2, 5});  // L = (2, 0; 1, 2)
  double mean[2] = {0, 0};
  double **out = rtest::filled(3, 2, -99);
  rtest::setSeed(40);
  Crmnorm(3, 2, mean, Sigma, out);
  for (int r = 0; r < 3; r++) {
    // Draw 1 uses d[1] and d[4], giving 2 * d[1] and d[1] + 2 * d[4]. The expectations below keep
    // the zero terms and add the mean last, in the same order as choleskyDraw.
    double z0 = d[r], z1 = d[r + 3];
    EXPECT_TRUE(rtest::same(out[r][0], 0 + (2 * z0 + 0 * z1))) << r;
    EXPECT_TRUE(rtest::same(out[r][1], 0 + (1 * z0 + 2 * z1))) << r;
  }
}

TEST_F(MvnormTest, CrmnormGeneralCovarianceMatchesFactorTimesNormals) {
  const int n = 4, K = 3, seed = 41;
  const std::vector<double> sigma = {2, 0.5, 0.25, 0, 1.5, -0.3, 0, 0, 1}, mean = {1, 2, 3};
  std::vector<double> d = normals(seed, n * K);
  double **Sigma = fromRows(K, sigma);
  double **out = rtest::filled(n, K, -99);
  rtest::setSeed(seed);
  Crmnorm(n, K, rtest::vec(mean), Sigma, out);
  for (int r = 0; r < n; r++) {
    double z[K];
    // Gathers the variates of draw r, which lie n apart in the stream, into the contiguous vector
    // choleskyDraw expects.
    for (int k = 0; k < K; k++) z[k] = d[k * n + r];
    EXPECT_TRUE(SameDoubles(rtest::entries(out + r, 1, K), choleskyDraw(K, mean, sigma, z)))
        << "draw " << r;
  }
  double **factor = fromRows(K, sigma);
  MatChol(factor, K);
  EXPECT_TRUE(SameMatrix(Sigma, K, K, rtest::entries(factor, K, K)));
}

// Moments of many draws, within 5 standard errors.
TEST_F(MvnormTest, CrmnormSampleMomentsMatchTheDistribution) {
  const int n = 20000, K = 2;
  const double S[2][2] = {{2, 0.6}, {0.6, 0.5}}, mean[2] = {1, -3};
  double **Sigma = fromRows(K, {S[0][0], S[0][1], S[1][0], S[1][1]});
  // An entry left unwritten stays NaN, spreads into the moments and fails the comparisons.
  double **out = rtest::filled(n, K, NAN);
  rtest::setSeed(42);
  Crmnorm(n, K, rtest::vec({mean[0], mean[1]}), Sigma, out);
  double m[2] = {0, 0};
  for (int r = 0; r < n; r++)
    for (int k = 0; k < K; k++) m[k] += out[r][k] / n;
  // The standard error of a mean is sqrt(S[k][k] / n); for k = 0 the tolerance is 5 * sqrt(2 /
  // 20000) = 0.05.
  for (int k = 0; k < K; k++) EXPECT_NEAR(m[k], mean[k], 5 * std::sqrt(S[k][k] / n)) << k;
  for (int i = 0; i < K; i++)
    for (int j = i; j < K; j++) {
      double c = 0;
      // Deviations are taken from the true mean, not the sample mean, so dividing by n gives an
      // unbiased estimate.
      for (int r = 0; r < n; r++) c += (out[r][i] - mean[i]) * (out[r][j] - mean[j]) / n;
      // For normals the product of two centred coordinates has variance S[i][i] * S[j][j] +
      // S[i][j]^2. At i = j = 0 that is 8, so se = sqrt(8 / 20000) = 0.02 and the tolerance is
      // 0.1.
      double se = std::sqrt((S[i][i] * S[j][j] + S[i][j] * S[i][j]) / n);
      EXPECT_NEAR(c, S[i][j], 5 * se) << i << "," << j;
    }
}

}  // namespace

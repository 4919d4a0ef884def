// Wishart and inverse-Wishart draws.
#include <cmath>

#include "linalg.h"
#include "r_session.h"
#include "variates.h"

using rtest::SameMatrix;
using rtest::fromRows;

namespace {

using WishartTest = RTest;

// Returns a new matrix on each call, which matters because Crwish overwrites its scale argument
// with the factor.
double **identity(int K) {
  double **M = rtest::filled(K, K, 0);
  for (int k = 0; k < K; k++) M[k][k] = 1;
  return M;
}

// The Bartlett factor from R's stream after set.seed(seed): first the K
// chi-squares on df, df-1, ..., df-K+1 degrees of freedom, then the normals
// of the strict upper triangle column by column; also the variate after them.
struct Bartlett {
  // Indexed [row][column]; entries below the diagonal stay 0.
  std::vector<std::vector<double>> B;
  // Compared with nextNormal() after a draw, it shows that the routine used exactly as many
  // variates as expected, no more and no fewer.
  double next;
};

// Reseeds and advances R's generator, so a test calls it before its own setSeed. For K = 4 and df
// = 6 it reads 11 values: chi-squares on 6, 5, 4 and 3 degrees of freedom, six normals and the
// variate after them. For K = 1 there are no normals between.
Bartlett bartlett(int seed, int df, int K) {
  std::string s = std::to_string(seed), d = std::to_string(df), k = std::to_string(K);
  std::vector<double> v = rtest::doubles(
      "set.seed(" + s + "); c(vapply(" + d + " - seq_len(" + k + ") + 1, " +
      "function(df) rchisq(1, df), 0), rnorm(" + k + " * (" + k + " - 1) / 2), rnorm(1))");
  Bartlett b{std::vector<std::vector<double>>(K, std::vector<double>(K, 0.0)), v.back()};
  std::size_t next = 0;
  for (int i = 0; i < K; i++) b.B[i][i] = std::sqrt(v[next++]);
  // Column by column means the order [0][1], [0][2], [1][2], [0][3] and so on; a row-wise loop
  // would put the normals in other places from K = 4 on.
  for (int j = 1; j < K; j++)
    for (int i = 0; i < j; i++) b.B[i][j] = v[next++];
  return b;
}

// Advances the stream, so it can be asked only once per draw, and before anything else uses the
// generator.
double nextNormal() { return rtest::doubles("rnorm(1)")[0]; }

// The cases keep df >= K, so the last chi-square has df - K + 1 >= 1 degrees of freedom; K = 4
// with df = 4 reaches that limit.
struct WishartCase {
  int K, df, seed;
};

// GoogleTest prints the parameter of a failing case through this operator.
std::ostream &operator<<(std::ostream &os, const WishartCase &c) {
  return os << "K" << c.K << "df" << c.df;
}

class IdentityScaleTest : public RTestWithParam<WishartCase> {};

// With V = I the factor is I and the draw is B^T B exactly: this pins the
// stream order, the degrees of freedom of every diagonal entry, and the
// place of every normal.
TEST_P(IdentityScaleTest, DrawIsBartlettCrossProduct) {
  const WishartCase &c = GetParam();
  Bartlett b = bartlett(c.seed, c.df, c.K);
  double **out = rtest::filled(c.K, c.K, -99);
  double **scale = identity(c.K);
  rtest::setSeed(c.seed);
  Crwish(c.df, c.K, scale, out);
  for (int r = 0; r < c.K; r++)
    for (int col = 0; col < c.K; col++) {
      double s = 0;
      for (int v = 0; v < c.K; v++) s += b.B[v][r] * b.B[v][col];
      EXPECT_TRUE(rtest::same(out[r][col], s)) << r << "," << col << ": " << out[r][col];
    }
  EXPECT_TRUE(SameMatrix(scale, c.K, c.K, rtest::entries(identity(c.K), c.K, c.K)));
  EXPECT_TRUE(rtest::same(nextNormal(), b.next));
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentityScaleTest,
                         ::testing::Values(WishartCase{1, 1, 51}, WishartCase{1, 6, 52},
                                           WishartCase{2, 2, 53}, WishartCase{2, 5, 54},
                                           WishartCase{3, 3, 55}, WishartCase{3, 7, 56},
                                           WishartCase{4, 4, 57}, WishartCase{4, 30, 58}),
                         [](const ::testing::TestParamInfo<WishartCase> &info) {
                           return "K" + std::to_string(info.param.K) + "df" +
                                  std::to_string(info.param.df);
                         });

// Here B has rows (sqrt(c0), b01) and (0, sqrt(c1)), so B^T B has c0 and b01^2 + c1 on its
// diagonal and sqrt(c0) * b01 beside it. The diagonal gets a tolerance because squaring a rounded
// square root need not give back c0 or c1; the other entry is a single product and must match
// exactly.
TEST_F(WishartTest, TwoByTwoIdentityWorkedExample) {
  const int df = 5;
  std::vector<double> v = rtest::doubles("set.seed(60); c(rchisq(1, 5), rchisq(1, 4), rnorm(1))");
  const double c0 = v[0], c1 = v[1], b01 = v[2];
  double **out = rtest::filled(2, 2, -99);
  rtest::setSeed(60);
  Crwish(df, 2, identity(2), out);
  EXPECT_NEAR(out[0][0], c0, 1e-14 * c0);
  EXPECT_TRUE(rtest::same(out[0][1], std::sqrt(c0) * b01));
  EXPECT_TRUE(rtest::same(out[1][0], out[0][1]));
  EXPECT_NEAR(out[1][1], b01 * b01 + c1, 1e-14 * (b01 * b01 + c1));
}

// K = 1: V c_0, and the normal bracket is empty.
class OrderOneTest : public RTestWithParam<std::pair<int, double>> {};

TEST_P(OrderOneTest, WishartAndInverseWishartScaleOneChiSquare) {
  const int df = GetParam().first;
  const double V = GetParam().second;
  std::vector<double> v = rtest::doubles("set.seed(61); c(rchisq(1, " + std::to_string(df) +
                                         "), rnorm(1))");
  double **out = rtest::filled(1, 1, -99);
  double **scale = rtest::filled(1, 1, V);
  rtest::setSeed(61);
  Crwish(df, 1, scale, out);
  EXPECT_NEAR(out[0][0], V * v[0], 1e-14 * V * v[0]);
  EXPECT_TRUE(rtest::same(scale[0][0], std::sqrt(V)));
  EXPECT_TRUE(rtest::same(nextNormal(), v[1]));

  int K = 1;
  // Crwish left sqrt(V) in the scale, so V is put back. The same seed then yields the same
  // chi-square, and inverting the draw (1 / V) * v[0] gives V / v[0].
  scale[0][0] = V;
  rtest::setSeed(61);
  Criwish(df, &K, scale, out);
  EXPECT_NEAR(out[0][0], V / v[0], 1e-14 * V / v[0]);
  EXPECT_TRUE(rtest::same(scale[0][0], V));  // the LU factor of a 1 x 1 matrix
  EXPECT_TRUE(rtest::same(nextNormal(), v[1]));
}

INSTANTIATE_TEST_SUITE_P(Cases, OrderOneTest,
                         ::testing::Values(std::make_pair(1, 1.0), std::make_pair(3, 2.5),
                                           std::make_pair(10, 0.01)));

const std::vector<double> kScale4 = {4, 1.5, 0.5, 0.25, 1.5, 3, 0.75, 0.5,
                                     0.5, 0.75, 2, 0.125, 0.25, 0.5, 0.125, 1};

// A scale whose factor mixes magnitudes, so that the order of the sums shows.
// Its factor has rows (1, 0, 0, 0), (0.5, 1, 0, 0), (1e8, 4, 10, 0), (0, 0, 0, 2).
const std::vector<double> kScaleMixed = {1, 0.5, 1e8, 0, 0, 1.25, 5e7 + 4, 0,
                                         0, 0, 1e16 + 116, 0, 0, 0, 0, 4};

class GeneralScaleTest : public RTestWithParam<std::vector<double>> {};

// C = B L^T and W = C^T C, each sum from 0 in increasing index.
TEST_P(GeneralScaleTest, DrawIsFactorTimesBartlettProduct) {
  const int K = 4, df = 6;
  for (int seed = 70; seed < 90; seed++) {
    SCOPED_TRACE(seed);
    Bartlett b = bartlett(seed, df, K);
    double **L = fromRows(K, GetParam());
    // L becomes the expected factor. It is computed from a separate copy of the scale, since
    // MatChol works in place.
    MatChol(L, K);
    double **scale = fromRows(K, GetParam());
    for (int i = 0; i < K; i++)  // never read
      for (int j = 0; j < i; j++) scale[i][j] = -1e6;
    double **out = rtest::filled(K, K, -99);
    rtest::setSeed(seed);
    Crwish(df, K, scale, out);
    // All entries are compared, so the -1e6 placed below the diagonal must have been replaced by
    // the factor.
    EXPECT_TRUE(SameMatrix(scale, K, K, rtest::entries(L, K, K)));

    // The fixed size goes with K = 4 above; change both together.
    double C[4][4];
    for (int r = 0; r < K; r++)
      for (int c = 0; c < K; c++) {
        C[r][c] = 0;
        // The order of the terms decides the last bits. In the mixed scale, C[0][2] adds b00 *
        // 1e8, b01 * 4 and b02 * 10 in that order.
        for (int v = 0; v < K; v++) C[r][c] += b.B[r][v] * L[c][v];
      }
    for (int r = 0; r < K; r++)
      for (int c = 0; c < K; c++) {
        double w = 0;
        for (int v = 0; v < K; v++) w += C[v][r] * C[v][c];
        EXPECT_TRUE(rtest::same(out[r][c], w)) << r << "," << c;
        EXPECT_TRUE(rtest::same(out[r][c], out[c][r])) << r << "," << c;
      }
    EXPECT_TRUE(rtest::same(nextNormal(), b.next));
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, GeneralScaleTest, ::testing::Values(kScale4, kScaleMixed));

// The inverse-Wishart draw inverts the scale, draws a Wishart matrix with
// the inverse and inverts the draw, with the same variates.
TEST_F(WishartTest, InverseWishartIsInverseOfWishartWithInverseScale) {
  int K = 4;
  const int df = 9;
  double **lu = fromRows(K, kScale4), **inverse = rtest::filled(K, K, NAN);
  // MatInv also overwrites lu; that content is what Criwish must leave in its own scale argument.
  MatInv(lu, &K, inverse);
  double **w = rtest::filled(K, K, NAN), **expected = rtest::filled(K, K, NAN);
  rtest::setSeed(80);
  Crwish(df, K, inverse, w);
  // Taken straight after the Wishart draw. Criwish has to end in the same state, which shows that
  // its two inversions use no variates.
  std::vector<int> afterWishart = rtest::randomSeed();
  MatInv(w, &K, expected);

  double **scale = fromRows(K, kScale4), **out = rtest::filled(K, K, -99);
  rtest::setSeed(80);
  Criwish(df, &K, scale, out);
  EXPECT_TRUE(SameMatrix(out, K, K, rtest::entries(expected, K, K)));
  EXPECT_TRUE(SameMatrix(scale, K, K, rtest::entries(lu, K, K)));
  EXPECT_EQ(rtest::randomSeed(), afterWishart);
  // K is passed by pointer, so the test also checks that it comes back unchanged.
  EXPECT_EQ(K, 4);
}

// Each routine runs twice through expectEmptyBrackets, with and without a stored seed. The fills
// -99 and 3 would reveal a write to either matrix.
TEST_F(WishartTest, EmptyOrderDrawsAndWritesNothing) {
  double **out = rtest::filled(2, 2, -99), **scale = rtest::filled(2, 2, 3);
  for (int routine = 0; routine < 2; routine++) {
    SCOPED_TRACE(routine ? "Criwish" : "Crwish");
    int K = 0;
    auto run = [&] {
      if (routine)
        Criwish(4, &K, scale, out);
      else
        Crwish(4, 0, scale, out);
    };
    rtest::expectEmptyBrackets(run, 90);
    EXPECT_TRUE(SameMatrix(out, 2, 2, {-99, -99, -99, -99}));
    EXPECT_TRUE(SameMatrix(scale, 2, 2, {3, 3, 3, 3}));
  }
}

// Means of many draws, within 5 standard errors: df V for the Wishart draw,
// V / (df - K - 1) for the inverse-Wishart draw.
TEST_F(WishartTest, SampleMeansMatchTheDistributions) {
  const int n = 4000, df = 10;
  int K = 2;
  const double V[2][2] = {{2, 0.5}, {0.5, 1}};
  double sumW[2][2] = {{0, 0}, {0, 0}}, sumX[2][2] = {{0, 0}, {0, 0}};
  double **out = rtest::filled(2, 2, NAN);
  // The fixed seed makes the sample the same on each run, so the 5 standard errors do not lead to
  // occasional failures.
  rtest::setSeed(95);
  for (int i = 0; i < n; i++) {
    // out was allocated before this mark and survives the vmaxset below; the two scales of each
    // pass are released. Without it 8000 of them would pile up until the test ends. They are built
    // anew because both routines overwrite their scale.
    void *vmax = vmaxget();
    Crwish(df, K, fromRows(2, {V[0][0], V[0][1], V[1][0], V[1][1]}), out);
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++) sumW[r][c] += out[r][c] / n;
    Criwish(df, &K, fromRows(2, {V[0][0], V[0][1], V[1][0], V[1][1]}), out);
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++) sumX[r][c] += out[r][c] / n;
    vmaxset(vmax);
  }
  const double p = K;
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 2; c++) {
      // The variance of one Wishart entry. For [0][0] it is 10 * (4 + 4) = 80, so the mean must
      // lie within 5 * sqrt(80 / 4000), about 0.71, of 20.
      double varW = df * (V[r][c] * V[r][c] + V[r][r] * V[c][c]);
      EXPECT_NEAR(sumW[r][c], df * V[r][c], 5 * std::sqrt(varW / n)) << r << "," << c;
      // The variance of one inverse-Wishart entry, finite only for df > K + 3, here 10 > 5. For
      // [0][0] it is 64 / 1960, which allows about 0.014 around the mean 2 / 7.
      double varX = ((df - p + 1) * V[r][c] * V[r][c] + (df - p - 1) * V[r][r] * V[c][c]) /
                    ((df - p) * (df - p - 1) * (df - p - 1) * (df - p - 3));
      EXPECT_NEAR(sumX[r][c], V[r][c] / (df - p - 1), 5 * std::sqrt(varX / n)) << r << "," << c;
    }
}

}  // namespace

// Standard normals in two steps (a probability from R's uniforms, then the
// normal it stands for) against R's own rnorm, bit for bit.
#include <cmath>
#include <string>
#include <vector>

#include "r_session.h"
#include "variates.h"

using rtest::SameDoubles;

namespace {

using InversionTest = RTest;

TEST_F(InversionTest, AgreesWithRsQuantileHere) { EXPECT_TRUE(inversionAgrees()); }

// A million draws reach the central branch and the tails up to r = 5; the
// far tails (p < 1.4e-11) are checked at their ends in the next test.
TEST_F(InversionTest, MakesRnormsDrawsFromTheSameUniforms) {
  const int n = 1000000;
  std::vector<double> expected =
      rtest::doubles("set.seed(11); rnorm(" + std::to_string(n) + ")");
  rtest::setSeed(11);
  std::vector<double> ours(n);
  GetRNGstate();
  for (double &x : ours) x = normalProbability();
  PutRNGstate();
  for (double &x : ours) x = standardNormalAt(x);
  EXPECT_TRUE(SameDoubles(ours, expected));
  EXPECT_EQ(rtest::randomSeed(), [] {
    rtest::eval("set.seed(11); invisible(rnorm(1000000))");
    return rtest::randomSeed();
  }());
}

TEST_F(InversionTest, GivesRsQuantileAtTheEndsOfEveryBranch) {
  std::vector<double> p = {0.0, 1.0, 0.5, 0.075, 0.925, std::nextafter(0.075, 0.0),
                           std::nextafter(0.925, 1.0), 1.3887943864964021e-11,
                           std::nextafter(1.3887943864964021e-11, 0.0), 1e-12,
                           1e-14, 1e-16, 1e-18, 1e-200, 1e-320, 1 - 1e-12,
                           1 - 1e-16, -0.5, 1.5};
  std::vector<double> ours;
  for (double x : p) ours.push_back(standardNormalAt(x));
  std::vector<double> expected =
      rtest::doubles("suppressWarnings(qnorm(" + rtest::rVector(p) + "))");
  EXPECT_TRUE(SameDoubles(ours, expected));
  EXPECT_TRUE(std::isnan(standardNormalAt(NAN)));
}

}  // namespace

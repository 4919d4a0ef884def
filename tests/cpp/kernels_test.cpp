// Sub-matrix, sum, difference, transpose and product kernels.
#include "linalg.h"
#include "r_session.h"

using rtest::matrix;
using rtest::SameMatrix;

namespace {

// GoogleTest builds a fresh fixture for each test, so M23 starts from these entries even after a
// test has used it as the output.
class KernelTest : public RTest {
 protected:
  double **M23 = matrix(2, 3, {1, 2, 3, 4, 5, 6});
};

TEST_F(KernelTest, SubMatSelectsListedColumnsInOrderWithRepeats) {
  // Indices are zero-based: picking 2, 0, 2 from row (1, 2, 3) gives (3, 1, 3). The -1 fill occurs
  // in no expected entry, so a skipped position shows up.
  int idx[] = {2, 0, 2};
  double **out = rtest::filled(2, 3, -1);
  SubMat(M23, 2, idx, 3, out);
  EXPECT_TRUE(SameMatrix(out, 2, 3, {3, 1, 3, 6, 4, 6}));
}

TEST_F(KernelTest, MatTransTransposes) {
  double **out = rtest::filled(3, 2, -1);
  MatTrans(M23, 2, 3, out);
  EXPECT_TRUE(SameMatrix(out, 3, 2, {1, 4, 2, 5, 3, 6}));
}

TEST_F(KernelTest, MatMultMultiplies) {
  double **A = matrix(2, 2, {1, 2, 3, 4}), **B = matrix(2, 2, {5, 6, 7, 8});
  double **out = rtest::filled(2, 2, -1);
  MatMult(A, B, 2, 2, 2, out);
  EXPECT_TRUE(SameMatrix(out, 2, 2, {19, 22, 43, 50}));
}

TEST_F(KernelTest, MatMultWithEmptyInnerDimensionGivesZeros) {
  double **out = rtest::filled(2, 3, -1);
  // With inner dimension 0 each entry is an empty sum, yet it must still be stored: the -1 fill
  // has to become 0.
  MatMult(M23, M23, 2, 0, 3, out);
  EXPECT_TRUE(SameMatrix(out, 2, 3, {0, 0, 0, 0, 0, 0}));
}

TEST_F(KernelTest, MatMultSumsInIncreasingIndex) {
  // 1 + 1e16 rounds to 1e16: left to right the sum is 0, right to left 1.
  double **A = matrix(1, 3, {1, 1e16, -1e16}), **B = matrix(3, 1, {1, 1, 1});
  double **out = rtest::filled(1, 1, -1);
  MatMult(A, B, 1, 3, 1, out);
  EXPECT_TRUE(SameMatrix(out, 1, 1, {0}));
}

TEST_F(KernelTest, MatSumAndMatResAreElementWise) {
  double **B = matrix(2, 3, {0.5, -2, 10, 1e300, -5, 0.25});
  double **sum = rtest::filled(2, 3, -1), **diff = rtest::filled(2, 3, -1);
  MatSum(M23, B, 2, 3, sum);
  MatRes(M23, B, 2, 3, diff);
  // At 1e300 the 4 is lost in rounding; writing the expected value as an expression gives it the
  // same rounding as the kernel's own sum.
  EXPECT_TRUE(SameMatrix(sum, 2, 3, {1.5, 0, 13, 4 + 1e300, 0, 6.25}));
  EXPECT_TRUE(SameMatrix(diff, 2, 3, {0.5, 4, -7, 4 - 1e300, 10, 5.75}));
}

// out may be either input: each pair is read before its position is written.
TEST_F(KernelTest, MatSumAndMatResAcceptOutputAliasingAnInput) {
  using Kernel = void (*)(double **, double **, int, int, double **);
  const Kernel kernels[] = {MatSum, MatRes};
  for (Kernel kernel : kernels)
    for (int aliasB = 0; aliasB < 2; aliasB++) {
      double **A = matrix(2, 3, {1, 2, 3, 4, 5, 6});
      double **B = matrix(2, 3, {0.5, -2, 10, 7, -5, 0.25});
      double **expected = rtest::filled(2, 3, -1);
      // The reference result must be taken first, because the aliased call below overwrites A or
      // B.
      kernel(A, B, 2, 3, expected);
      double **out = aliasB ? B : A;
      kernel(A, B, 2, 3, out);
      EXPECT_TRUE(SameMatrix(out, 2, 3, rtest::entries(expected, 2, 3)))
          << (kernel == MatSum ? "MatSum" : "MatRes") << (aliasB ? " out=B" : " out=A");
    }
}

TEST_F(KernelTest, MatResOfAMatrixWithItselfIntoItselfGivesZeros) {
  MatRes(M23, M23, 2, 3, M23);
  EXPECT_TRUE(SameMatrix(M23, 2, 3, {0, 0, 0, 0, 0, 0}));
}

// A result with no rows or no columns (0 or negative counts) is left alone.
struct EmptyShape {
  // Row and column counts of the result, not of the inputs, which stay 3 x 3.
  int r, c;
};

class EmptyResultTest : public RTestWithParam<EmptyShape> {};

TEST_P(EmptyResultTest, LeavesOutputUntouched) {
  const int r = GetParam().r, c = GetParam().c;
  double **A = matrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  int idx[] = {0, 1, 2};
  const std::vector<double> sentinel(9, -7.0);
  // The lambdas passed as run capture nothing, so they convert to a plain function pointer and get
  // all they use as arguments.
  auto check = [&](const char *what, void (*run)(double **A, double **out, int r, int c,
                                                  int *idx)) {
    // Refilled for every kernel, so that a stray write is reported under the name of the kernel
    // that made it.
    double **out = rtest::filled(3, 3, -7.0);
    run(A, out, r, c, idx);
    EXPECT_TRUE(SameMatrix(out, 3, 3, sentinel)) << what;
  };
  check("SubMat", [](double **A, double **out, int r, int c, int *idx) {
    SubMat(A, r, idx, c, out);
  });
  check("MatSum", [](double **A, double **out, int r, int c, int *) {
    MatSum(A, A, r, c, out);
  });
  check("MatRes", [](double **A, double **out, int r, int c, int *) {
    MatRes(A, A, r, c, out);
  });
  check("MatTrans", [](double **A, double **out, int r, int c, int *) {
    MatTrans(A, c, r, out);  // the result has r rows and c columns
  });
  // The inner dimension stays 3, so there are products to sum; only r or c can keep the kernel
  // from writing.
  check("MatMult", [](double **A, double **out, int r, int c, int *) {
    MatMult(A, A, r, 3, c, out);
  });
}

// Negative counts are tried besides zero because one converted to an unsigned size would become
// huge.
INSTANTIATE_TEST_SUITE_P(Shapes, EmptyResultTest,
                         ::testing::Values(EmptyShape{0, 3}, EmptyShape{3, 0},
                                           EmptyShape{0, 0}, EmptyShape{-1, 3},
                                           EmptyShape{3, -2}));

}  // namespace

// Registration table and storage helpers.
#include <cstring>

#include "r_session.h"
#include "samplers.h"

using rtest::SameDoubles;
using rtest::SameMatrix;

namespace {

// Read by columns, src is the matrix with rows (1, 3, 5) and (2, 4, 6), which the expected values
// below spell out.
class StorageTest : public RTest {
 protected:
  // The column-major R matrix (1, 2, 3, 4, 5, 6) with 2 rows and 3 columns.
  double src[6] = {1, 2, 3, 4, 5, 6};
};

TEST_F(StorageTest, RegistrationTableListsTheSevenSamplersInOrder) {
  struct Row {
    const char *name;
    int args;
    DL_FUNC fun;
  };
  const Row rows[] = {{"conditionalSg", 12, (DL_FUNC)&conditionalSg},
                      {"conditionalBeta", 10, (DL_FUNC)&conditionalBeta},
                      {"conditionalNPAlfa0", 10, (DL_FUNC)&conditionalNPAlfa0},
                      {"conditionalNPAlfa", 13, (DL_FUNC)&conditionalNPAlfa},
                      {"conditionalALLAlfa", 12, (DL_FUNC)&conditionalALLAlfa},
                      {"conditionalNPAlfaJoint", 13, (DL_FUNC)&conditionalNPAlfaJoint},
                      {"conditionalALLAlfaJoint", 12, (DL_FUNC)&conditionalALLAlfaJoint}};
  const int n = sizeof(rows) / sizeof(rows[0]);
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(rows[i].name);
    // Fatal, so that a table that ends too early stops the test before the remaining fields and
    // rows are read.
    ASSERT_NE(cMethods[i].name, nullptr);
    EXPECT_STREQ(cMethods[i].name, rows[i].name);
    EXPECT_EQ(cMethods[i].numArgs, rows[i].args);
    EXPECT_EQ(cMethods[i].fun, rows[i].fun);
  }
  // The row after the last sampler must be all null: R finds the end of a registration table by
  // its null name.
  EXPECT_EQ(cMethods[n].name, nullptr);
  EXPECT_EQ(cMethods[n].fun, nullptr);
  EXPECT_EQ(cMethods[n].numArgs, 0);
  EXPECT_EQ(pi, 3.141592653589793);
}

TEST_F(StorageTest, Array2srceUnpacksColumnMajorInput) {
  double **M = array2srce(src, 2, 3);
  // Entry [i][j] comes from src[i + 2 * j]; [0][1] is src[2] = 3.
  EXPECT_TRUE(SameMatrix(M, 2, 3, {1, 3, 5, 2, 4, 6}));
}

TEST_F(StorageTest, Array2toVecFlattensRowByRow) {
  double **M = array2srce(src, 2, 3);
  double v[6] = {0};
  array2toVec(M, v, 2, 3);
  EXPECT_TRUE(SameDoubles({v, v + 6}, {1, 3, 5, 2, 4, 6}));
}

TEST_F(StorageTest, Array2toArray1CopiesThePrefixOfOneRow) {
  double **M = array2srce(src, 2, 3);
  double v[3] = {-1, -1, -1};
  // Row 1 is (2, 4, 6) and the length is 2, so v[2] must keep its -1.
  array2toArray1(M, v, 1, 2);
  EXPECT_TRUE(SameDoubles({v, v + 3}, {2, 4, -1}));
}

// n is separate from the vectors' length, so that a case can stop short of the end: n = 2 gives 1
// * 4 + 2 * 5 = 14, and zero or a negative n gives the empty sum 0.
struct DotCase {
  std::vector<double> a, b;
  int n;
  double expected;
};

class ProdArray1Test : public RTestWithParam<DotCase> {};

TEST_P(ProdArray1Test, SumsProductsFromZeroInIncreasingIndex) {
  const DotCase &c = GetParam();
  std::vector<double> a = c.a, b = c.b;
  EXPECT_TRUE(rtest::same(prodArray1(a.data(), b.data(), c.n), c.expected))
      << prodArray1(a.data(), b.data(), c.n);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProdArray1Test,
    ::testing::Values(
        DotCase{{1, 2, 3}, {4, 5, 6}, 3, 32}, DotCase{{1, 2, 3}, {4, 5, 6}, 0, 0},
        DotCase{{1, 2, 3}, {4, 5, 6}, -2, 0}, DotCase{{1, 2, 3}, {4, 5, 6}, 2, 14},
        // 1 + 1e16 rounds back to 1e16, so only the left-to-right order gives 0
        // (right to left would give 1).
        DotCase{{1, 1e16, -1e16}, {1, 1, 1}, 3, 0}));

TEST_F(StorageTest, Array2RowsAreConsecutiveInOneBlock) {
  const int shapes[][2] = {{1, 1}, {2, 3}, {3, 2}, {5, 1}, {1, 7}, {16, 16}};
  for (const auto &s : shapes) {
    double **M = array2(s[0], s[1]);
    // The difference of two row pointers counts doubles, so a 2 x 3 matrix must give 3. Code that
    // walks the matrix as one flat array relies on this.
    for (int i = 1; i < s[0]; i++) EXPECT_EQ(M[i] - M[i - 1], s[1]) << s[0] << "x" << s[1];
  }
}

TEST_F(StorageTest, ZeroCountsAllocateNothing) {
  EXPECT_EQ(arrayInt1(0), nullptr);
  EXPECT_EQ(array1(0), nullptr);
  int *ints = arrayInt1(4);
  double *reals = array1(4);
  // Fatal, because the loop below writes through both pointers.
  ASSERT_NE(ints, nullptr);
  ASSERT_NE(reals, nullptr);
  for (int i = 0; i < 4; i++) {  // the whole block is usable
    ints[i] = i;
    reals[i] = i;
  }
  EXPECT_EQ(ints[3] + reals[3], 6);
}

}  // namespace

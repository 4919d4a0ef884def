// Shared support for the C++ tests: an embedded R session, evaluation of R
// code, row-pointer matrices on R_alloc, and exact comparisons.
//
// The library is compiled into the test binary, so every routine runs with
// the real R_alloc and the real R generator: a draw is checked against the
// numbers R's own rnorm/rchisq/runif give after the same set.seed().
#ifndef OSTRABIN_TESTS_R_SESSION_H
#define OSTRABIN_TESTS_R_SESSION_H

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "frame.h"

namespace rtest {

/** Evaluates R code in the global environment; an R error fails the test. */
SEXP eval(const std::string &code);

/** The value of R code as doubles (coerced). */
std::vector<double> doubles(const std::string &code);

/** An R literal c(...) holding values exactly (17 significant digits). */
std::string rVector(const std::vector<double> &values);

/** set.seed(seed) in R. */
void setSeed(int seed);

/** A copy of .Random.seed; empty when the variable does not exist. */
std::vector<int> randomSeed();

/** Removes .Random.seed, so that the next GetRNGstate has to create it. */
void removeRandomSeed();

/** An r x c row-pointer matrix on R_alloc, filled from row-major values. */
double **matrix(int r, int c, std::initializer_list<double> rowMajor);

/**
 * Expects run(), a call that only opens and closes generator brackets, to
 * leave a stored .Random.seed unchanged and to create one when none is stored.
 */
void expectEmptyBrackets(const std::function<void()> &run, int seed);

/** An n x n row-pointer matrix on R_alloc, filled from row-major values. */
double **fromRows(int n, const std::vector<double> &rowMajor);

/** An r x c row-pointer matrix on R_alloc with every entry set to value. */
double **filled(int r, int c, double value);

/** A fresh R_alloc copy of an r x c row-pointer matrix. */
double **copy(double *const *M, int r, int c);

/** A fresh R_alloc vector holding values. */
double *vec(std::initializer_list<double> values);
double *vec(const std::vector<double> &values);

/** Row-major contents of an r x c row-pointer matrix. */
std::vector<double> entries(double *const *M, int r, int c);

/** True when a and b are the same double: equal bits, or both NaN. */
bool same(double a, double b);

/** Exact comparison of two sequences of doubles, naming the first mismatch. */
::testing::AssertionResult SameDoubles(const std::vector<double> &actual,
                                       const std::vector<double> &expected);

/** Exact comparison of a row-pointer matrix with row-major expected values. */
::testing::AssertionResult SameMatrix(double *const *M, int r, int c,
                                      const std::vector<double> &expected);

}  // namespace rtest

// Every test runs between vmaxget and vmaxset, so that R_alloc memory of one
// test is reclaimed before the next starts, as R does after a .C call.
class RTest : public ::testing::Test {
 protected:
  void SetUp() override { vmax_ = vmaxget(); }
  void TearDown() override { vmaxset(vmax_); }

 private:
  void *vmax_ = nullptr;
};

template <class Case>
class RTestWithParam : public RTest, public ::testing::WithParamInterface<Case> {};

#endif

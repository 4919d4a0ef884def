/*
 * Runs an R interpreter inside the test process: R code goes in as text and comes back as an SEXP
 * or a copied vector, while matrices are R_alloc blocks reached through row pointers. main starts
 * R before the tests and ends it after them, so a helper that touches R cannot be called from a
 * static initialiser. The tests share one global environment and one generator state,
 * .Random.seed, so a test that compares draws sets its seed first. Comparisons are bitwise, except
 * that two NaNs count as equal.
 */
#include "r_session.h"

#include <R_ext/Parse.h>
#include <Rembedded.h>
#include <Rinterface.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace rtest {

// The value is that of the last expression, or NULL when the code is empty or fails. It is
// returned unprotected, so a caller must PROTECT it before allocating from R again.
SEXP eval(const std::string &code) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  SEXP value = R_NilValue;
  if (status != PARSE_OK) {
    ADD_FAILURE() << "cannot parse R code: " << code;
  } else {
    for (R_xlen_t i = 0; i < XLENGTH(exprs); i++) {
      int failed = 0;
      // R_tryEval turns an R error into a flag; a plain Rf_eval would long-jump over the C++
      // frames and skip their destructors.
      value = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &failed);
      if (failed) {
        ADD_FAILURE() << "R error in: " << code;
        value = R_NilValue;
        break;
      }
    }
  }
  UNPROTECT(2);
  return value;
}

std::vector<double> doubles(const std::string &code) {
  SEXP value = PROTECT(Rf_coerceVector(eval(code), REALSXP));
  // The values are copied out while the SEXP is still protected, so the result does not depend on
  // R's garbage collector.
  std::vector<double> out(REAL(value), REAL(value) + XLENGTH(value));
  UNPROTECT(1);
  return out;
}

std::string rVector(const std::vector<double> &values) {
  std::string out = "c(";
  // The longest finite value takes 24 characters; with ", " and the terminator that is 27 of the
  // 40.
  char buf[40];
  for (std::size_t i = 0; i < values.size(); i++) {
    std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", values[i]);
    out += buf;
  }
  return out + ")";
}

void setSeed(int seed) { eval("set.seed(" + std::to_string(seed) + ")"); }

std::vector<int> randomSeed() {
  // Looks in the global frame alone, where R keeps the state, and not in attached packages.
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed"));
  if (seed == R_UnboundValue || TYPEOF(seed) != INTSXP) return {};
  return std::vector<int>(INTEGER(seed), INTEGER(seed) + XLENGTH(seed));
}

void removeRandomSeed() {
  eval("if (exists('.Random.seed', envir = globalenv(), inherits = FALSE))"
       "  rm('.Random.seed', envir = globalenv())");
}

double **filled(int r, int c, double value) {
  double *block = reinterpret_cast<double *>(R_alloc(count(r) * count(c), sizeof(double)));
  double **M = reinterpret_cast<double **>(R_alloc(count(r), sizeof(double *)));
  for (int i = 0; i < r; i++) {
    // Rows lie end to end in one block: with c = 3, row 1 starts at block + 3. The cast comes
    // before the product, so the offset is not computed in int.
    M[i] = block + static_cast<std::size_t>(i) * count(c);
    for (int j = 0; j < c; j++) M[i][j] = value;
  }
  return M;
}

void expectEmptyBrackets(const std::function<void()> &run, int seed) {
  setSeed(seed);
  std::vector<int> before = randomSeed();
  run();
  EXPECT_EQ(randomSeed(), before);
  // Without a stored seed the bracket has to create one.
  removeRandomSeed();
  run();
  EXPECT_FALSE(randomSeed().empty());
}

// rowMajor must hold at least n * n values; its size is not checked here.
double **fromRows(int n, const std::vector<double> &rowMajor) {
  double **M = filled(n, n, NAN);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) M[i][j] = rowMajor[static_cast<std::size_t>(i) * n + j];
  return M;
}

double **matrix(int r, int c, std::initializer_list<double> rowMajor) {
  // EXPECT, since ASSERT cannot be used in a function that returns a value. The test goes on, so
  // the loop below drops surplus values, and missing ones stay NaN.
  EXPECT_EQ(rowMajor.size(), count(r) * count(c)) << "matrix literal has the wrong size";
  double **M = filled(r, c, NAN);
  std::size_t k = 0;
  for (double x : rowMajor) {
    if (k >= count(r) * count(c)) break;
    // With c = 3, the value at k = 4 goes to M[1][1].
    M[k / c][k % c] = x;
    k++;
  }
  return M;
}

double **copy(double *const *M, int r, int c) {
  double **out = filled(r, c, NAN);
  for (int i = 0; i < r; i++)
    for (int j = 0; j < c; j++) out[i][j] = M[i][j];
  return out;
}

double *vec(const std::vector<double> &values) {
  // One element more than needed keeps the request above zero, for which R_alloc would return
  // NULL; it is left unset.
  double *v = reinterpret_cast<double *>(R_alloc(values.size() + 1, sizeof(double)));
  for (std::size_t i = 0; i < values.size(); i++) v[i] = values[i];
  return v;
}

double *vec(std::initializer_list<double> values) {
  return vec(std::vector<double>(values));
}

std::vector<double> entries(double *const *M, int r, int c) {
  std::vector<double> out;
  for (int i = 0; i < r; i++)
    for (int j = 0; j < c; j++) out.push_back(M[i][j]);
  return out;
}

bool same(double a, double b) {
  // NaNs come first because their bits may differ. The bit test then tells 0.0 from -0.0, which ==
  // would not.
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

static std::string show(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

::testing::AssertionResult SameDoubles(const std::vector<double> &actual,
                                       const std::vector<double> &expected) {
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure()
           << actual.size() << " values where " << expected.size() << " were expected";
  for (std::size_t i = 0; i < actual.size(); i++)
    if (!same(actual[i], expected[i]))
      return ::testing::AssertionFailure() << "entry " << i << " is " << show(actual[i])
                                           << ", expected " << show(expected[i]);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameMatrix(double *const *M, int r, int c,
                                      const std::vector<double> &expected) {
  if (expected.size() != count(r) * count(c))
    return ::testing::AssertionFailure() << "expected values do not fill the matrix";
  for (int i = 0; i < r; i++)
    for (int j = 0; j < c; j++) {
      double e = expected[static_cast<std::size_t>(i) * c + j];
      if (!same(M[i][j], e))
        return ::testing::AssertionFailure() << "entry [" << i << "][" << j << "] is "
                                             << show(M[i][j]) << ", expected " << show(e);
    }
  return ::testing::AssertionSuccess();
}

}  // namespace rtest

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The binary knows the R it was built against; R_HOME may still override.
  const char *home = std::getenv("R_HOME");
  // Has to precede Rf_initEmbeddedR, which needs R_HOME. An empty value counts as unset.
  if (home == nullptr || *home == '\0') setenv("R_HOME", OSTRABIN_R_HOME, 1);
  // Without this a crash inside R would wait for an answer at "Selection:".
  R_SignalHandlers = 0;
  char name[] = "ostrabin-gtest", vanilla[] = "--vanilla", silent[] = "--silent";
  char *rargv[] = {name, vanilla, silent};
  Rf_initEmbeddedR(3, rargv);
  int status = RUN_ALL_TESTS();
  Rf_endEmbeddedR(0);
  return status;
}

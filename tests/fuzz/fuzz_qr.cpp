// MatQRdcmp on square matrices of order 0 to 7: any entries, a matrix with
// a zero first column, or (every other input) a diagonally dominant matrix,
// whose |det| the diagonal of R must then give.
#include <cmath>
#include <limits>

#include "fuzz_support.h"
#include "linalg.h"

namespace {

// log |det A| by Gaussian elimination with partial pivoting in long double,
// independent of the library's own routines.
long double logAbsDet(std::vector<double> a, std::size_t n) {
  std::vector<long double> m(a.begin(), a.end());
  long double sum = 0.0L;
  for (std::size_t j = 0; j < n; j++) {
    std::size_t p = j;
    for (std::size_t i = j + 1; i < n; i++)
      if (std::fabs(m[i * n + j]) > std::fabs(m[p * n + j])) p = i;
    for (std::size_t k = 0; k < n; k++) std::swap(m[j * n + k], m[p * n + k]);
    long double pivot = m[j * n + j];
    sum += std::log(std::fabs(pivot));
    for (std::size_t i = j + 1; i < n; i++) {
      long double f = m[i * n + j] / pivot;
      for (std::size_t k = j; k < n; k++) m[i * n + k] -= f * m[j * n + k];
    }
  }
  return sum;
}

}  // namespace

void runOne(Input &in) {
  int n = in.range(0, 7);
  std::size_t N = static_cast<std::size_t>(n);
  int mode = in.range(0, 3);  // 0, 1: any entries; 2: zero first column; 3: dominant
  Matrix A(N, N);
  fillReal(in, A.block(), A.size());
  if (mode == 2)
    for (std::size_t i = 0; i < N; i++) A.at(i, 0) = in.oneIn(2) ? 0.0 : -0.0;
  if (mode == 3) fillDominant(in, A);
  const std::vector<double> original = A.values();

  const double unwritten = bitsToDouble(UNWRITTEN_BITS);
  Guarded<double> c(N), d(N);
  Guarded<int> singular(1);
  for (std::size_t i = 0; i < N; i++) c[i] = d[i] = unwritten;
  singular[0] = 7;
  MatQRdcmp(A.rows(), n, c.data(), d.data(), singular.data());
  FUZZ_CHECK(A.intact() && c.intact() && d.intact() && singular.intact(),
             "MatQRdcmp wrote outside its arguments");
  if (N == 0) return;  // nothing may be touched, and the guards say it was not

  FUZZ_CHECK(singular[0] == 0 || singular[0] == 1, "singular flag is neither 0 nor 1");
  FUZZ_CHECK(sameBits(c[N - 1], unwritten), "c[n-1] was written");
  bool zeroPivot = false;
  for (std::size_t i = 0; i < N; i++) {
    FUZZ_CHECK(!sameBits(d[i], unwritten), "an entry of d was not written");
    if (i + 1 < N) FUZZ_CHECK(!sameBits(c[i], unwritten), "an entry of c below n-1 was not written");
    FUZZ_CHECK(sameBits(A.at(i, i), d[i]), "the diagonal of A is not d");
    if (d[i] == 0.0) {
      zeroPivot = true;
      if (i + 1 < N) FUZZ_CHECK(c[i] == 0.0, "a skipped column has nonzero c");
    }
  }
  // A column that is not zero gets |d[i]| >= its scale > 0, so the flag is
  // raised exactly when some d[i] is zero.
  FUZZ_CHECK(singular[0] == (zeroPivot ? 1 : 0), "singular flag disagrees with the zeros of d");
  if (N == 1)
    FUZZ_CHECK(sameBits(A.at(0, 0), original[0]), "order 1: the matrix changed");
  if (mode == 2)
    FUZZ_CHECK(singular[0] == 1 && d[0] == 0.0 && (N == 1 || c[0] == 0.0),
               "a zero first column is not reported");
  if (mode == 3) {
    long double logDet = 0.0L;
    for (std::size_t i = 0; i < N; i++) logDet += std::log(std::fabs(static_cast<long double>(d[i])));
    long double expected = logAbsDet(original, N);
    FUZZ_CHECK(std::fabs(static_cast<double>(logDet - expected)) <= 1e-10 * (1.0 + N),
               "sum of log|d| is not log|det A|");
  }
}

// LUdcmp, LUbksb and MatInv on square matrices of order 0 to 6: any entries,
// or (every other input) a strictly diagonally dominant matrix, for which the
// inverse must also be accurate.
#include <cmath>
#include <limits>

#include "fuzz_support.h"
#include "linalg.h"

namespace {

bool allFinite(const std::vector<double> &v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace

void runOne(Input &in) {
  int n = in.range(0, 6);
  std::size_t N = static_cast<std::size_t>(n);
  bool dominant = in.oneIn(2);
  Matrix A(N, N);
  if (dominant)
    fillDominant(in, A);
  else
    fillReal(in, A.block(), A.size());
  const std::vector<double> original = A.values();

  // The factorisation.
  Guarded<int> pivots(N);
  for (std::size_t j = 0; j < N; j++) pivots[j] = -1;
  exact_alloc_fill(0x00);
  LUdcmp(A.rows(), &n, pivots.data());
  FUZZ_CHECK(A.intact() && pivots.intact(), "LUdcmp wrote outside its matrix or pivots");
  for (int j = 0; j < n; j++) {
    FUZZ_CHECK(pivots[j] >= j && pivots[j] <= n - 1, "pivot outside [j, n-1]");
    FUZZ_CHECK(!(A.at(j, j) == 0.0), "an exactly zero pivot was left in U");
  }
  const std::vector<double> factors = A.values();

  // The same factors whatever the scratch held before.
  Matrix again(N, N);
  again.setValues(original);
  Guarded<int> pivotsAgain(N);
  exact_alloc_fill(0xff);
  LUdcmp(again.rows(), &n, pivotsAgain.data());
  exact_alloc_fill(-1);
  for (std::size_t i = 0; i < N * N; i++)
    FUZZ_CHECK(sameBits(again.block()[i], factors[i]), "LUdcmp depends on uninitialised scratch");
  for (std::size_t j = 0; j < N; j++)
    FUZZ_CHECK(pivotsAgain[j] == pivots[j], "LUdcmp pivots depend on uninitialised scratch");

  // A zero right-hand side is solved without any product: zeros, whenever
  // the factors are finite.
  Guarded<double> b(N);
  for (std::size_t i = 0; i < N; i++) b[i] = 0.0;
  LUbksb(A.rows(), &n, pivots.data(), b.data());
  FUZZ_CHECK(b.intact() && A.intact() && pivots.intact(), "LUbksb wrote outside b");
  for (std::size_t i = 0; i < N * N; i++)
    FUZZ_CHECK(sameBits(A.block()[i], factors[i]), "LUbksb changed the factors");
  if (allFinite(factors))
    for (std::size_t i = 0; i < N; i++) FUZZ_CHECK(b[i] == 0.0, "zero right-hand side, nonzero solution");

  // MatInv leaves the same factors in its input, and column j of the inverse
  // is LUbksb's solution for the j-th unit vector.
  Matrix M(N, N), inverse(N, N);
  M.setValues(original);
  inverse.fill(bitsToDouble(UNWRITTEN_BITS));
  MatInv(M.rows(), &n, inverse.rows());
  FUZZ_CHECK(M.intact() && inverse.intact(), "MatInv wrote outside its matrices");
  for (std::size_t i = 0; i < N * N; i++)
    FUZZ_CHECK(sameBits(M.block()[i], factors[i]), "MatInv leaves other factors than LUdcmp");
  Guarded<double> e(N);
  for (std::size_t j = 0; j < N; j++) {
    for (std::size_t i = 0; i < N; i++) e[i] = i == j ? 1.0 : 0.0;
    LUbksb(A.rows(), &n, pivots.data(), e.data());
    for (std::size_t i = 0; i < N; i++)
      FUZZ_CHECK(sameResult(inverse.at(i, j), e[i]), "MatInv column differs from LUbksb of a unit vector");
  }

  // Accuracy where the problem is well conditioned: a backward-stable
  // inverse has |A X - I| within a small multiple of n eps |A| |X|.
  if (dominant && N > 0) {
    double normA = 0.0, normX = 0.0;
    for (std::size_t i = 0; i < N; i++) {
      double ra = 0.0, rx = 0.0;
      for (std::size_t j = 0; j < N; j++) {
        ra += std::fabs(original[i * N + j]);
        rx += std::fabs(inverse.at(i, j));
      }
      normA = std::fmax(normA, ra);
      normX = std::fmax(normX, rx);
    }
    double tol = 64.0 * n * std::numeric_limits<double>::epsilon() * normA * normX;
    for (std::size_t i = 0; i < N; i++)
      for (std::size_t j = 0; j < N; j++) {
        long double r = i == j ? -1.0L : 0.0L;
        for (std::size_t k = 0; k < N; k++)
          r += static_cast<long double>(original[i * N + k]) * inverse.at(k, j);
        FUZZ_CHECK(std::fabs(static_cast<double>(r)) <= tol, "inaccurate inverse of a dominant matrix");
      }
  }
}

// MatChol on square matrices of order 0 to 8: any entries, or (every other
// input) a symmetric positive definite matrix, whose factor must then
// reproduce it.
#include <cmath>
#include <limits>

#include "fuzz_support.h"
#include "linalg.h"

void runOne(Input &in) {
  int n = in.range(0, 8);
  std::size_t N = static_cast<std::size_t>(n);
  bool spd = in.oneIn(2);
  Matrix A(N, N);
  if (spd)
    A.setValues(spdFrom(in, N));
  else
    fillReal(in, A.block(), A.size());
  const std::vector<double> original = A.values();

  exact_alloc_fill(0x00);
  MatChol(A.rows(), n);
  FUZZ_CHECK(A.intact(), "MatChol wrote outside its matrix");
  for (std::size_t i = 0; i < N; i++)
    for (std::size_t j = i + 1; j < N; j++)
      FUZZ_CHECK(doubleToBits(A.at(i, j)) == 0, "strict upper triangle of the factor is not +0");
  if (N == 1)
    FUZZ_CHECK(sameBits(A.at(0, 0), std::sqrt(original[0])), "order 1: not the square root");

  // Only the diagonal and the upper triangle are read: other values below
  // the diagonal, and other garbage in the scratch, change nothing.
  Matrix B(N, N);
  B.setValues(original);
  for (std::size_t i = 0; i < N; i++)
    for (std::size_t j = 0; j < i; j++) B.at(i, j) = in.real();
  exact_alloc_fill(0xff);
  MatChol(B.rows(), n);
  exact_alloc_fill(-1);
  for (std::size_t i = 0; i < N * N; i++)
    FUZZ_CHECK(sameBits(A.block()[i], B.block()[i]),
               "the factor depends on the lower triangle or on uninitialised scratch");

  // A positive definite input: positive diagonal, and L L^T equal to the
  // input within the usual rounding bound c n eps (|L| |L^T|).
  if (spd) {
    const double eps = std::numeric_limits<double>::epsilon();
    for (std::size_t i = 0; i < N; i++) FUZZ_CHECK(A.at(i, i) > 0.0, "non-positive diagonal");
    for (std::size_t i = 0; i < N; i++)
      for (std::size_t j = i; j < N; j++) {
        long double s = 0.0L;
        double bound = 0.0;
        for (std::size_t k = 0; k < N; k++) {
          s += static_cast<long double>(A.at(i, k)) * A.at(j, k);
          bound += std::fabs(A.at(i, k) * A.at(j, k));
        }
        double err = std::fabs(static_cast<double>(s - original[i * N + j]));
        FUZZ_CHECK(err <= 8.0 * (n + 1) * eps * bound, "L L^T does not reproduce the input");
      }
  }
}

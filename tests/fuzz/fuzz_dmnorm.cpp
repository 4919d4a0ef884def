// Cdmnorm in dimension 0 to 6, called as variates.h asks, with two copies of one
// covariance: any entries, or (every other input) a positive definite
// covariance with moderate points, where the value must match the closed form.
#include <cmath>
#include <limits>

#include "fuzz_support.h"
#include "linalg.h"
#include "variates.h"

namespace {

const double LOG_2PI = 1.8378770664093453;

// log N(x; mean, S) through a long double Cholesky factor of S (row-major).
long double closedForm(const std::vector<double> &S, const double *x, const double *mean,
                       std::size_t K) {
  std::vector<long double> L(K * K, 0.0L), z(K);
  long double logDet = 0.0L, q = 0.0L;
  for (std::size_t i = 0; i < K; i++) {
    for (std::size_t j = 0; j <= i; j++) {
      long double s = S[i * K + j];
      for (std::size_t k = 0; k < j; k++) s -= L[i * K + k] * L[j * K + k];
      L[i * K + j] = i == j ? std::sqrt(s) : s / L[j * K + j];
    }
    logDet += 2.0L * std::log(L[i * K + i]);
  }
  for (std::size_t i = 0; i < K; i++) {
    long double s = static_cast<long double>(x[i]) - mean[i];
    for (std::size_t k = 0; k < i; k++) s -= L[i * K + k] * z[k];
    z[i] = s / L[i * K + i];
    q += z[i] * z[i];
  }
  return -0.5L * (logDet + q + K * static_cast<long double>(LOG_2PI));
}

}  // namespace

void runOne(Input &in) {
  int K = in.range(0, 6);
  std::size_t N = static_cast<std::size_t>(K);
  bool spd = in.oneIn(2);
  Guarded<double> x(N), mean(N);
  std::vector<double> S(N * N);
  if (spd) {
    S = spdFrom(in, N);
    for (std::size_t i = 0; i < N; i++) {
      x[i] = in.moderate();
      mean[i] = in.moderate();
    }
  } else {
    fillReal(in, S.data(), S.size());
    fillReal(in, x.data(), N);
    fillReal(in, mean.data(), N);
  }
  const std::vector<double> x0(x.data(), x.data() + N), mean0(mean.data(), mean.data() + N);

  Matrix sigma(N, N), sigmaCopy(N, N);
  sigma.setValues(S);
  sigmaCopy.setValues(S);
  exact_alloc_fill(0x00);
  double value = Cdmnorm(&K, x.data(), mean.data(), sigma.rows(), sigmaCopy.rows());
  FUZZ_CHECK(x.intact() && mean.intact() && sigma.intact() && sigmaCopy.intact(),
             "Cdmnorm wrote outside its arguments");
  for (std::size_t i = 0; i < N; i++)
    FUZZ_CHECK(sameBits(x[i], x0[i]) && sameBits(mean[i], mean0[i]), "Cdmnorm changed x or mean");
  if (N == 0) {
    FUZZ_CHECK(doubleToBits(value) == 0, "dimension 0: the log density is not 0");
    return;
  }

  // The destroyed arguments hold what the two factorisations leave:
  // LU factors in the first, the QR factorisation in the second.
  Matrix lu(N, N), qr(N, N);
  lu.setValues(S);
  qr.setValues(S);
  Guarded<int> pivots(N), flag(1);
  Guarded<double> c(N), d(N);
  LUdcmp(lu.rows(), &K, pivots.data());
  MatQRdcmp(qr.rows(), K, c.data(), d.data(), flag.data());
  for (std::size_t i = 0; i < N * N; i++) {
    FUZZ_CHECK(sameBits(sigma.block()[i], lu.block()[i]), "Sigma does not hold its LU factors");
    FUZZ_CHECK(sameBits(sigmaCopy.block()[i], qr.block()[i]), "SigmaCopy does not hold its QR factors");
  }

  // The same value with other scratch contents, and with x and mean swapped
  // (the quadratic form is even in the difference).
  Matrix s2(N, N), c2(N, N);
  s2.setValues(S);
  c2.setValues(S);
  exact_alloc_fill(0xff);
  double swapped = Cdmnorm(&K, mean.data(), x.data(), s2.rows(), c2.rows());
  exact_alloc_fill(-1);
  FUZZ_CHECK(sameValue(value, swapped),
             "swapping x and mean, or other scratch contents, changed the log density");

  if (spd) {
    long double expected = closedForm(S, x.data(), mean.data(), N);
    double scale = 1.0 + std::fabs(static_cast<double>(expected));
    FUZZ_CHECK(std::fabs(static_cast<double>(value - expected)) <= 1e-10 * scale,
               "log density differs from the closed form");
  }
}

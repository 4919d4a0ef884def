// The covariance step of the shift variant (shift_slab_covariance.h): dense row-major
// K x K arithmetic, every sum from 0 in increasing index, from R's
// generator in this order: the K - 1 chi-squares of the Bartlett factor
// (nu - 1 + n1, nu - 2 + n1, ...), its normals below the diagonal row by
// row, the chi-square of sigma (nu), the K - 1 normals of b, and one normal
// per slab unit in unit order.

#include "shift_slab_covariance.h"

#include <cmath>

#include <Rmath.h>

#include "guard.h"
#include "kernels.h"

namespace {

// out = A B' for dense n x n matrices.
void timesTransposed(const double *A, const double *B, int n, double *out) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double s = 0.0;
      for (int k = 0; k < n; k++) s += A[i * n + k] * B[j * n + k];
      out[i * n + j] = s;
    }
}

// out = A' B for dense n x n matrices.
void transposedTimes(const double *A, const double *B, int n, double *out) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double s = 0.0;
      for (int k = 0; k < n; k++) s += A[k * n + i] * B[k * n + j];
      out[i * n + j] = s;
    }
}

// The inverse of a lower triangular n x n matrix Z, by forward substitution.
void lowerInverse(const double *Z, int n, double *N) {
  for (int i = 0; i < n * n; i++) N[i] = 0.0;
  for (int j = 0; j < n; j++) {
    N[j * n + j] = 1.0 / Z[j * n + j];
    for (int i = j + 1; i < n; i++) {
      double s = 0.0;
      for (int k = j; k < i; k++) s += Z[i * n + k] * N[k * n + j];
      N[i * n + j] = -s / Z[i * n + i];
    }
  }
}

}  // namespace

ShiftSlabCovarianceWork::ShiftSlabCovarianceWork(std::size_t G, std::size_t K)
    : G_(G), K_(K), H_(K * K), psi_(K * K), work_(K * K), A_(K * K), Z_(K * K),
      N_(K * K), M_(K * K), S22_(K * K), Pinv_(K * K), r_(K), b_(K), z_(K),
      diag_(K), tilde_(K * K), t_(K * K), u_(G * K), c_(G), scaleWork_(K),
      units_(G), pivots_(K), unitRows_(K) {
  // The Helmert basis: row 0 is 1 / sqrt(K); row i has 1 / sqrt(i (i + 1))
  // in its first i entries and -i / sqrt(i (i + 1)) in entry i.
  int n = static_cast<int>(K);
  for (int j = 0; j < n; j++) H_[j] = 1.0 / std::sqrt(static_cast<double>(n));
  for (int i = 1; i < n; i++) {
    double h = 1.0 / std::sqrt(static_cast<double>(i) * static_cast<double>(i + 1));
    for (int j = 0; j < n; j++)
      H_[i * n + j] = j < i ? h : (j == i ? -static_cast<double>(i) * h : 0.0);
  }
}

void ShiftSlabCovarianceWork::draw(double *alpha, double *alfa0, double df,
                                   const double *scale, double *out) {
  int K = static_cast<int>(K_), m = K - 1;
  std::size_t G = G_;
  double *H = H_.data(), *t = t_.data(), *tilde = tilde_.data();
  // Psi~ = H Psi H'.
  for (int i = 0; i < K; i++)
    for (int j = 0; j < K; j++) psi_[i * K + j] = scale[j * K + i];
  for (int i = 0; i < K; i++)
    for (int j = 0; j < K; j++) {
      double s = 0.0;
      for (int k = 0; k < K; k++) s += H[i * K + k] * psi_[k * K + j];
      t[i * K + j] = s;
    }
  timesTransposed(t, H, K, psi_.data());
  const double *psi = psi_.data();
  // The slab units' u_g = H alpha_g and c_g = sqrt(K) alfa0_g + u1_g.
  double rootK = std::sqrt(static_cast<double>(K));
  std::size_t n = 0;
  for (std::size_t g = 0; g < G; g++) {
    bool in = false;
    for (int k = 0; k < K && !in; k++) in = alpha[k * G + g] != 0.0;
    if (!in) continue;
    double *u = u_.data() + n * K;
    for (int i = 0; i < K; i++) {
      double s = 0.0;
      for (int k = 0; k < K; k++) s += H[i * K + k] * alpha[k * G + g];
      u[i] = s;
    }
    c_[n] = rootK * alfa0[g] + u[0];
    units_[n++] = static_cast<int>(g);
  }
  // Sigma~22 ~ IW(nu - 1 + n1, A), A = Psi~22 + sum u2 u2', drawn as L N' (L
  // N')' with L L' = A and N the inverse of the Bartlett factor Z.
  double *A = A_.data(), *Z = Z_.data(), *N = N_.data(), *M = M_.data(),
         *S22 = S22_.data();
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) A[i * m + j] = psi[(i + 1) * K + j + 1];
  for (std::size_t v = 0; v < n; v++) {
    const double *u2 = u_.data() + v * K + 1;
    for (int i = 0; i < m; i++)
      for (int j = 0; j < m; j++) A[i * m + j] = A[i * m + j] + u2[i] * u2[j];
  }
  if (m > 0) choleskyDense(A, m, diag_.data());
  double mdf = df - 1.0 + static_cast<double>(n);
  for (int i = 0; i < m * m; i++) Z[i] = 0.0;
  for (int i = 0; i < m; i++) Z[i * m + i] = std::sqrt(Rf_rchisq(mdf - static_cast<double>(i)));
  for (int i = 1; i < m; i++)
    for (int j = 0; j < i; j++) Z[i * m + j] = norm_rand();
  lowerInverse(Z, m, N);
  timesTransposed(A, N, m, M);
  timesTransposed(M, M, m, S22);
  // sigma = Psi~11.2 / chi-square(nu); b ~ N(r, sigma Psi~22^-1), r =
  // Psi~22^-1 Psi~21.
  double *Pinv = Pinv_.data(), *work = work_.data(), *r = r_.data(), *b = b_.data(),
         *z = z_.data();
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) work[i * m + j] = psi[(i + 1) * K + j + 1];
  if (m > 0) {
    InverseWork inverse{pivots_.data(), scaleWork_.data(), unitRows_.data()};
    invertDense(work, m, Pinv, inverse);
  }
  for (int i = 0; i < m; i++) {
    double s = 0.0;
    for (int k = 0; k < m; k++) s += Pinv[i * m + k] * psi[(k + 1) * K];
    r[i] = s;
  }
  double conditional = psi[0];
  for (int i = 0; i < m; i++) conditional = conditional - psi[i + 1] * r[i];
  double sigma = conditional / Rf_rchisq(df);
  double sd = std::sqrt(sigma);
  for (int i = 0; i < m * m; i++) work[i] = Pinv[i];
  if (m > 0) choleskyDense(work, m, diag_.data());
  for (int i = 0; i < m; i++) z[i] = norm_rand();
  for (int i = 0; i < m; i++) {
    double s = 0.0;
    for (int k = 0; k < m; k++) s += work[i * m + k] * z[k];
    b[i] = r[i] + sd * s;
  }
  // Sigma~: sigma + b' Sigma~22 b, b' Sigma~22 and Sigma~22; SigmaAlpha =
  // H' Sigma~ H, symmetrised.
  for (int j = 0; j < m; j++) {
    double s = 0.0;
    for (int k = 0; k < m; k++) s += b[k] * S22[k * m + j];
    tilde[j + 1] = tilde[(j + 1) * K] = s;
  }
  double corner = 0.0;
  for (int k = 0; k < m; k++) corner += b[k] * tilde[k + 1];
  tilde[0] = sigma + corner;
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) tilde[(i + 1) * K + j + 1] = S22[i * m + j];
  transposedTimes(H, tilde, K, t);
  double *X = work;
  for (int i = 0; i < K; i++)
    for (int j = 0; j < K; j++) {
      double s = 0.0;
      for (int k = 0; k < K; k++) s += t[i * K + k] * H[k * K + j];
      X[i * K + j] = s;
    }
  for (int j = 0; j < K; j++)
    for (int i = 0; i < K; i++) out[i + j * K] = (X[i * K + j] + X[j * K + i]) / 2;
  // u1_g ~ N(b' u2_g, sigma); alpha_g = H' u_g, alfa0_g = (c_g - u1_g) / sqrt(K).
  for (std::size_t v = 0; v < n; v++) {
    double *u = u_.data() + v * K;
    std::size_t g = static_cast<std::size_t>(units_[v]);
    double s = 0.0;
    for (int k = 0; k < m; k++) s += b[k] * u[k + 1];
    u[0] = s + sd * norm_rand();
    for (int i = 0; i < K; i++) {
      double a = 0.0;
      for (int k = 0; k < K; k++) a += H[k * K + i] * u[k];
      alpha[i * G + g] = a;
    }
    alfa0[g] = (c_[v] - u[0]) / rootK;
  }
}

extern "C" {

SEXP ostrabinShiftSlabCovariance(SEXP alpha, SEXP alfa0, SEXP df, SEXP scale) {
  return guarded([&] {
    std::size_t G = static_cast<std::size_t>(Rf_xlength(alfa0));
    std::size_t K = G > 0 ? static_cast<std::size_t>(Rf_xlength(alpha)) / G
                          : static_cast<std::size_t>(Rf_nrows(scale));
    SEXP a = PROTECT(Rf_duplicate(alpha));
    SEXP a0 = PROTECT(Rf_duplicate(alfa0));
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(K), static_cast<int>(K)));
    {
      ShiftSlabCovarianceWork work(G, K);
      GetRNGstate();
      work.draw(REAL(a), REAL(a0), Rf_asReal(df), REAL(scale), REAL(out));
      PutRNGstate();
    }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(result, 0, out);
    SET_VECTOR_ELT(result, 1, a);
    SET_VECTOR_ELT(result, 2, a0);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("SigmaAlpha"));
    SET_STRING_ELT(names, 1, Rf_mkChar("alpha"));
    SET_STRING_ELT(names, 2, Rf_mkChar("alfa0"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(5);
    return result;
  });
}

}  // extern "C"

// The learned hyperparameters' steps (hyperparameters.h), each operation as
// R performs it in the steps written in R: R's sum() adds in long double,
// crossprod() of a finite matrix is the BLAS dsyrk, chol() zeroes the lower
// triangle and calls LAPACK's dpotrf, chol2inv() calls dpotri and copies the
// upper triangle down, and rWishart() is stats' Bartlett construction.

#define USE_FC_LEN_T
#include "hyperparameters.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "frame.h"
#include "guard.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <Rmath.h>

#ifndef FCONE
#define FCONE
#endif

SlabWeights slabWeights(const double *w, std::size_t G) {
  bool allOne = true;
  double most = -INFINITY;
  for (std::size_t g = 0; g < G; g++) {
    allOne = allOne && w[g] == 1.0;
    if (w[g] > most) most = w[g];
  }
  double inverse = 1.0 / most;
  return SlabWeights{w, G, allOne, inverse < 1.0 ? inverse : 1.0};
}

SlabGather::SlabGather(std::size_t G, std::size_t K)
    : G_(G), K_(K), units_(G), effects_(G * K) {}

SlabUnits SlabGather::gather(const double *alpha) {
  std::size_t n = 0;
  for (std::size_t g = 0; g < G_; g++) {
    bool in = false;
    for (std::size_t k = 0; k < K_ && !in; k++) in = alpha[k * G_ + g] != 0.0;
    if (in) units_[n++] = static_cast<int>(g + 1);
  }
  for (std::size_t k = 0; k < K_; k++)
    for (std::size_t i = 0; i < n; i++)
      effects_[k * n + i] = alpha[k * G_ + static_cast<std::size_t>(units_[i] - 1)];
  return SlabUnits{n, units_.data(), effects_.data()};
}

namespace {

// The log full conditional of slabProb at p, up to a constant, as
//   (a - 1 + n1) * log(p) + (b - 1) * log1p(-p) + sum(log1p(-p * spike))
// with spike the weights of the units outside the slab, in unit order.
double slabLogDensity(double p, const SlabUnits &slab, const SlabWeights &weights,
                      double a, double b) {
  double n1 = static_cast<double>(slab.n);
  double head = (a - 1.0 + n1) * std::log(p) + (b - 1.0) * std::log1p(-p);
  long double sum = 0.0;
  std::size_t next = 0;  // the next slab unit, 0-based
  double minusP = -p;
  for (std::size_t g = 0; g < weights.G; g++) {
    if (next < slab.n && static_cast<std::size_t>(slab.units[next] - 1) == g) {
      next++;
      continue;
    }
    sum += std::log1p(minusP * weights.w[g]);
  }
  double tail = sum > DBL_MAX ? R_PosInf
                : sum < -DBL_MAX ? R_NegInf
                                 : static_cast<double>(sum);
  return head + tail;
}

}  // namespace

double drawSlabProb(const SlabUnits &slab, const SlabWeights &weights, double a,
                    double b, double current) {
  double n1 = static_cast<double>(slab.n), G = static_cast<double>(weights.G);
  if (weights.allOne) return Rf_rbeta(a + n1, b + G - n1);
  double level = slabLogDensity(current, slab, weights, a, b) - Rf_rexp(1.0);
  double lower = 0.0, upper = weights.upper;
  for (;;) {
    double p = Rf_runif(lower, upper);
    if (p > 0 && p < upper && slabLogDensity(p, slab, weights, a, b) > level)
      return p;
    if (p < current)
      lower = p;
    else
      upper = p;
  }
}

namespace {

// R's test before a matrix product: false only if no pair of consecutive
// entries sums to a non-finite value (then the BLAS is trusted).
bool mayHaveNaNOrInf(const double *x, std::size_t n) {
  if ((n & 1) != 0 && !std::isfinite(x[0])) return true;
  for (std::size_t i = n & 1; i < n; i += 2)
    if (!std::isfinite(x[i] + x[i + 1])) return true;
  return false;
}

void copyUpperToLower(double *x, int K) {
  for (int i = 1; i < K; i++)
    for (int j = 0; j < i; j++) x[i + j * K] = x[j + i * K];
}

// crossprod(E) of the n x K matrix E into out (K x K).
void crossprod(const double *E, int n, int K, double *out) {
  if (n == 0 || K == 0) {
    for (int i = 0; i < K * K; i++) out[i] = 0.0;
    return;
  }
  if (mayHaveNaNOrInf(E, static_cast<std::size_t>(n) * K)) {
    for (int i = 0; i < K; i++)
      for (int k = 0; k < K; k++) {
        double sum = 0.0;
        for (int j = 0; j < n; j++) sum += E[j + i * n] * E[j + k * n];
        out[i + k * K] = sum;
      }
    return;
  }
  double one = 1.0, zero = 0.0;
  F77_CALL(dsyrk)("U", "T", &K, &n, &one, E, &n, &zero, out, &K FCONE FCONE);
  copyUpperToLower(out, K);
}

// chol2inv(chol(x)) in place in x (K x K); false with R's message if
// either step fails.
bool cholInverse(double *x, int K, char *message, std::size_t size) {
  for (int j = 0; j < K; j++)
    for (int i = j + 1; i < K; i++) x[i + j * K] = 0.0;
  int info = 0;
  F77_CALL(dpotrf)("Upper", &K, x, &K, &info FCONE);
  if (info > 0) {
    std::snprintf(message, size,
                  "the leading minor of order %d is not positive definite", info);
    return false;
  }
  F77_CALL(dpotri)("Upper", &K, x, &K, &info FCONE);
  if (info > 0) {
    std::snprintf(message, size,
                  "element (%d, %d) is zero, so the inverse cannot be computed",
                  info, info);
    return false;
  }
  copyUpperToLower(x, K);
  return true;
}

}  // namespace

SigmaAlphaWork::SigmaAlphaWork(std::size_t K)
    : K_(static_cast<int>(K)), a_(K * K), b_(K * K), c_(K * K) {}

bool SigmaAlphaWork::draw(const SlabUnits &slab, double df, const double *scale,
                          double *out, char *message, std::size_t size) {
  int K = K_, n = static_cast<int>(slab.n);
  double *a = a_.data(), *b = b_.data(), *c = c_.data();
  // b = Psi + crossprod(A), then symmetrised into a.
  crossprod(slab.effects, n, K, b);
  for (int i = 0; i < K * K; i++) b[i] = scale[i] + b[i];
  for (int j = 0; j < K; j++)
    for (int i = 0; i < K; i++) a[i + j * K] = (b[i + j * K] + b[j + i * K]) / 2;
  if (!cholInverse(a, K, message, size)) return false;
  // rWishart(1, nu, a): the upper Cholesky factor U of a (in b, its lower
  // triangle left as it was), the Bartlett factor B (in c), B U, and
  // W = (B U)' (B U) (in a).
  double nu = df + static_cast<double>(n);
  for (int i = 0; i < K * K; i++) b[i] = a[i];
  int info = 0;
  F77_CALL(dpotrf)("U", &K, b, &K, &info FCONE);
  if (info != 0) {
    std::snprintf(message, size, "'scal' matrix is not positive-definite");
    return false;
  }
  if (nu < static_cast<double>(K) || K <= 0) {
    std::snprintf(message, size, "inconsistent degrees of freedom and dimension");
    return false;
  }
  for (int i = 0; i < K * K; i++) c[i] = 0.0;
  for (int j = 0; j < K; j++) {
    c[j * (K + 1)] = std::sqrt(Rf_rchisq(nu - static_cast<double>(j)));
    for (int i = 0; i < j; i++) {
      c[i + j * K] = norm_rand();  // upper triangle
      c[j + i * K] = 0;
    }
  }
  double one = 1.0, zero = 0.0;
  F77_CALL(dtrmm)("R", "U", "N", "N", &K, &K, &one, b, &K, c, &K
                  FCONE FCONE FCONE FCONE);
  F77_CALL(dsyrk)("U", "T", &K, &K, &one, c, &K, &zero, a, &K FCONE FCONE);
  copyUpperToLower(a, K);
  // chol2inv(chol(W)), symmetrised.
  if (!cholInverse(a, K, message, size)) return false;
  for (int j = 0; j < K; j++)
    for (int i = 0; i < K; i++) out[i + j * K] = (a[i + j * K] + a[j + i * K]) / 2;
  return true;
}

extern "C" {

SEXP ostrabinDrawSlabProb(SEXP slab, SEXP slabWeight, SEXP prior, SEXP current) {
  return guarded([&] {
    SlabUnits units{static_cast<std::size_t>(Rf_xlength(slab)), INTEGER(slab), nullptr};
    SlabWeights weights =
        slabWeights(REAL(slabWeight), static_cast<std::size_t>(Rf_xlength(slabWeight)));
    GetRNGstate();
    double p = drawSlabProb(units, weights, REAL(prior)[0], REAL(prior)[1],
                            Rf_asReal(current));
    PutRNGstate();
    return Rf_ScalarReal(p);
  });
}

SEXP ostrabinDrawSigmaAlpha(SEXP effects, SEXP df, SEXP scale) {
  return guarded([&] {
    int n = Rf_nrows(effects), K = Rf_ncols(effects);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, K, K));
    char message[256] = "";
    bool ok;
    {
      SigmaAlphaWork work(static_cast<std::size_t>(K));
      SlabUnits slab{static_cast<std::size_t>(n), nullptr, REAL(effects)};
      GetRNGstate();
      ok = work.draw(slab, Rf_asReal(df), REAL(scale), REAL(out), message,
                     sizeof message);
      PutRNGstate();
    }
    UNPROTECT(1);
    if (!ok) Rf_error("%s", message);
    return out;
  });
}

}  // extern "C"

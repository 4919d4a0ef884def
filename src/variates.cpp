#include "variates.h"

#include <Rmath.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "normal_quantile.h"
#include "wide_kernels.h"

double normalVariate(double mean, double sd) { return Rf_rnorm(mean, sd); }

double uniformVariate() { return Rf_runif(0.0, 1.0); }

// R's inversion: two uniforms make a probability with more bits than one
// gives, u = (int)(2^27 u1) + u2, then p = u / 2^27.
double normalProbability() {
  const double big = 134217728.0;
  double u = unif_rand();
  u = static_cast<int>(big * u) + unif_rand();
  return u / big;
}

namespace {

// The numerator and denominator of AS 241's rational functions, polynomials
// in r of degree 7 by Horner's rule from the highest coefficient; the
// denominator's constant term is 1.
double numeratorAt(double r, const double (&c)[8]) {
  double n = r * c[7] + c[6];
  for (int i = 5; i >= 0; i--) n = n * r + c[i];
  return n;
}

double denominatorAt(double r, const double (&c)[7]) {
  double d = r * c[6] + c[5];
  for (int i = 4; i >= 0; i--) d = d * r + c[i];
  return d * r + 1.0;
}

}  // namespace

// Wichura's algorithm AS 241 (normal_quantile.h).
double standardNormalAt(double p) {
  if (std::isnan(p)) return p + 0.0 + 1.0;
  if (p < 0.0 || p > 1.0) return NAN;
  if (p == 0.0) return -INFINITY;
  if (p == 1.0) return INFINITY;
  double q = p - 0.5, value;
  if (std::fabs(q) <= kCentralHalfWidth) {
    double r = kCentralR - q * q;
    value = q * numeratorAt(r, kCentralNum) / denominatorAt(r, kCentralDen);
  } else {
    // 1 - p formed as 0.5 - p + 0.5
    double r = std::sqrt(-std::log(q > 0 ? 0.5 - p + 0.5 : p));
    if (r <= 5.0) {
      r = r + -1.6;
      value = numeratorAt(r, kNearNum) / denominatorAt(r, kNearDen);
    } else {
      r = r + -5.0;
      value = numeratorAt(r, kFarNum) / denominatorAt(r, kFarDen);
    }
    if (q < 0.0) value = -value;
  }
  return 0.0 + 1.0 * value;
}

// The probes: both ends of each branch, and 3000 points spread over the
// central range and over each tail on a log scale, from a fixed sequence.
bool inversionAgrees() {
  static const bool agrees = [] {
    std::vector<double> probes = {0.5, 0.075, 0.925, 0.0749999999, 0.9250000001,
                                  1.3887943864964021e-11, 1.388794386496e-11,
                                  1 - 1e-12, 1e-15, 1e-18, 1e-300, 5e-324,
                                  0.0, 1.0, 0.1, 0.9};
    std::uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 3000; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      double u = static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
      double tail = std::exp(-40.0 * u);
      probes.push_back(i % 3 == 0 ? u : (i % 3 == 1 ? tail : 0.5 - tail + 0.5));
    }
    for (double p : probes) {
      double ours = standardNormalAt(p), theirs = Rf_qnorm5(p, 0.0, 1.0, 1, 0);
      if (std::memcmp(&ours, &theirs, sizeof ours) != 0) return false;
    }
    return true;
  }();
  return agrees;
}

double gammaVariate(double a, UnitStream &s) {
  const double d = a - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      x = s.normal();
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    double u = s.uniform(), x2 = x * x;
    if (u < 1.0 - 0.0331 * (x2 * x2)) return d * v;
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

// One degree of freedom is the square of a normal; more, twice a gamma of
// shape df / 2 >= 1.
double UnitStream::chiSquare(int df) {
  if (df < 1) return NAN;
  if (df == 1) {
    double z = normal();
    return z * z;
  }
  return 2.0 * gammaVariate(0.5 * static_cast<double>(df), *this);
}

namespace {

// standardNormalAt of x[0..n), n <= 4, in place.
void normalsInPlace(int n, double *x) {
  if (n > 1 && wideKernelsOn()) {
    double *at[kWideLanes];
    for (int w = 0; w < n; w++) at[w] = x + w;
    normalsFour(at, n);
    return;
  }
  for (int w = 0; w < n; w++) x[w] = standardNormalAt(x[w]);
}

// The chi-square of gammaVariate's first proposal, the normal of probability
// p and the uniform u, or of the one normal (p) at df = 1: true, with the
// draw, if that proposal settles it.
bool firstProposal(int df, double x, double u, double *draw) {
  if (df == 1) {
    *draw = x * x;
    return true;
  }
  const double a = 0.5 * static_cast<double>(df);
  const double d = a - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  double v = 1.0 + c * x;
  if (v <= 0.0) return false;
  v = v * v * v;
  double x2 = x * x;
  if (!(u < 1.0 - 0.0331 * (x2 * x2)) &&
      !(std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))))
    return false;
  *draw = 2.0 * (d * v);
  return true;
}

}  // namespace

void chiSquareRoots(UnitStream &s, int df, int K, double *B) {
  for (int first = 0; first < K; first += kWideLanes) {
    int n = K - first < kWideLanes ? K - first : kWideLanes;
    UnitStream start = s;
    double p[kWideLanes], u[kWideLanes];
    int drawn = 0;  // the draws with degrees of freedom: the first `drawn`
    for (int i = 0; i < n && df - (first + i) >= 1; i++, drawn++) {
      p[i] = s.uniform();
      u[i] = df - (first + i) > 1 ? s.uniform() : 0.0;
    }
    normalsInPlace(drawn, p);
    int settled = 0;
    for (; settled < drawn; settled++) {
      int i = first + settled;
      double draw;
      if (!firstProposal(df - i, p[settled], u[settled], &draw)) break;
      B[i * K + i] = std::sqrt(draw);
    }
    if (settled < drawn) {
      // Back to where the unsettled draw began.
      s = start;
      for (int i = 0; i < settled; i++) {
        s.uniform();
        if (df - (first + i) > 1) s.uniform();
      }
    }
    for (int i = first + settled; i < first + n; i++) B[i * K + i] = std::sqrt(s.chiSquare(df - i));
  }
}

SEXP ostrabinStreamVariates(SEXP key, SEXP chain, SEXP sweep, SEXP block,
                            SEXP unit, SEXP kind, SEXP n, SEXP df) {
  StreamKey k{{static_cast<std::uint32_t>(REAL(key)[0]),
               static_cast<std::uint32_t>(REAL(key)[1])},
              static_cast<std::uint32_t>(Rf_asInteger(chain))};
  UnitStream s(k, static_cast<std::uint32_t>(Rf_asInteger(sweep)),
               static_cast<std::uint32_t>(Rf_asInteger(block)),
               static_cast<std::uint32_t>(Rf_asInteger(unit)));
  const char *what = CHAR(STRING_ELT(kind, 0));
  R_xlen_t count = static_cast<R_xlen_t>(Rf_asReal(n));
  int degrees = Rf_asInteger(df);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, count));
  double *x = REAL(out);
  for (R_xlen_t i = 0; i < count; i++) {
    if (std::strcmp(what, "word") == 0) {
      x[i] = s.word();
    } else if (std::strcmp(what, "uniform") == 0) {
      x[i] = s.uniform();
    } else if (std::strcmp(what, "normal") == 0) {
      x[i] = s.normal();
    } else {
      x[i] = s.chiSquare(degrees);
    }
  }
  UNPROTECT(1);
  return out;
}

NormalDrawWork newNormalDrawWork(std::size_t K) {
  return NormalDrawWork{newVector(K), newVector(K), newVector(K)};
}

void mvnDraw(int K, double *mean, double **Sigma, double **out) {
  std::size_t k = count(K);
  NormalDrawWork work = newNormalDrawWork(k);
  double *sigma = denseCopy(Sigma, k);
  GetRNGstate();
  normalDraw(K, mean, sigma, out[0], work);
  PutRNGstate();
  copyFromDense(sigma, k, Sigma);
}

WishartWork newWishartWork(std::size_t K) {
  return WishartWork{newVector(K * K), newVector(K * K), newVector(K)};
}

void bartlettDiagonal(int df, int K, double *B) {
  for (int i = 0; i < K * K; i++) B[i] = 0.0;
  for (int i = 0; i < K; i++)
    B[i * K + i] = std::sqrt(Rf_rchisq(static_cast<double>(df - i)));
}

void bartlettNormals(int K, double *B) {
  for (int j = 1; j < K; j++)
    for (int i = 0; i < j; i++) B[i * K + j] = Rf_rnorm(0.0, 1.0);
}

void bartlettProbabilities(int K, double *B) {
  for (int j = 1; j < K; j++)
    for (int i = 0; i < j; i++) B[i * K + j] = normalProbability();
}

DensityWork newDensityWork(std::size_t K) {
  return DensityWork{newInverseWork(K), newVector(K), newVector(K),
                     newVector(K), newVector(K), newVector(K)};
}

// The exported forms work on dense copies of their row-pointer arguments and
// write back what they are documented to change.
extern "C" {

void Crmnorm(int n, int K, double *mean, double **Sigma, double **out) {
  std::size_t rows = count(n), cols = count(K);
  double **Z = newMatrix(rows, cols);
  double *w = newVector(cols), *diag = newVector(cols);
  GetRNGstate();
  for (std::size_t v = 0; v < cols; v++)
    for (std::size_t r = 0; r < rows; r++) Z[r][v] = Rf_rnorm(0.0, 1.0);
  PutRNGstate();
  double *L = denseCopy(Sigma, cols);
  choleskyDense(L, K, diag);
  copyFromDense(L, cols, Sigma);
  for (std::size_t r = 0; r < rows; r++) {
    matVec(L, Z[r], K, w);
    for (int k = 0; k < K; k++) out[r][k] = mean[k] + w[k];
  }
}

void Crwish(int df, int K, double **scale, double **out) {
  std::size_t k = count(K);
  WishartWork work = newWishartWork(k);
  double *result = newVector(k * k);
  GetRNGstate();
  bartlettDiagonal(df, K, work.bartlett);
  PutRNGstate();
  GetRNGstate();
  bartlettNormals(K, work.bartlett);
  PutRNGstate();
  double *L = denseCopy(scale, k);
  choleskyDense(L, K, work.diag);
  copyFromDense(L, k, scale);
  wishartProduct(K, work.bartlett, L, work.product, result);
  copyFromDense(result, k, out);
}

void Criwish(int df, int *K, double **scale, double **out) {
  int k = *K;
  double **inverseScale = newMatrix(count(k), count(k));
  MatInv(scale, K, inverseScale);
  double **wishart = newMatrix(count(k), count(k));
  Crwish(df, k, inverseScale, wishart);
  MatInv(wishart, K, out);
}

double Cdmnorm(int *K, double *x, double *mean, double **Sigma,
               double **SigmaCopy) {
  int k = *K;
  if (k < 1) return 0.0;
  std::size_t n = count(k);
  DensityWork work = newDensityWork(n);
  double *precision = newVector(n * n);
  // Sigma is written back before SigmaCopy is read, as a caller passing the
  // same matrix twice would see from the in-place routines.
  double *sigma = denseCopy(Sigma, n);
  invertDense(sigma, k, precision, work.inverse);
  copyFromDense(sigma, n, Sigma);
  double *copy = denseCopy(SigmaCopy, n);
  double logDet = logDeterminant(k, copy, work);
  copyFromDense(copy, n, SigmaCopy);
  return densityAt(k, x, mean, precision, logDet, work);
}

}  // extern "C"

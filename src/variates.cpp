#include "variates.h"

#include <Rmath.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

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

// Wichura's algorithm AS 241 (PPND16, Applied Statistics 37, 1988): one
// rational function for |p - 1/2| <= 0.425, and two in r = sqrt(-log(min(p,
// 1 - p))), for r <= 5 and beyond, with the published coefficients.
double standardNormalAt(double p) {
  static const double centralNum[8] = {
      3.387132872796366608,   133.14166789178437745, 1971.5909503065514427,
      13731.693765509461125,  45921.953931549871457, 67265.770927008700853,
      33430.575583588128105,  2509.0809287301226727};
  static const double centralDen[7] = {
      42.313330701600911252, 687.1870074920579083,  5394.1960214247511077,
      21213.794301586595867, 39307.89580009271061,  28729.085735721942674,
      5226.495278852854561};
  static const double nearNum[8] = {
      1.42343711074968357734, 4.6303378461565452959,  5.7694972214606914055,
      3.64784832476320460504, 1.27045825245236838258, .24178072517745061177,
      .0227238449892691845833, 7.7454501427834140764e-4};
  static const double nearDen[7] = {
      2.05319162663775882187,  1.6763848301838038494,  .68976733498510000455,
      .14810397642748007459,   .0151986665636164571966, 5.475938084995344946e-4,
      1.05075007164441684324e-9};
  static const double farNum[8] = {
      6.6579046435011037772,   5.4637849111641143699,  1.7848265399172913358,
      .29656057182850489123,   .026532189526576123093, .0012426609473880784386,
      2.71155556874348757815e-5, 2.01033439929228813265e-7};
  static const double farDen[7] = {
      .59983220655588793769,   .13692988092273580531,  .0148753612908506148525,
      7.868691311456132591e-4, 1.8463183175100546818e-5, 1.4215117583164458887e-7,
      2.04426310338993978564e-15};
  if (std::isnan(p)) return p + 0.0 + 1.0;
  if (p < 0.0 || p > 1.0) return NAN;
  if (p == 0.0) return -INFINITY;
  if (p == 1.0) return INFINITY;
  double q = p - 0.5, value;
  if (std::fabs(q) <= .425) {
    double r = .180625 - q * q;
    value = q * numeratorAt(r, centralNum) / denominatorAt(r, centralDen);
  } else {
    // 1 - p formed as 0.5 - p + 0.5
    double r = std::sqrt(-std::log(q > 0 ? 0.5 - p + 0.5 : p));
    if (r <= 5.0) {
      r = r + -1.6;
      value = numeratorAt(r, nearNum) / denominatorAt(r, nearDen);
    } else {
      r = r + -5.0;
      value = numeratorAt(r, farNum) / denominatorAt(r, farDen);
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

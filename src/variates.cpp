#include "variates.h"

#include <Rmath.h>

#include <cmath>

static const double LOG_2PI = 1.8378770664093453;


// w = L * z for a lower factor L stored with zeros above the diagonal.  The
// zeros take part in the sum, which keeps the order of operations fixed.
static void lowerTimes(double *const *L, const double *z, int K, double *w) {
  for (int k = 0; k < K; k++) {
    double sum = 0.0;
    for (int v = 0; v < K; v++) sum += L[k][v] * z[v];
    w[k] = sum;
  }
}

double normalVariate(double mean, double sd) { return Rf_rnorm(mean, sd); }

double uniformVariate() { return Rf_runif(0.0, 1.0); }

NormalDrawWork newNormalDrawWork(std::size_t K) {
  return NormalDrawWork{newVector(K), newVector(K), newVector(K)};
}

void normalDrawLoaded(int K, const double *mean, double **Sigma, double *out,
                      const NormalDrawWork &work) {
  for (int i = 0; i < K; i++) work.normals[i] = Rf_rnorm(0.0, 1.0);
  cholesky(Sigma, K, work.diag);
  lowerTimes(Sigma, work.normals, K, work.product);
  // The whole vector is formed before out is written: out may alias mean.
  for (int i = 0; i < K; i++) work.product[i] = mean[i] + work.product[i];
  for (int i = 0; i < K; i++) out[i] = work.product[i];
}

void mvnDraw(int K, double *mean, double **Sigma, double **out) {
  NormalDrawWork work = newNormalDrawWork(count(K));
  GetRNGstate();
  normalDrawLoaded(K, mean, Sigma, out[0], work);
  PutRNGstate();
}

WishartWork newWishartWork(std::size_t K) {
  return WishartWork{newMatrix(K, K), newMatrix(K, K), newVector(K)};
}

// The Bartlett factor B: sqrt(chi-square(df - i)) on the diagonal, drawn
// first, then standard normals above it, column by column from the top.
static void bartlettFactor(int df, int K, double **B) {
  for (int i = 0; i < K; i++)
    for (int j = 0; j < K; j++) B[i][j] = 0.0;
  for (int i = 0; i < K; i++) B[i][i] = std::sqrt(Rf_rchisq(static_cast<double>(df - i)));
}

static void bartlettNormals(int K, double **B) {
  for (int j = 1; j < K; j++)
    for (int i = 0; i < j; i++) B[i][j] = Rf_rnorm(0.0, 1.0);
}

// out = (B L^T)^T (B L^T) with L the Cholesky factor now held in scale.
static void wishartProduct(int K, double *const *B, double *const *L,
                           double **C, double **out) {
  for (int r = 0; r < K; r++)
    for (int c = 0; c < K; c++) {
      double sum = 0.0;
      for (int v = 0; v < K; v++) sum += B[r][v] * L[c][v];
      C[r][c] = sum;
    }
  // Entries (r, c) and (c, r) add the same products in the same order, so
  // the draw is exactly symmetric.
  for (int r = 0; r < K; r++)
    for (int c = 0; c < K; c++) {
      double sum = 0.0;
      for (int v = 0; v < K; v++) sum += C[v][r] * C[v][c];
      out[r][c] = sum;
    }
}

void wishartDrawLoaded(int df, int K, double **scale, double **out,
                       const WishartWork &work) {
  bartlettFactor(df, K, work.bartlett);
  bartlettNormals(K, work.bartlett);
  cholesky(scale, K, work.diag);
  wishartProduct(K, work.bartlett, scale, work.product, out);
}

DensityWork newDensityWork(std::size_t K) {
  return DensityWork{newInverseWork(K), newVector(K), newVector(K), newVector(K),
                     newVector(K)};
}

double factorDensity(int K, double **Sigma, double **SigmaCopy,
                     double **precision, const DensityWork &work) {
  invert(Sigma, K, precision, work.inverse);
  int singular;
  MatQRdcmp(SigmaCopy, K, work.householder, work.rDiagonal, &singular);
  double logDet = 0.0;
  for (int u = 0; u < K; u++) logDet += std::log(std::fabs(work.rDiagonal[u]));
  return logDet;
}

double densityAt(int K, const double *x, const double *mean,
                 double *const *precision, double logDet,
                 const DensityWork &work) {
  for (int j = 0; j < K; j++) work.diff[j] = x[j] - mean[j];
  for (int l = 0; l < K; l++) {
    double sum = 0.0;
    for (int m = 0; m < K; m++) sum += precision[l][m] * work.diff[m];
    work.product[l] = sum;
  }
  double q = 0.0;
  for (int m = 0; m < K; m++) q += work.diff[m] * work.product[m];
  return -0.5 * (logDet + (q + K * LOG_2PI));
}

extern "C" {

void Crmnorm(int n, int K, double *mean, double **Sigma, double **out) {
  std::size_t rows = count(n), cols = count(K);
  double **Z = newMatrix(rows, cols);
  double *w = newVector(cols);
  GetRNGstate();
  for (std::size_t v = 0; v < cols; v++)
    for (std::size_t r = 0; r < rows; r++) Z[r][v] = Rf_rnorm(0.0, 1.0);
  PutRNGstate();
  MatChol(Sigma, K);
  for (std::size_t r = 0; r < rows; r++) {
    lowerTimes(Sigma, Z[r], K, w);
    for (int k = 0; k < K; k++) out[r][k] = mean[k] + w[k];
  }
}

void Crwish(int df, int K, double **scale, double **out) {
  std::size_t k = count(K);
  double **B = newMatrix(k, k);
  double **C = newMatrix(k, k);
  GetRNGstate();
  bartlettFactor(df, K, B);
  PutRNGstate();
  GetRNGstate();
  bartlettNormals(K, B);
  PutRNGstate();
  MatChol(scale, K);
  wishartProduct(K, B, scale, C, out);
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
  DensityWork work = newDensityWork(count(k));
  double **precision = newMatrix(count(k), count(k));
  double logDet = factorDensity(k, Sigma, SigmaCopy, precision, work);
  return densityAt(k, x, mean, precision, logDet, work);
}

}  // extern "C"

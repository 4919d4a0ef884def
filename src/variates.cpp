#include "variates.h"

#include <Rmath.h>

double normalVariate(double mean, double sd) { return Rf_rnorm(mean, sd); }

double uniformVariate() { return Rf_runif(0.0, 1.0); }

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

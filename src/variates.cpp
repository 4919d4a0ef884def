#include "variates.h"

#include <Rmath.h>

#include <cmath>

#include "linalg.h"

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

void mvnDraw(int K, double *mean, double **Sigma, double **out) {
  std::size_t k = count(K);
  double *z = reinterpret_cast<double *>(R_alloc(k, sizeof(double)));
  double *w = reinterpret_cast<double *>(R_alloc(k, sizeof(double)));
  GetRNGstate();
  for (int i = 0; i < K; i++) z[i] = Rf_rnorm(0.0, 1.0);
  PutRNGstate();
  MatChol(Sigma, K);
  lowerTimes(Sigma, z, K, w);
  for (int i = 0; i < K; i++) w[i] = mean[i] + w[i];
  for (int i = 0; i < K; i++) out[0][i] = w[i];
}

double uniformDraw() {
  GetRNGstate();
  double u = Rf_runif(0.0, 1.0);
  PutRNGstate();
  return u;
}

double normalDraw(double mean, double sd) {
  GetRNGstate();
  double x = Rf_rnorm(mean, sd);
  PutRNGstate();
  return x;
}

extern "C" {

void Crmnorm(int n, int K, double *mean, double **Sigma, double **out) {
  std::size_t rows = count(n), cols = count(K);
  double **Z = newMatrix(rows, cols);
  double *w = reinterpret_cast<double *>(R_alloc(cols, sizeof(double)));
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
  for (int i = 0; i < K; i++)
    for (int j = 0; j < K; j++) B[i][j] = 0.0;
  GetRNGstate();
  for (int i = 0; i < K; i++) B[i][i] = std::sqrt(Rf_rchisq(static_cast<double>(df - i)));
  PutRNGstate();
  GetRNGstate();
  for (int j = 1; j < K; j++)
    for (int i = 0; i < j; i++) B[i][j] = Rf_rnorm(0.0, 1.0);
  PutRNGstate();
  MatChol(scale, K);
  for (int r = 0; r < K; r++)  // C = B * L^T
    for (int c = 0; c < K; c++) {
      double sum = 0.0;
      for (int v = 0; v < K; v++) sum += B[r][v] * scale[c][v];
      C[r][c] = sum;
    }
  for (int r = 0; r < K; r++)  // W = C^T * C, exactly symmetric
    for (int c = 0; c < K; c++) {
      double sum = 0.0;
      for (int v = 0; v < K; v++) sum += C[v][r] * C[v][c];
      out[r][c] = sum;
    }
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
  double *diff = reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
  double *h = reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
  double *c = reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
  double *d = reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
  double **precision = newMatrix(n, n);
  int singular;
  for (int j = 0; j < k; j++) diff[j] = x[j] - mean[j];
  MatInv(Sigma, K, precision);
  for (int l = 0; l < k; l++) {
    double sum = 0.0;
    for (int m = 0; m < k; m++) sum += precision[l][m] * diff[m];
    h[l] = sum;
  }
  double q = 0.0;
  for (int m = 0; m < k; m++) q += diff[m] * h[m];
  MatQRdcmp(SigmaCopy, k, c, d, &singular);
  double logDet = 0.0;
  for (int u = 0; u < k; u++) logDet += std::log(std::fabs(d[u]));
  return -0.5 * (logDet + (q + k * LOG_2PI));
}

}  // extern "C"

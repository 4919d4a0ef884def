/*
 * Factors, inverts and solves with square matrices given as row pointers, and does plain matrix
 * arithmetic into a caller's output. The factorisations and the inverse run a kernel on a dense
 * copy, then write the factors back over their argument, so the input is lost. Solving works on
 * the row pointers directly and needs the factors and pivots that LUdcmp leaves.
 */
#include "linalg.h"

void luSolve(double *const *A, int N, const int *pivots, double *b) {
  int first = -1;  // first nonzero entry of the permuted right-hand side
  for (int i = 0; i < N; i++) {
    // Each row exchange reaches b as the pass does: with pivots {1, 1} and b = {3, 5}, step 0
    // takes 5 and moves 3 to b[1], where step 1 finds it. Since pivots[i] >= i, entries already
    // solved stay put.
    int p = pivots[i];
    double s = b[p];
    b[p] = b[i];
    if (first >= 0) {
      for (int m = first; m < i; m++) s -= A[i][m] * b[m];
    } else if (s != 0.0) {
      first = i;
    }
    b[i] = s;
  }
  for (int i = N - 1; i >= 0; i--) {
    double s = b[i];
    for (int m = i + 1; m < N; m++) s -= A[i][m] * b[m];
    b[i] = s / A[i][i];
  }
}

double *denseCopy(double *const *A, std::size_t n) {
  double *a = newVector(n * n);
  for (std::size_t i = 0; i < n; i++)
    for (std::size_t j = 0; j < n; j++) a[i * n + j] = A[i][j];
  return a;
}

void copyFromDense(const double *a, std::size_t n, double **A) {
  for (std::size_t i = 0; i < n; i++)
    for (std::size_t j = 0; j < n; j++) A[i][j] = a[i * n + j];
}

InverseWork newInverseWork(std::size_t n) {
  return InverseWork{newIntVector(n), newVector(n), newIntVector(n)};
}

// The exported forms work on a dense copy of their row-pointer argument and
// write the result back, so they share every operation with the samplers.
extern "C" {

void LUdcmp(double **A, int *n, int *pivots) {
  std::size_t N = count(*n);
  double *scale = newVector(N);
  double *a = denseCopy(A, N);
  luFactor(a, *n, pivots, scale);
  copyFromDense(a, N, A);
}

void LUbksb(double **A, int *n, int *pivots, double *b) {
  luSolve(A, *n, pivots, b);
}

void MatInv(double **A, int *n, double **B) {
  std::size_t N = count(*n);
  InverseWork work = newInverseWork(N);
  double *a = denseCopy(A, N);
  double *inv = newVector(N * N);
  invertDense(a, *n, inv, work);
  // The factors go out before the inverse, so passing one matrix as both A and B leaves the
  // inverse in it.
  copyFromDense(a, N, A);
  copyFromDense(inv, N, B);
}

void MatChol(double **A, int n) {
  std::size_t N = count(n);
  double *diag = newVector(N);
  double *a = denseCopy(A, N);
  // The result depends on the diagonal and upper triangle of the input alone; the factor replaces
  // the lower triangle, with zeros above it.
  choleskyDense(a, n, diag);
  copyFromDense(a, N, A);
}

void MatQRdcmp(double **A, int n, double *c, double *d, int *singular) {
  *singular = 0;
  if (n < 1) return;
  std::size_t N = count(n);
  double *a = denseCopy(A, N), *dots = newVector(N);
  *singular = qrDense(a, n, c, d, dots);
  copyFromDense(a, N, A);
}

void SubMat(double **M, int r, int *idx, int m, double **out) {
  // idx counts columns from 0 and may repeat them.
  for (int i = 0; i < r; i++)
    for (int j = 0; j < m; j++) out[i][j] = M[i][idx[j]];
}

void MatSum(double **A, double **B, int r, int c, double **out) {
  for (int i = 0; i < r; i++)
    for (int j = 0; j < c; j++) out[i][j] = A[i][j] + B[i][j];
}

void MatRes(double **A, double **B, int r, int c, double **out) {
  for (int i = 0; i < r; i++)
    for (int j = 0; j < c; j++) out[i][j] = A[i][j] - B[i][j];
}

void MatTrans(double **M, int r, int c, double **out) {
  for (int j = 0; j < c; j++)
    for (int i = 0; i < r; i++) out[j][i] = M[i][j];
}

void MatMult(double **A, double **B, int r, int n, int c, double **out) {
  for (int i = 0; i < r; i++)
    for (int j = 0; j < c; j++) {
      // out must not overlap A or B, whose entries later sums still read.
      double sum = 0.0;
      for (int k = 0; k < n; k++) sum += A[i][k] * B[k][j];
      out[i][j] = sum;
    }
}

}  // extern "C"

#include "linalg.h"

#include <cmath>

static const double TINY_PIVOT = 1e-20;

// Largest |A[i][j]| of each row, inverted.  Only a strictly greater magnitude
// replaces the running maximum, so NaN entries are passed over; a zero row
// gets an infinite scale.
static void rowScales(double **A, int n, double *scale) {
  for (int i = 0; i < n; i++) {
    double big = 0.0;
    for (int j = 0; j < n; j++) {
      double a = std::fabs(A[i][j]);
      if (a > big) big = a;
    }
    scale[i] = 1.0 / big;
  }
}

static void swapRows(double **A, int n, int p, int j) {
  for (int k = 0; k < n; k++) {
    double t = A[p][k];
    A[p][k] = A[j][k];
    A[j][k] = t;
  }
}

void luDecompose(double **A, int N, int *pivots, double *scale) {
  if (N < 1) return;
  rowScales(A, N, scale);
  for (int j = 0; j < N; j++) {
    for (int i = 1; i < j; i++) {
      double sum = A[i][j];
      for (int m = 0; m < i; m++) sum -= A[i][m] * A[m][j];
      A[i][j] = sum;
    }
    // When no candidate compares (all scaled magnitudes NaN) row j stays put.
    double big = 0.0;
    int p = j;
    for (int i = j; i < N; i++) {
      double sum = A[i][j];
      for (int m = 0; m < j; m++) sum -= A[i][m] * A[m][j];
      A[i][j] = sum;
      double d = scale[i] * std::fabs(sum);
      if (d >= big) {
        big = d;
        p = i;
      }
    }
    if (p != j) {
      swapRows(A, N, p, j);
      scale[p] = scale[j];
    }
    pivots[j] = p;
    if (A[j][j] == 0.0) A[j][j] = TINY_PIVOT;
    if (j < N - 1) {
      double r = 1.0 / A[j][j];
      for (int i = j + 1; i < N; i++) A[i][j] *= r;
    }
  }
}

void luSolve(double *const *A, int N, const int *pivots, double *b) {
  int first = -1;  // first nonzero entry of the permuted right-hand side
  for (int i = 0; i < N; i++) {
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

void cholesky(double **A, int n, double *diag) {
  if (n < 1) return;
  for (int i = 0; i < n; i++) {
    for (int j = i; j < n; j++) {
      double s = A[i][j];
      for (int k = i - 1; k >= 0; k--) s -= A[i][k] * A[j][k];
      if (j == i)
        diag[i] = std::sqrt(s);
      else
        A[j][i] = s / diag[i];
    }
  }
  for (int i = 0; i < n; i++) {
    A[i][i] = diag[i];
    for (int j = i + 1; j < n; j++) A[i][j] = 0.0;
  }
}

// Column j of the inverse is the solution for the j-th unit vector.
static void solveColumns(double *const *A, int N, const int *pivots,
                         double *column, double **B) {
  for (int j = 0; j < N; j++) {
    for (int i = 0; i < N; i++) column[i] = 0.0;
    column[j] = 1.0;
    luSolve(A, N, pivots, column);
    for (int i = 0; i < N; i++) B[i][j] = column[i];
  }
}

InverseWork newInverseWork(std::size_t n) {
  InverseWork work;
  work.pivots = newIntVector(n);
  work.scale = newVector(n);
  work.column = newVector(n);
  return work;
}

void invert(double **A, int n, double **B, const InverseWork &work) {
  luDecompose(A, n, work.pivots, work.scale);
  solveColumns(A, n, work.pivots, work.column, B);
}

extern "C" {

void LUdcmp(double **A, int *n, int *pivots) {
  int N = *n;
  double *scale = newVector(count(N));
  luDecompose(A, N, pivots, scale);
}

void LUbksb(double **A, int *n, int *pivots, double *b) {
  luSolve(A, *n, pivots, b);
}

void MatInv(double **A, int *n, double **B) {
  int N = *n;
  double *column = newVector(count(N));
  int *pivots = newIntVector(count(N));
  LUdcmp(A, n, pivots);
  solveColumns(A, N, pivots, column, B);
}

void MatChol(double **A, int n) {
  double *diag = newVector(count(n));
  cholesky(A, n, diag);
}

// One Householder step on column i: reflects rows i..n-1 of columns i..n-1.
// Returns false (touching nothing) when the column is zero from row i down.
static bool householderStep(double **A, int n, int i, double *c, double *d) {
  double scale = 0.0;
  for (int k = i; k < n; k++) {
    double a = std::fabs(A[k][i]);
    if (!(scale > a)) scale = a;
  }
  if (scale == 0.0) {
    c[i] = 0.0;
    d[i] = 0.0;
    return false;
  }
  for (int k = i; k < n; k++) A[k][i] /= scale;
  double sum = 0.0;
  for (int k = i; k < n; k++) sum += A[k][i] * A[k][i];
  double norm = std::fabs(std::sqrt(sum));
  double sigma = A[i][i] >= 0.0 ? norm : -norm;
  A[i][i] += sigma;
  c[i] = sigma * A[i][i];
  d[i] = -scale * sigma;
  for (int j = i + 1; j < n; j++) {
    double s = 0.0;
    for (int k = i; k < n; k++) s += A[k][i] * A[k][j];
    double tau = s / c[i];
    for (int k = i; k < n; k++) A[k][j] -= A[k][i] * tau;
  }
  return true;
}

void MatQRdcmp(double **A, int n, double *c, double *d, int *singular) {
  *singular = 0;
  if (n < 1) return;
  for (int i = 0; i < n - 1; i++)
    if (!householderStep(A, n, i, c, d)) *singular = 1;
  d[n - 1] = A[n - 1][n - 1];
  if (d[n - 1] == 0.0) *singular = 1;
  for (int i = 0; i < n; i++) A[i][i] = d[i];
}

void SubMat(double **M, int r, int *idx, int m, double **out) {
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
      double sum = 0.0;
      for (int k = 0; k < n; k++) sum += A[i][k] * B[k][j];
      out[i][j] = sum;
    }
}

}  // extern "C"

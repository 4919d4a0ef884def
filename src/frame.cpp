// The exported storage helpers and the allocation helpers of the library.

#include "frame.h"

extern "C" {

// The extern declaration in frame.h gives this const external linkage; a namespace-scope const
// would otherwise be local to this file.
const double pi = 3.141592653589793;

int *arrayInt1(int n) {
  return newIntVector(count(n));
}

double *array1(int n) { return newVector(count(n)); }

double **array2(int r, int c) { return newMatrix(count(r), count(c)); }

double **array2srce(double *src, int r, int c) {
  return unpackMatrix(src, count(r), count(c));
}

double prodArray1(double *a, double *b, int n) {
  double sum = 0.0;
  // Terms are added strictly in index order, since regrouping them could change the rounded
  // result.
  for (int i = 0; i < n; i++) sum += b[i] * a[i];
  return sum;
}

void array2toArray1(double **M, double *v, int row, int n) {
  for (int i = 0; i < n; i++) v[i] = M[row][i];
}

void array2toVec(double **M, double *v, int r, int c) {
  std::size_t cols = count(c);
  // The index is computed in size_t, so i * cols cannot overflow an int.
  for (std::size_t i = 0; i < count(r); i++)
    for (std::size_t j = 0; j < cols; j++) v[i * cols + j] = M[i][j];
}

}  // extern "C"

double **newMatrix(std::size_t rows, std::size_t cols) {
  double *block = newVector(rows * cols);
  double **M = reinterpret_cast<double **>(R_alloc(rows, sizeof(double *)));
  // Rows share one block: with cols = 3, M[2] is block + 6, and M[0] addresses the whole matrix
  // contiguously.
  for (std::size_t i = 0; i < rows; i++) M[i] = block + i * cols;
  return M;
}

double **unpackMatrix(const double *src, std::size_t rows, std::size_t cols) {
  double **M = newMatrix(rows, cols);
  // Columns form the outer loop so src is read sequentially; with rows = 2, M[1][2] takes src[5].
  for (std::size_t j = 0; j < cols; j++)
    for (std::size_t i = 0; i < rows; i++) M[i][j] = src[j * rows + i];
  return M;
}

double *newVector(std::size_t n) {
  return reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
}

int *newIntVector(std::size_t n) {
  return reinterpret_cast<int *>(R_alloc(n, sizeof(int)));
}

SEXP namedList(int n, const char *const *names, const SEXP *values) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP tags = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) {
    SET_VECTOR_ELT(out, i, values[i]);
    // Rf_mkChar allocates and may trigger a collection, so both out and tags must still be
    // protected here.
    SET_STRING_ELT(tags, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, tags);
  // The list returns unprotected, so the caller must protect it before allocating again.
  UNPROTECT(2);
  return out;
}

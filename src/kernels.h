// The dense matrix kernels of the library, shared by the exported
// row-pointer functions (linalg.h) and the samplers.
#ifndef OSTRABIN_KERNELS_H
#define OSTRABIN_KERNELS_H

#include "frame.h"

// The kernels.  They work on dense row-major n x n matrices (element (i, j)
// at a[i * n + j]) and take all scratch from the caller.  The order is a
// template parameter: FixedOrder<N> for the small orders the samplers
// specialise on, so that every loop bound is a compile-time constant and the
// compiler can unroll and keep rows in registers, or a plain int.  Both run
// the same operations in the same order, so their results agree bit for bit.

#include <cmath>

/** A matrix order known at compile time. */
template <int N>
struct FixedOrder {
  constexpr operator int() const { return N; }
};

/** Calls body(FixedOrder<K>{}) for K in 1..8, body(K) otherwise. */
template <class Body>
void withOrder(int K, Body body) {
  switch (K) {
    case 1: body(FixedOrder<1>{}); break;
    case 2: body(FixedOrder<2>{}); break;
    case 3: body(FixedOrder<3>{}); break;
    case 4: body(FixedOrder<4>{}); break;
    case 5: body(FixedOrder<5>{}); break;
    case 6: body(FixedOrder<6>{}); break;
    case 7: body(FixedOrder<7>{}); break;
    case 8: body(FixedOrder<8>{}); break;
    default: body(K);
  }
}

/**
 * out[i] = the sum over k < n of term(i, k), for every i < n, each sum from 0
 * in increasing k.  The sums are independent, so four of them advance
 * together in registers.
 */
template <class Order, class Term>
void sumTerms(Order n, Term term, double *out) {
  const int blocked = n - n % 4;
  for (int i = 0; i < blocked; i += 4) {
    double t[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < n; k++)
      for (int w = 0; w < 4; w++) t[w] += term(i + w, k);
    for (int w = 0; w < 4; w++) out[i + w] = t[w];
  }
  for (int i = blocked; i < n; i++) {
    double sum = 0.0;
    for (int k = 0; k < n; k++) sum += term(i, k);
    out[i] = sum;
  }
}

/**
 * out = M * v for a dense n x n matrix, each entry summed from 0 in
 * increasing index (zeros of a triangular M take part, which keeps the order
 * fixed); out must not overlap v.
 */
template <class Order>
void matVec(const double *M, const double *v, Order n, double *out) {
  sumTerms(n, [M, v, n](int i, int k) { return M[i * n + k] * v[k]; }, out);
}

/** LUdcmp on a dense matrix; scale holds n doubles of scratch. */
template <class Order>
void luFactor(double *a, Order n, int *pivots, double *scale) {
  const double tinyPivot = 1e-20;
  if (n < 1) return;
  // Largest |a_ij| of each row, inverted.  Only a strictly greater magnitude
  // replaces the running maximum, so NaN entries are passed over; a zero row
  // gets an infinite scale.
  for (int i = 0; i < n; i++) {
    double big = 0.0;
    for (int j = 0; j < n; j++) {
      double v = std::fabs(a[i * n + j]);
      if (v > big) big = v;
    }
    scale[i] = 1.0 / big;
  }
  // Right-looking: once column j is pivoted and scaled, every entry below
  // and to the right of (j, j) loses its product a_ij * a_jc.  Each entry so
  // loses its products in increasing j, exactly as in Crout's column-by-column
  // order, and the rows exchanged later carry their updates with them; the
  // updates of a row run over contiguous entries.
  for (int j = 0; j < n; j++) {
    // When no candidate compares (all scaled magnitudes NaN) row j stays put.
    double big = 0.0;
    int p = j;
    for (int i = j; i < n; i++) {
      double d = scale[i] * std::fabs(a[i * n + j]);
      if (d >= big) {
        big = d;
        p = i;
      }
    }
    if (p != j) {
      for (int k = 0; k < n; k++) {
        double t = a[p * n + k];
        a[p * n + k] = a[j * n + k];
        a[j * n + k] = t;
      }
      scale[p] = scale[j];
    }
    pivots[j] = p;
    if (a[j * n + j] == 0.0) a[j * n + j] = tinyPivot;
    if (j < n - 1) {
      double r = 1.0 / a[j * n + j];
      for (int i = j + 1; i < n; i++) a[i * n + j] *= r;
    }
    const double *pivotRow = a + j * n;
    for (int i = j + 1; i < n; i++) {
      double *row = a + i * n;
      double l = row[j];
      for (int c = j + 1; c < n; c++) row[c] -= l * pivotRow[c];
    }
  }
}

// Columns [c, c + W) of row: each entry loses coef[m] * rows[m * n + c] for
// m in [from, to), in increasing m, its running value held in a register.
template <int W, class Order>
void subtractRows(double *row, const double *coef, const double *rows, Order n,
                  int c, int from, int to) {
  double s[W];
  for (int w = 0; w < W; w++) s[w] = row[c + w];
  for (int m = from; m < to; m++) {
    const double *other = rows + m * n + c;
    for (int w = 0; w < W; w++) s[w] -= coef[m] * other[w];
  }
  for (int w = 0; w < W; w++) row[c + w] = s[w];
}

/**
 * The inverse from the factors and pivots of luFactor: column j is LUbksb of
 * the j-th unit vector, every column in one pass over the factors so that the
 * columns' independent chains of operations overlap.  unitRows holds n ints
 * and rowCopy n doubles of scratch; inv must not overlap lu.
 *
 * Each entry gets exactly LUbksb's operations: the forward pass starts every
 * column at its 1, and the back pass runs over all of the column.
 */
template <class Order>
void invertFactored(const double *lu, Order n, const int *pivots,
                    int *unitRows, double *rowCopy, double *inv) {
  // The row exchanges bring the 1 of e_j to row unitRows[j]; LUbksb's forward
  // pass skips the zeros above it.  These are distinct rows, so the columns
  // are solved in that order: column c of the work starts with its 1 in row
  // c, and the entries a row takes from row m are the prefix 0..m.
  for (int j = 0; j < n; j++) {
    int pos = j;
    unitRows[j] = n - 1;
    for (int i = 0; i < n; i++) {
      if (pivots[i] == pos) {
        unitRows[j] = i;
        break;
      }
      if (pos == i) pos = pivots[i];
    }
  }
  for (int i = 0; i < n; i++) {
    double *row = inv + i * n;
    const double *l = lu + i * n;
    for (int c = 0; c < n; c++) row[c] = 0.0;
    for (int m = 0; m < i; m++) {
      const double *above = inv + m * n;
      for (int c = 0; c <= m; c++) row[c] -= l[m] * above[c];
    }
    row[i] = 1.0;
  }
  for (int i = n - 1; i >= 0; i--) {
    double *row = inv + i * n;
    const double *u = lu + i * n;
    int c = 0;
    for (; c + 4 <= n; c += 4) subtractRows<4>(row, u, inv, n, c, i + 1, n);
    for (; c < n; c++) subtractRows<1>(row, u, inv, n, c, i + 1, n);
    double d = u[i];
    for (int j = 0; j < n; j++) row[j] /= d;
  }
  // Back to the columns' own order.
  for (int i = 0; i < n; i++) {
    double *row = inv + i * n;
    for (int c = 0; c < n; c++) rowCopy[c] = row[c];
    for (int j = 0; j < n; j++) row[j] = rowCopy[unitRows[j]];
  }
}

/** Scratch for invertDense(): n pivots, n row scales (later a row buffer)
 *  and the n rows of the unit vectors' 1s. */
struct InverseWork {
  int *pivots;
  double *scale;
  int *unitRows;
};

/** Scratch from R_alloc for inverting matrices of order up to n. */
InverseWork newInverseWork(std::size_t n);

/** MatInv on dense matrices: inv = a^-1, a left holding its LU factors. */
template <class Order>
void invertDense(double *a, Order n, double *inv, const InverseWork &work) {
  luFactor(a, n, work.pivots, work.scale);
  invertFactored(a, n, work.pivots, work.unitRows, work.scale, inv);
}

/** MatChol on a dense matrix; diag holds n doubles of scratch. */
template <class Order>
void choleskyDense(double *a, Order n, double *diag) {
  if (n < 1) return;
  for (int i = 0; i < n; i++) {
    const double *rowI = a + i * n;
    double s = rowI[i];
    for (int k = i - 1; k >= 0; k--) s -= rowI[k] * rowI[k];
    diag[i] = std::sqrt(s);
    // Column i below the diagonal, four entries at a time: their sums are
    // independent, and each still runs down k on its own.
    int j = i + 1;
    for (; j + 4 <= n; j += 4) {
      double t[4];
      for (int w = 0; w < 4; w++) t[w] = rowI[j + w];
      for (int k = i - 1; k >= 0; k--)
        for (int w = 0; w < 4; w++) t[w] -= rowI[k] * a[(j + w) * n + k];
      for (int w = 0; w < 4; w++) a[(j + w) * n + i] = t[w] / diag[i];
    }
    for (; j < n; j++) {
      double t = rowI[j];
      for (int k = i - 1; k >= 0; k--) t -= rowI[k] * a[j * n + k];
      a[j * n + i] = t / diag[i];
    }
  }
  for (int i = 0; i < n; i++) {
    a[i * n + i] = diag[i];
    for (int j = i + 1; j < n; j++) a[i * n + j] = 0.0;
  }
}

// One Householder step on column i: reflects rows i..n-1 of columns i..n-1.
// Returns false (touching nothing) when the column is zero from row i down.
// Each later column's dot product with column i, and then its update, runs
// down the rows in increasing k: the dot products four columns at a time in
// registers, the updates with k outermost so that the columns advance
// together along contiguous rows.  dots holds n doubles of scratch.
template <class Order>
bool householderStep(double *a, Order n, int i, double *c, double *d,
                     double *dots) {
  double scale = 0.0;
  for (int k = i; k < n; k++) {
    double v = std::fabs(a[k * n + i]);
    if (!(scale > v)) scale = v;
  }
  if (scale == 0.0) {
    c[i] = 0.0;
    d[i] = 0.0;
    return false;
  }
  for (int k = i; k < n; k++) a[k * n + i] /= scale;
  double sum = 0.0;
  for (int k = i; k < n; k++) sum += a[k * n + i] * a[k * n + i];
  double norm = std::fabs(std::sqrt(sum));
  double sigma = a[i * n + i] >= 0.0 ? norm : -norm;
  a[i * n + i] += sigma;
  c[i] = sigma * a[i * n + i];
  d[i] = -scale * sigma;
  int j = i + 1;
  for (; j + 4 <= n; j += 4) {
    double t[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = i; k < n; k++)
      for (int w = 0; w < 4; w++) t[w] += a[k * n + i] * a[k * n + j + w];
    for (int w = 0; w < 4; w++) dots[j + w] = t[w] / c[i];
  }
  for (; j < n; j++) {
    double t = 0.0;
    for (int k = i; k < n; k++) t += a[k * n + i] * a[k * n + j];
    dots[j] = t / c[i];
  }
  for (int k = i; k < n; k++) {
    double v = a[k * n + i];
    for (int j = i + 1; j < n; j++) a[k * n + j] -= v * dots[j];
  }
  return true;
}

/** MatQRdcmp on a dense matrix; returns the singular flag. */
template <class Order>
int qrDense(double *a, Order n, double *c, double *d, double *dots) {
  int singular = 0;
  if (n < 1) return singular;
  for (int i = 0; i < n - 1; i++)
    if (!householderStep(a, n, i, c, d, dots)) singular = 1;
  d[n - 1] = a[(n - 1) * n + (n - 1)];
  if (d[n - 1] == 0.0) singular = 1;
  for (int i = 0; i < n; i++) a[i * n + i] = d[i];
  return singular;
}

#endif

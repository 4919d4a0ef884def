// Dense linear algebra: the exported functions on row-pointer matrices (see
// frame.h).  They copy their arguments into dense blocks and run the kernels
// of kernels.h, which the samplers use directly.
//
// Nothing is validated.  Numerical trouble travels as IEEE values: an exactly
// zero LU pivot becomes 1e-20, a non-positive Cholesky pivot gives NaN, and a
// zero Householder column raises the singular flag of MatQRdcmp.
#ifndef OSTRABIN_LINALG_H
#define OSTRABIN_LINALG_H

#include "frame.h"

extern "C" {

/**
 * Crout LU decomposition with implicit (row-scaled) partial pivoting, in place.
 * @param A      n x n matrix; on return the factors of P*A (unit L below the
 *               diagonal, U on and above it)
 * @param n      order, read only
 * @param pivots n ints, out: row pivots[j] was exchanged with row j at step j
 */
void LUdcmp(double **A, int *n, int *pivots);

/**
 * Solves A*x = b with the factors and pivots left by LUdcmp.
 * @param b n doubles: the right-hand side on entry, the solution on return
 */
void LUbksb(double **A, int *n, int *pivots, double *b);

/**
 * Writes the inverse of A into B.  A is destroyed (it holds its LU factors);
 * B must share no storage with A.
 */
void MatInv(double **A, int *n, double **B);

/**
 * Replaces A by its lower Cholesky factor L (A = L*L^T).  Only the diagonal
 * and upper triangle are read; on return the strict upper triangle is 0.
 */
void MatChol(double **A, int n);

/**
 * Householder QR decomposition in place.
 * @param c        n doubles, out: normalising factors of the reflections
 *                 (entry n-1 is never written)
 * @param d        n doubles, out: the diagonal of R
 * @param singular out: 1 if a zero column or a zero last pivot was met
 */
void MatQRdcmp(double **A, int n, double *c, double *d, int *singular);

/** out[i][j] = M[i][idx[j]]: the listed columns of M (r x m result). */
void SubMat(double **M, int r, int *idx, int m, double **out);

/** out = A + B, element-wise; out may be A or B. */
void MatSum(double **A, double **B, int r, int c, double **out);

/** out = A - B, element-wise; out may be A or B. */
void MatRes(double **A, double **B, int r, int c, double **out);

/** out (c x r) = transpose of M (r x c); out must not alias M. */
void MatTrans(double **M, int r, int c, double **out);

/** out (r x c) = A (r x n) * B (n x c); out must not alias A or B. */
void MatMult(double **A, double **B, int r, int n, int c, double **out);

}  // extern "C"

#include "kernels.h"

// Helpers of the exported forms, which work on dense copies.

/** LUbksb. */
void luSolve(double *const *A, int n, const int *pivots, double *b);

/** An R_alloc dense copy of the n x n row-pointer matrix A. */
double *denseCopy(double *const *A, std::size_t n);

/** Writes the dense n x n matrix a back into the row-pointer matrix A. */
void copyFromDense(const double *a, std::size_t n, double **A);

#endif

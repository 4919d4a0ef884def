// Library frame: row-pointer matrices and the storage helpers.
//
// The exported interface takes row-pointer matrices: one block of r*c doubles
// holding the rows one after another, plus r pointers, pointer i addressing
// row i.  Inside, the kernels (kernels.h) work on dense row-major blocks, and
// the samplers read R's column-major vectors in place.  Scratch comes from
// R_alloc and is reclaimed by R when the current .C or .Call returns;
// nothing here is ever freed.
#ifndef OSTRABIN_FRAME_H
#define OSTRABIN_FRAME_H

// Results must be reproducible bit for bit whatever flags R was configured
// with, so the compiler may never contract a*b+c into a fused multiply-add.
// g++ ignores the STDC pragma and clang ignores the GCC one: use both.
//
// The matrix kernels run the same operation on the independent entries of a
// row; g++ vectorises such loops fully only at -O3 (clang does at -O2).
// Vectorising them never regroups a sum, so the results stay the same.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("O3", "fp-contract=off")
#endif

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <cstddef>

extern "C" {

/** The constant pi, exported for compiled code; nothing here reads it. */
extern const double pi;

/** The .C registration table (init.cpp): the seven samplers and a zero terminator. */
extern const R_CMethodDef cMethods[];

void R_init_Ostrabin(DllInfo *dll);

/** @return n uninitialised ints from R_alloc (null when n is 0). */
int *arrayInt1(int n);

/** @return n uninitialised doubles from R_alloc (null when n is 0). */
double *array1(int n);

/** @return an uninitialised r x c row-pointer matrix. */
double **array2(int r, int c);

/**
 * @param src r*c doubles in column-major order (an R matrix)
 * @return a new r x c row-pointer matrix with M[i][j] = src[j*r + i]
 */
double **array2srce(double *src, int r, int c);

/** @return sum over i < n of b[i]*a[i], from 0 in increasing i. */
double prodArray1(double *a, double *b, int n);

/** Copies the first n entries of row `row` of M into v. */
void array2toArray1(double **M, double *v, int row, int n);

/** Flattens M row by row: v[i*c + j] = M[i][j] (row-major, not R's order). */
void array2toVec(double **M, double *v, int r, int c);

}  // extern "C"

// Internal helpers shared by the library's own sources.  Sizes are size_t so
// that no product of R-sized dimensions can overflow an int.

/** An uninitialised rows x cols row-pointer matrix from R_alloc. */
double **newMatrix(std::size_t rows, std::size_t cols);

/** Unpacks an R column-major rows x cols matrix into a new row-pointer one. */
double **unpackMatrix(const double *src, std::size_t rows, std::size_t cols);

/** n uninitialised doubles from R_alloc. */
double *newVector(std::size_t n);

/** n uninitialised ints from R_alloc. */
int *newIntVector(std::size_t n);

/** list(names[0] = values[0], ...) of n values, which the caller keeps
 *  protected until this returns. */
SEXP namedList(int n, const char *const *names, const SEXP *values);

/** A non-negative int as a size_t; negative counts become 0. */
inline std::size_t count(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

#endif

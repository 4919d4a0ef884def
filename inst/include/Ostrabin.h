/*
 * Ostrabin.h: the compiled interface of the Ostrabin package, for other
 * packages.  Add `LinkingTo: Ostrabin` (and `Imports: Ostrabin`, so that the
 * package is loaded before your code runs) to your DESCRIPTION and include
 * this header.  Each function below looks up its implementation once with
 * R_GetCCallable and caches the pointer.
 *
 * Matrices are row-pointer matrices: an r x c matrix is an array of r pointers
 * (double **), pointer i addressing row i; rows lie one after another in one
 * block of r*c doubles, so element (i, j) is M[i][j], 0-based, and a run of
 * consecutive rows is itself such a matrix.  array2() and array2srce() build
 * them.  Every allocation is made with R_alloc: it lives until the current
 * .C / .Call returns (or until vmaxset), and is never freed by the library.
 *
 * Contracts that stay the caller's: nothing is validated.  Dimensions must be
 * consistent; factorising routines destroy their matrix arguments (MatInv and
 * Criwish leave LU factors, MatChol, Crmnorm and Crwish leave the lower
 * Cholesky factor, MatQRdcmp leaves R and the Householder vectors, Cdmnorm
 * destroys both of its matrices); outputs of MatInv, SubMat, MatTrans and
 * MatMult must not share storage with their inputs.  The random draws open
 * and close their own GetRNGstate/PutRNGstate brackets: call them while no
 * bracket of yours is open.  Only from R's main thread.
 */
#ifndef OSTRABIN_API_H
#define OSTRABIN_API_H

#include <R_ext/Rdynload.h>

#ifdef __cplusplus
extern "C" {
#endif

/* R_GetCCallable returns a generic pointer; the detour through void (*)(void)
   is the portable way to cast it to the real type. */
#define OSTRABIN_LOOKUP(name) ((void (*)(void))R_GetCCallable("Ostrabin", name))

/* Storage helpers: counts by value; allocation with R_alloc. */
static inline int *arrayInt1(int n) {
  static int *(*fun)(int n) = NULL;
  if (fun == NULL) fun = (int *(*)(int n))OSTRABIN_LOOKUP("arrayInt1");
  return fun(n);
}

static inline double *array1(int n) {
  static double *(*fun)(int n) = NULL;
  if (fun == NULL) fun = (double *(*)(int n))OSTRABIN_LOOKUP("array1");
  return fun(n);
}

static inline double **array2(int r, int c) {
  static double **(*fun)(int r, int c) = NULL;
  if (fun == NULL) fun = (double **(*)(int r, int c))OSTRABIN_LOOKUP("array2");
  return fun(r, c);
}

/* New r x c matrix filled from column-major src: M[i][j] = src[j*r + i]. */
static inline double **array2srce(double *src, int r, int c) {
  static double **(*fun)(double *src, int r, int c) = NULL;
  if (fun == NULL)
    fun =
        (double **(*)(double *src, int r, int c))OSTRABIN_LOOKUP("array2srce");
  return fun(src, r, c);
}

/* Sum of b[i]*a[i] for i < n, from 0 in increasing i. */
static inline double prodArray1(double *a, double *b, int n) {
  static double (*fun)(double *a, double *b, int n) = NULL;
  if (fun == NULL)
    fun =
        (double (*)(double *a, double *b, int n))OSTRABIN_LOOKUP("prodArray1");
  return fun(a, b, n);
}

static inline void array2toArray1(double **M, double *v, int row, int n) {
  static void (*fun)(double **M, double *v, int row, int n) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **M, double *v, int row, int n))OSTRABIN_LOOKUP(
        "array2toArray1");
  fun(M, v, row, n);
}

/* Row-major flattening: v[i*c + j] = M[i][j]. */
static inline void array2toVec(double **M, double *v, int r, int c) {
  static void (*fun)(double **M, double *v, int r, int c) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **M, double *v, int r, int c))OSTRABIN_LOOKUP(
        "array2toVec");
  fun(M, v, r, c);
}

/* LU with implicit partial pivoting; the order is passed by pointer. */
static inline void LUdcmp(double **A, int *n, int *pivots) {
  static void (*fun)(double **A, int *n, int *pivots) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **A, int *n, int *pivots))OSTRABIN_LOOKUP("LUdcmp");
  fun(A, n, pivots);
}

static inline void LUbksb(double **A, int *n, int *pivots, double *b) {
  static void (*fun)(double **A, int *n, int *pivots, double *b) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **A, int *n, int *pivots, double *b))OSTRABIN_LOOKUP(
        "LUbksb");
  fun(A, n, pivots, b);
}

static inline void MatInv(double **A, int *n, double **B) {
  static void (*fun)(double **A, int *n, double **B) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **A, int *n, double **B))OSTRABIN_LOOKUP("MatInv");
  fun(A, n, B);
}

/* Lower Cholesky factor in place; reads the diagonal and upper triangle. */
static inline void MatChol(double **A, int n) {
  static void (*fun)(double **A, int n) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **A, int n))OSTRABIN_LOOKUP("MatChol");
  fun(A, n);
}

static inline void MatQRdcmp(double **A, int n, double *c, double *d,
                             int *singular) {
  static void (*fun)(double **A, int n, double *c, double *d, int *singular) =
      NULL;
  if (fun == NULL)
    fun = (void (*)(double **A, int n, double *c, double *d,
                    int *singular))OSTRABIN_LOOKUP("MatQRdcmp");
  fun(A, n, c, d, singular);
}

static inline void SubMat(double **M, int r, int *idx, int m, double **out) {
  static void (*fun)(double **M, int r, int *idx, int m, double **out) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **M, int r, int *idx, int m,
                    double **out))OSTRABIN_LOOKUP("SubMat");
  fun(M, r, idx, m, out);
}

static inline void MatSum(double **A, double **B, int r, int c, double **out) {
  static void (*fun)(double **A, double **B, int r, int c, double **out) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **A, double **B, int r, int c,
                    double **out))OSTRABIN_LOOKUP("MatSum");
  fun(A, B, r, c, out);
}

static inline void MatRes(double **A, double **B, int r, int c, double **out) {
  static void (*fun)(double **A, double **B, int r, int c, double **out) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **A, double **B, int r, int c,
                    double **out))OSTRABIN_LOOKUP("MatRes");
  fun(A, B, r, c, out);
}

static inline void MatTrans(double **M, int r, int c, double **out) {
  static void (*fun)(double **M, int r, int c, double **out) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **M, int r, int c, double **out))OSTRABIN_LOOKUP(
        "MatTrans");
  fun(M, r, c, out);
}

static inline void MatMult(double **A, double **B, int r, int n, int c,
                           double **out) {
  static void (*fun)(double **A, double **B, int r, int n, int c,
                     double **out) = NULL;
  if (fun == NULL)
    fun = (void (*)(double **A, double **B, int r, int n, int c,
                    double **out))OSTRABIN_LOOKUP("MatMult");
  fun(A, B, r, n, c, out);
}

/* n draws from N(mean, Sigma) into the rows of out (n x K). */
static inline void Crmnorm(int n, int K, double *mean, double **Sigma,
                           double **out) {
  static void (*fun)(int n, int K, double *mean, double **Sigma, double **out) =
      NULL;
  if (fun == NULL)
    fun = (void (*)(int n, int K, double *mean, double **Sigma,
                    double **out))OSTRABIN_LOOKUP("Crmnorm");
  fun(n, K, mean, Sigma, out);
}

/* One Wishart(df, scale) draw; the caller keeps df >= K. */
static inline void Crwish(int df, int K, double **scale, double **out) {
  static void (*fun)(int df, int K, double **scale, double **out) = NULL;
  if (fun == NULL)
    fun = (void (*)(int df, int K, double **scale,
                    double **out))OSTRABIN_LOOKUP("Crwish");
  fun(df, K, scale, out);
}

/* One inverse-Wishart draw: the inverse of a Wishart(df, scale^-1) draw. */
static inline void Criwish(int df, int *K, double **scale, double **out) {
  static void (*fun)(int df, int *K, double **scale, double **out) = NULL;
  if (fun == NULL)
    fun = (void (*)(int df, int *K, double **scale,
                    double **out))OSTRABIN_LOOKUP("Criwish");
  fun(df, K, scale, out);
}

/* log N(x; mean, Sigma); Sigma and SigmaCopy hold two copies of Sigma. */
static inline double Cdmnorm(int *K, double *x, double *mean, double **Sigma,
                             double **SigmaCopy) {
  static double (*fun)(int *K, double *x, double *mean, double **Sigma,
                       double **SigmaCopy) = NULL;
  if (fun == NULL)
    fun = (double (*)(int *K, double *x, double *mean, double **Sigma,
                      double **SigmaCopy))OSTRABIN_LOOKUP("Cdmnorm");
  return fun(K, x, mean, Sigma, SigmaCopy);
}

/* Spike-and-slab draws of the effects alpha_g for all G units, with the
   replicates of a unit scored jointly through their mean (the samplers behind
   ostrabin(score = "joint")).  The arguments are those of the .C routines
   conditionalALLAlfa and conditionalNPAlfa: pointers to R's column-major
   vectors; G, K and T point to counts of length 1 at least, since only their
   first element is read (a zero-length vector is read past its end); the
   result goes into alpha (G x K).
   They draw from R's generator in their own bracket, one uniform per unit and
   K normals per unit in the slab. */
static inline void conditionalALLAlfaJoint(int *G, int *K, int *T,
                                           int *offsets, double *lambda,
                                           double *Y1, double *beta, double *S,
                                           double *SigmaAlpha,
                                           double *slabWeight,
                                           double *slabProb, double *alpha) {
  static void (*fun)(int *, int *, int *, int *, double *, double *, double *,
                     double *, double *, double *, double *, double *) = NULL;
  if (fun == NULL)
    fun = (void (*)(int *, int *, int *, int *, double *, double *, double *,
                    double *, double *, double *, double *,
                    double *))OSTRABIN_LOOKUP("conditionalALLAlfaJoint");
  fun(G, K, T, offsets, lambda, Y1, beta, S, SigmaAlpha, slabWeight, slabProb,
      alpha);
}

/* The same with the known mean beta + shift (shift: G x K). */
static inline void conditionalNPAlfaJoint(int *G, int *K, int *T, int *offsets,
                                          double *lambda, double *Y1,
                                          double *beta, double *shift,
                                          double *S, double *SigmaAlpha,
                                          double *slabWeight, double *slabProb,
                                          double *alpha) {
  static void (*fun)(int *, int *, int *, int *, double *, double *, double *,
                     double *, double *, double *, double *, double *,
                     double *) = NULL;
  if (fun == NULL)
    fun = (void (*)(int *, int *, int *, int *, double *, double *, double *,
                    double *, double *, double *, double *, double *,
                    double *))OSTRABIN_LOOKUP("conditionalNPAlfaJoint");
  fun(G, K, T, offsets, lambda, Y1, beta, shift, S, SigmaAlpha, slabWeight,
      slabProb, alpha);
}

#undef OSTRABIN_LOOKUP

#ifdef __cplusplus
}
#endif

#endif

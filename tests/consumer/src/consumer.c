#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <Ostrabin.h>

/* An r x c row-pointer matrix as an R matrix (column-major). */
static SEXP asRMatrix(double **M, int r, int c) {
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, r, c));
  for (int i = 0; i < r; i++)
    for (int j = 0; j < c; j++) REAL(out)[j * r + i] = M[i][j];
  UNPROTECT(1);
  return out;
}

/* Inverse of a square R matrix through array2srce and MatInv. */
static SEXP consumer_inverse(SEXP A) {
  int n = Rf_nrows(A);
  double **M = array2srce(REAL(A), n, n), **B = array2(n, n);
  MatInv(M, &n, B);
  return asRMatrix(B, n, n);
}

/* n multivariate normal draws (rows) through Crmnorm. */
static SEXP consumer_rmnorm(SEXP n, SEXP mean, SEXP Sigma) {
  int draws = INTEGER(n)[0], K = Rf_length(mean);
  double **S = array2srce(REAL(Sigma), K, K), **X = array2(draws, K);
  Crmnorm(draws, K, REAL(mean), S, X);
  return asRMatrix(X, draws, K);
}

/* log N(x; mean, Sigma) through Cdmnorm. */
static SEXP consumer_dmnorm(SEXP x, SEXP mean, SEXP Sigma) {
  int K = Rf_length(x);
  double **S1 = array2srce(REAL(Sigma), K, K);
  double **S2 = array2srce(REAL(Sigma), K, K);
  return Rf_ScalarReal(Cdmnorm(&K, REAL(x), REAL(mean), S1, S2));
}

/* The jointly scored alpha draw through conditionalALLAlfaJoint: the .C
   routine's arguments (integer counts and offsets, doubles otherwise, already
   coerced), and a fresh copy of alpha for the result. */
static SEXP consumer_all_alfa_joint(SEXP G, SEXP K, SEXP T, SEXP offsets,
                                    SEXP lambda, SEXP Y1, SEXP beta, SEXP S,
                                    SEXP SigmaAlpha, SEXP slabWeight,
                                    SEXP slabProb, SEXP alpha) {
  SEXP out = PROTECT(Rf_duplicate(alpha));
  conditionalALLAlfaJoint(INTEGER(G), INTEGER(K), INTEGER(T), INTEGER(offsets),
                          REAL(lambda), REAL(Y1), REAL(beta), REAL(S),
                          REAL(SigmaAlpha), REAL(slabWeight), REAL(slabProb),
                          REAL(out));
  UNPROTECT(1);
  return out;
}

/* Whether R_GetCCallable and a lookup by name find the same function. */
static SEXP consumer_same_address(SEXP name) {
  const char *fun = CHAR(STRING_ELT(name, 0));
  DL_FUNC callable = R_GetCCallable("Ostrabin", fun);
  DL_FUNC byName = R_FindSymbol(fun, "Ostrabin", NULL);
  return Rf_ScalarLogical(callable != NULL && callable == byName);
}

static const R_CallMethodDef callMethods[] = {
    {"consumer_inverse", (DL_FUNC) &consumer_inverse, 1},
    {"consumer_rmnorm", (DL_FUNC) &consumer_rmnorm, 3},
    {"consumer_dmnorm", (DL_FUNC) &consumer_dmnorm, 3},
    {"consumer_all_alfa_joint", (DL_FUNC) &consumer_all_alfa_joint, 12},
    {"consumer_same_address", (DL_FUNC) &consumer_same_address, 1},
    {NULL, NULL, 0}};

void R_init_OstrabinConsumer(DllInfo *dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

/*
 * Turns a chain's column-major draws and sums into R results. One function keeps the rows of alpha
 * that have a nonzero entry, the other unpacks summed triangles into full matrices. Both only read
 * their inputs and fill newly allocated R objects.
 */
#include "summaries.h"

extern "C" {

SEXP ostrabinSlabEffects(SEXP alpha, SEXP G, SEXP K) {
  R_xlen_t nG = Rf_asInteger(G), nK = Rf_asInteger(K);
  const double *a = REAL(alpha);
  auto inSlab = [&](R_xlen_t g) {
    for (R_xlen_t k = 0; k < nK; k++)
      if (a[k * nG + g] != 0.0) return true;
    return false;
  };
  // Counting first fixes n, which is both the allocation size and the row stride of effects; the
  // second pass repeats the same test, so i ends at n.
  R_xlen_t n = 0;
  for (R_xlen_t g = 0; g < nG; g++) n += inSlab(g);
  SEXP units = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP effects = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n),
                                        static_cast<int>(nK)));
  int *u = INTEGER(units);
  double *e = REAL(effects);
  for (R_xlen_t g = 0, i = 0; g < nG; g++) {
    if (!inSlab(g)) continue;
    u[i] = static_cast<int>(g + 1);
    for (R_xlen_t k = 0; k < nK; k++) e[k * n + i] = a[k * nG + g];
    i++;
  }
  const char *names[] = {"units", "effects"};
  SEXP values[] = {units, effects};
  SEXP out = namedList(2, names, values);
  UNPROTECT(2);
  return out;
}

SEXP ostrabinCovarianceMeans(SEXP triangleSum, SEXP n, SEXP G, SEXP K) {
  std::size_t nG = Rf_asInteger(G), nK = Rf_asInteger(K);
  double count = Rf_asReal(n);
  const double *sum = REAL(triangleSum);
  SEXP out = PROTECT(Rf_alloc3DArray(REALSXP, static_cast<int>(nK),
                                     static_cast<int>(nK), static_cast<int>(nG)));
  double *x = REAL(out);
  for (std::size_t g = 0; g < nG; g++) {
    double *Sg = x + g * nK * nK;
    // j follows the packed columns: for K = 2, j = 0, 1, 2 fills (0,0), then (0,1) with its
    // mirror, then (1,1).
    std::size_t j = 0;
    for (std::size_t c = 0; c < nK; c++)
      for (std::size_t r = 0; r <= c; r++, j++)
        Sg[c * nK + r] = Sg[r * nK + c] = sum[j * nG + g] / count;
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"

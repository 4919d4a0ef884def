// What the driver reads out of a chain's draws and sums, in one pass over
// them: the units in the slab, and the posterior means of the covariances.
#ifndef OSTRABIN_SUMMARIES_H
#define OSTRABIN_SUMMARIES_H

#include "frame.h"

extern "C" {

/**
 * The units in the slab: those whose row of the G x K matrix alpha is not
 * all zero, as list(units = their 1-based numbers, effects = their rows).
 */
SEXP ostrabinSlabEffects(SEXP alpha, SEXP G, SEXP K);

/**
 * The running sums of the upper triangles of the S_g over n iterations (a
 * G x K(K+1)/2 matrix, a column per entry r <= c in column order) as the
 * K x K x G array of the posterior means, each entry sum / n, symmetric.
 */
SEXP ostrabinCovarianceMeans(SEXP triangleSum, SEXP n, SEXP G, SEXP K);

}  // extern "C"

#endif

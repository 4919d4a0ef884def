// Random variates and densities: multivariate normal and Wishart draws, and
// the multivariate normal log density.
//
// Every run of draws sits in its own GetRNGstate/PutRNGstate bracket, so these
// routines must be called while the caller holds no bracket open.
#ifndef OSTRABIN_VARIATES_H
#define OSTRABIN_VARIATES_H

#include "frame.h"

extern "C" {

/**
 * n independent draws from N(mean, Sigma) into the rows of out (n x K).
 * The n*K standard normals are laid out column by column: the first n are
 * coordinate 0 of draws 0..n-1.  Sigma is replaced by its Cholesky factor.
 */
void Crmnorm(int n, int K, double *mean, double **Sigma, double **out);

/**
 * One Wishart(df, scale) draw into out (K x K) by the Bartlett construction:
 * K chi-squares, then K(K-1)/2 normals.  scale is replaced by its Cholesky
 * factor.  The caller keeps df >= K.
 */
void Crwish(int df, int K, double **scale, double **out);

/**
 * One inverse-Wishart draw into out: the inverse of a Wishart(df, scale^-1)
 * draw.  scale is left holding LU factors.
 */
void Criwish(int df, int *K, double **scale, double **out);

/**
 * @return log N(x; mean, Sigma).  Sigma and SigmaCopy must be two separate
 *         copies of the same covariance; both are destroyed.
 */
double Cdmnorm(int *K, double *x, double *mean, double **Sigma,
               double **SigmaCopy);

}  // extern "C"

/**
 * One draw from N(mean, Sigma) into out[0][0..K-1]; Sigma is replaced by its
 * Cholesky factor.  out may share storage with mean.
 */
void mvnDraw(int K, double *mean, double **Sigma, double **out);

/** One uniform on (0, 1) from R's generator, in a bracket of its own. */
double uniformDraw();

/** One N(mean, sd) variate from R's generator, in a bracket of its own. */
double normalDraw(double mean, double sd);

#endif

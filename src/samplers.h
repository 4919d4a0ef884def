// Full-conditional samplers: the seven .C routines.  Each draws one parameter
// block for all G units, unit 0 first, from R's generator, and writes only its
// last argument.  Matrices arrive in R's column-major order; the covariance
// stack S holds S_g in rows g*K .. g*K+K-1 of a (G*K) x K matrix.
#ifndef OSTRABIN_SAMPLERS_H
#define OSTRABIN_SAMPLERS_H

#include "frame.h"

extern "C" {

/** Scalar shifts alfa0_g (flat prior) given Y1, beta, alpha and S. */
void conditionalNPAlfa0(int *G, int *K, int *T, int *offsets, double *lambda,
                        double *Y1, double *beta, double *alpha, double *S,
                        double *alfa0);

/** Mean vectors beta_g (flat prior) given Y0, Y1, alpha and S. */
void conditionalBeta(int *G, int *K, int *T, int *offsets, double *lambda,
                     double *Y0, double *Y1, double *alpha, double *S,
                     double *beta);

/** Covariances S_g (inverse-Wishart prior priorScale, priorDf). */
void conditionalSg(int *G, int *K, int *T, int *offsets, double *lambda,
                   double *Y0, double *Y1, double *beta, double *alpha,
                   double *priorScale, double *priorDf, double *S);

/** Spike-and-slab effects alpha_g given Y1, beta and S. */
void conditionalALLAlfa(int *G, int *K, int *T, int *offsets, double *lambda,
                        double *Y1, double *beta, double *S,
                        double *SigmaAlpha, double *slabWeight,
                        double *slabProb, double *alpha);

/** Spike-and-slab effects alpha_g given Y1, the known mean beta + shift, S. */
void conditionalNPAlfa(int *G, int *K, int *T, int *offsets, double *lambda,
                       double *Y1, double *beta, double *shift, double *S,
                       double *SigmaAlpha, double *slabWeight,
                       double *slabProb, double *alpha);

/** As conditionalALLAlfa, the replicates scored jointly through their mean. */
void conditionalALLAlfaJoint(int *G, int *K, int *T, int *offsets,
                             double *lambda, double *Y1, double *beta,
                             double *S, double *SigmaAlpha,
                             double *slabWeight, double *slabProb,
                             double *alpha);

/** As conditionalNPAlfa, the replicates scored jointly through their mean. */
void conditionalNPAlfaJoint(int *G, int *K, int *T, int *offsets,
                            double *lambda, double *Y1, double *beta,
                            double *shift, double *S, double *SigmaAlpha,
                            double *slabWeight, double *slabProb,
                            double *alpha);

}  // extern "C"

#endif

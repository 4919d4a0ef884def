/* Stand-ins for the three routines of an "effect" sweep that take the same
 * .C arguments and do none of the arithmetic: with draws = 0 they return at
 * once, so a sweep of them costs what R spends on the calls themselves
 * (argument copies, the result list, garbage collection); with draws = 1
 * they also take exactly the variates the real routines take from R's
 * generator, one state load and save per call.  The stand-in for alpha
 * cannot know which units the real draw puts in the slab, so it takes the
 * slab's normals for every unit g with slab[g] != 0, a flag the caller sets
 * from the real sweep's result. */
#include <R.h>
#include <Rmath.h>

void floorBeta(int *G, int *K, int *T, int *offsets, double *lambda,
               double *Y0, double *Y1, double *alpha, double *S, double *beta,
               int *draws) {
  if (!*draws) return;
  GetRNGstate();
  for (int g = 0; g < *G; g++)
    for (int k = 0; k < *K; k++) beta[g + k * *G] = rnorm(0.0, 1.0);
  PutRNGstate();
}

void floorSg(int *G, int *K, int *T, int *offsets, double *lambda, double *Y0,
             double *Y1, double *beta, double *alpha, double *priorScale,
             double *priorDf, double *S, int *draws) {
  if (!*draws) return;
  int df = (int) (*priorDf + 2.0 * *T);
  double sink = 0.0;
  GetRNGstate();
  for (int g = 0; g < *G; g++) {
    for (int i = 0; i < *K; i++) sink += rchisq((double) (df - i));
    for (int j = 1; j < *K; j++)
      for (int i = 0; i < j; i++) sink += rnorm(0.0, 1.0);
  }
  PutRNGstate();
  S[0] = sink;
}

void floorAlpha(int *G, int *K, int *T, int *offsets, double *lambda,
                double *Y1, double *beta, double *S, double *SigmaAlpha,
                double *slabWeight, double *slabProb, double *alpha,
                int *slab, int *draws) {
  if (!*draws) return;
  double sink = 0.0;
  GetRNGstate();
  for (int g = 0; g < *G; g++) {
    sink += runif(0.0, 1.0);
    if (slab[g])
      for (int k = 0; k < *K; k++) sink += rnorm(0.0, 1.0);
  }
  PutRNGstate();
  alpha[0] = sink;
}

// The integrated-slab block: a unit's inclusion and alpha_g drawn with
// beta_g integrated out, in a jointly scored effect chain in place of the
// alpha block, and drawn before beta (which then draws given this alpha).
//
// Model (the effect variant): the replicates of unit g are N(beta_g, S_g /
// lambda_g) in Y0 and N(beta_g + alpha_g, S_g / lambda_g) in Y1, beta_g
// with a flat prior, alpha_g = 0 with probability 1 - p_g and N(0,
// SigmaAlpha) otherwise.  With beta_g integrated out, all the data say about
// alpha_g is the difference of the group means
//   dif_g = ybar1_g - ybar0_g ~ N(alpha_g, V),  V = S_g f / lambda_g,
// f = 1/T0 + 1/T1 (differenceFactor()).  So given S_g:
//   log-odds of the slab = log N(dif; 0, V + SigmaAlpha) - log N(dif; 0, V)
//                          + log(p_g / (1 - p_g)),
//   alpha_g | slab ~ N(C V^-1 dif, C),  C = (SigmaAlpha^-1 + V^-1)^-1.
// Drawing (inclusion, alpha_g) so and then beta_g | alpha_g, S_g is one
// draw of (inclusion, alpha_g, beta_g) from their joint conditional given
// S_g: a unit's inclusion no longer waits for beta_g to move.
#ifndef OSTRABIN_BLOCK_INTEGRATED_SLAB_H
#define OSTRABIN_BLOCK_INTEGRATED_SLAB_H

#include <cmath>

#include "block_data.h"
#include "block_shared.h"

// f = 1/T0 + 1/T1: the variance of the difference of the two group means of
// a unit, in units of one replicate's variance.  Both groups hold T
// replicates.
inline double differenceFactor(const UnitData &d) {
  double nT = static_cast<double>(d.T);
  return 1.0 / nT + 1.0 / nT;
}

// dif = ybar1_g - ybar0_g, each group's sum (into sum0, sum1) from 0 in
// increasing t.
template <class Order>
void groupDifference(const UnitData &d, std::size_t g, Order K, double *sum0,
                     double *sum1, double *dif) {
  for (int k = 0; k < K; k++) sum0[k] = sum1[k] = 0.0;
  for (std::size_t t = 0; t < d.T; t++)
    for (int k = 0; k < K; k++) {
      std::size_t col = d.offsets[k] + t;
      sum0[k] = sum0[k] + d.y0(g, col);
      sum1[k] = sum1[k] + d.y1(g, col);
    }
  double nT = static_cast<double>(d.T);
  for (int k = 0; k < K; k++) dif[k] = sum1[k] / nT - sum0[k] / nT;
}

// V = S_g f / lambda_g, the covariance of dif_g about its mean, into V,
// and V^-1 = S_g^-1 lambda_g / f into Vinv, with S_g^-1 into Sinv (work:
// K x K scratch).
template <class Order>
void differenceCovariance(const UnitData &d, const ColumnMajor &stack,
                          std::size_t g, Order K, double *work, double *Sinv,
                          const InverseWork &inverse, double *V, double *Vinv) {
  double spread = d.lambda[g] / differenceFactor(d);
  unitCovariance(stack, g, K, work);
  for (int i = 0; i < K * K; i++) V[i] = work[i] / spread;
  invertDense(work, K, Sinv, inverse);
  for (int i = 0; i < K * K; i++) Vinv[i] = Sinv[i] * spread;
}

// log N(x; 0, M) + K log(2 pi) / 2 from the Cholesky factor L of M
// (choleskyDense) and M's inverse P (Px: K of scratch).
template <class Order>
double zeroMeanLogDensity(const double *x, const double *L, const double *P,
                          Order K, double *Px) {
  double logDet = 0.0;
  for (int i = 0; i < K; i++) logDet += std::log(L[i * K + i]);
  logDet = 2.0 * logDet;
  matVec(P, x, K, Px);
  double quad = 0.0;
  for (int i = 0; i < K; i++) quad += x[i] * Px[i];
  return -0.5 * (logDet + quad);
}

struct IntegratedSlabInputs {
  UnitData d;
  ColumnMajor stack;
  const double *SigmaAlpha;  // K x K, column-major
  const double *slabWeight;
  double slabProb;
  ColumnMajorOut alpha;  // G x K
  double *probability = nullptr;  // as AlphaInputs
  // Where to keep every unit's S_g^-1 for the beta draw that follows in
  // the same sweep, from the same S_g, or null.
  double *stackInverse = nullptr;
};

#endif

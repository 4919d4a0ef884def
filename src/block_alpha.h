// The alpha block: the units' spike-and-slab effects alpha_g.
//
// Model: the T1 replicates of unit g in Y1 are N(m_g + alpha_g, S_g /
// lambda_g), with m_g = beta_g (plus a known shift) known; alpha_g = 0 with
// probability 1 - p_g, otherwise alpha_g ~ N(0, SigmaAlpha), p_g = slabProb *
// slabWeight_g.  Full conditional: the slab with probability q_g (from the
// log-odds of the evidence and the prior odds), and then alpha_g ~ N(mu_g,
// C_g) with C_g = (SigmaAlpha^-1 + T1 lambda_g S_g^-1)^-1 and mu_g = lambda_g
// C_g S_g^-1 s_g.  The covariances of the evidence are the same for every
// replicate of a unit, so each is inverted and its log-determinant taken once
// per unit; SigmaAlpha^-1 is the same for every unit and is formed once.
#ifndef OSTRABIN_BLOCK_ALPHA_H
#define OSTRABIN_BLOCK_ALPHA_H

#include <cmath>

#include "block_data.h"

// Log-odds beyond which the slab probability is taken as exactly 0 or 1.
constexpr double LOG_ODDS_LIMIT = 500.0;

// The slab probability q_g of a unit whose log-odds of slab against spike
// are z.  Where `recorded` is given, it gets q_g too, but below
// -LOG_ODDS_LIMIT the tiny probability itself rather than 0, so that a
// unit's recorded probability is never exactly 0.
inline double slabProbabilityOf(double z, double *recorded) {
  double q;
  if (z > LOG_ODDS_LIMIT) {
    q = 1.0;
  } else if (z < -LOG_ODDS_LIMIT) {
    q = 0.0;
  } else {
    double e = std::exp(z);
    q = e / (1.0 + e);
  }
  if (recorded) *recorded = z < -LOG_ODDS_LIMIT ? std::exp(z) / (1.0 + std::exp(z)) : q;
  return q;
}

// How the evidence of a unit's replicates for the slab is weighed.
enum class Evidence {
  // Each replicate residual r_t on its own: the sum over t of
  // log N(r_t; 0, SigmaAlpha + S_g / lambda_g) - log N(r_t; 0, S_g / lambda_g).
  PerReplicate,
  // The replicates as T1 observations of one alpha_g, through their mean
  // rbar = s_g / T1, which is sufficient for it:
  // log N(rbar; 0, SigmaAlpha + S_g / (lambda_g T1)) - log N(rbar; 0, S_g / (lambda_g T1)).
  // With T1 = 0 there is no evidence and the log-odds are the prior's.
  Joint
};

/**
 * The known second term of the mean in the alpha draw: none, a G x K matrix
 * (conditionalNPAlfa's shift) or a G-vector on every coordinate (alfa0_g 1).
 */
struct KnownShift {
  const double *x = nullptr;
  std::size_t rows = 0;
  bool perUnit = false;
  explicit operator bool() const { return x != nullptr; }
  double operator()(std::size_t g, std::size_t k) const {
    return perUnit ? x[g] : x[k * rows + g];
  }
};

struct AlphaInputs {
  UnitData d;
  Evidence evidence;
  ColumnMajor beta;
  KnownShift shift;
  ColumnMajor stack;
  const double *SigmaAlpha;  // K x K, column-major
  const double *slabWeight;
  double slabProb;
  ColumnMajorOut out;  // G x K
  // Where to keep every unit's S_g^-1 for the next beta draw, or null.
  double *stackInverse = nullptr;
  // Where to write every unit's slab probability q_g, or null: the q_g the
  // draw uses, except below the log-odds clamp, where it is the logistic of
  // the log-odds itself (tiny, but not 0).
  double *probability = nullptr;
};

#endif

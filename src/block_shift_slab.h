// The shift-slab block: a unit's (slab or spike, alfa0_g, alpha_g) drawn
// together, in a jointly scored shift chain in place of the alfa0 and alpha
// blocks.
//
// Model (the shift variant): the T1 replicates of unit g in Y1 are N(beta_g +
// alfa0_g 1 + alpha_g, S_g / lambda_g), alfa0_g with a flat prior, alpha_g =
// 0 with probability 1 - p_g and N(0, SigmaAlpha) otherwise.  Only alfa0_g 1
// + alpha_g enters the data, so drawn one given the other the two move by
// small steps along 1; this block draws them jointly given beta_g, S_g,
// SigmaAlpha and p_g: the slab probability with alfa0_g integrated out, one
// uniform for the choice, one normal for alfa0_g given it, and in the slab K
// normals for alpha_g given alfa0_g.
//
// With rbar = s_g / T1 the mean residual of Y1 about beta_g, V = S_g /
// (lambda_g T1) and M = V + SigmaAlpha (slab) or V (spike), rbar | choice ~
// N(alfa0_g 1, M), and with P = M^-1, c = 1' P 1 and a = 1' P rbar,
//   log of the integral over alfa0_g = -(log|M| + log c + rbar' P rbar - a^2 / c) / 2
// up to a constant shared by both choices, and alfa0_g | choice ~ N(a / c,
// 1 / c).  In the slab, alpha_g | alfa0_g ~ N(mu_g, C_g) with C_g =
// (SigmaAlpha^-1 + T1 lambda_g S_g^-1)^-1, mu_g = lambda_g C_g S_g^-1 (s_g -
// T1 alfa0_g 1).  SigmaAlpha's own step in such a chain is in
// shift_slab_covariance.h.
#ifndef OSTRABIN_BLOCK_SHIFT_SLAB_H
#define OSTRABIN_BLOCK_SHIFT_SLAB_H

#include "block_data.h"

struct ShiftSlabInputs {
  UnitData d;
  ColumnMajor beta, stack;
  const double *SigmaAlpha;  // K x K, column-major
  const double *slabWeight;
  double slabProb;
  ColumnMajorOut alpha;  // G x K
  double *alfa0;         // G
  double *stackInverse = nullptr;  // as AlphaInputs
  double *probability = nullptr;   // as AlphaInputs
};

#endif

// The integrated shift-slab block: a unit's (slab or spike, alfa0_g,
// alpha_g) drawn together with beta_g integrated out, in a jointly scored
// shift chain in place of the shift-slab block, and drawn before beta
// (which then draws given these alfa0 and alpha).
//
// Model (the shift variant): as block_shift_slab.h, with beta_g (flat
// prior) integrated out: all the data say about alfa0_g and alpha_g is the
// difference of the group means,
//   dif_g = ybar1_g - ybar0_g ~ N(alfa0_g 1 + alpha_g, V),  V = S_g f / lambda_g,
// f = 1/T0 + 1/T1 (differenceFactor(), block_integrated_slab.h).  The
// shift-slab block's step with dif_g for the mean residual and this V for
// its covariance: with M = V + SigmaAlpha (slab) or V (spike), P = M^-1,
// c = 1' P 1 and a = 1' P dif,
//   log of the integral over alfa0_g = -(log|M| + log c + dif' P dif - a^2 / c) / 2
// up to a constant shared by both choices, alfa0_g | choice ~ N(a / c, 1 /
// c), and in the slab alpha_g | alfa0_g ~ N(C V^-1 (dif - alfa0_g 1), C),
// C = (SigmaAlpha^-1 + V^-1)^-1.
#ifndef OSTRABIN_BLOCK_INTEGRATED_SHIFT_SLAB_H
#define OSTRABIN_BLOCK_INTEGRATED_SHIFT_SLAB_H

#include "block_data.h"

struct IntegratedShiftSlabInputs {
  UnitData d;
  ColumnMajor stack;
  const double *SigmaAlpha;  // K x K, column-major
  const double *slabWeight;
  double slabProb;
  ColumnMajorOut alpha;  // G x K
  double *alfa0;         // G
  double *probability = nullptr;   // as AlphaInputs
  double *stackInverse = nullptr;  // as IntegratedSlabInputs
};

#endif

// The beta block: the units' means beta_g.
//
// Model: the T0 replicates of Y0 are N(beta_g, S_g / lambda_g) and the T1 of
// Y1 are N(beta_g + a_g, S_g / lambda_g) (a_g the effect), beta_g with a flat
// prior.  Full conditional: beta_g ~ N(mean, C), C = ((T0 + T1) lambda_g
// S_g^-1)^-1, mean = lambda_g C S_g^-1 (sum_t y0_t + sum_t (y1_t - a_g)).
#ifndef OSTRABIN_BLOCK_BETA_H
#define OSTRABIN_BLOCK_BETA_H

#include "block_data.h"

struct BetaInputs {
  UnitData d;
  UnitMatrix effect;
  ColumnMajor stack;
  ColumnMajorOut out;  // G x K
  // S_g^-1 of every unit (K x K, dense, unit after unit) as the alpha block
  // formed it from the same S_g, or null: then it is formed here.
  const double *stackInverse = nullptr;
};

#endif

// The alfa0 block: the units' scalar shifts alfa0_g (shift variant).
//
// Model: the T1 replicates of Y1 are N(beta_g + alpha_g + alfa0_g 1,
// S_g / lambda_g), alfa0_g with a flat prior.  Full conditional:
// alfa0_g ~ N(tot / prec, 1 / prec) with P = (S_g / lambda_g)^-1,
// prec = T1 (1' P 1) and tot = sum_t 1' P (y_t - beta_g - alpha_g).
#ifndef OSTRABIN_BLOCK_SHIFT_H
#define OSTRABIN_BLOCK_SHIFT_H

#include "block_data.h"

struct ShiftInputs {
  UnitData d;
  ColumnMajor beta, alpha, stack;
  double *out;  // G doubles
};

#endif

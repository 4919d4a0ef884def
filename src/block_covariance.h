// The S block: the units' covariances S_g.
//
// Model: the replicates as for beta, S_g ~ IW(priorDf, priorScale).  Full
// conditional: S_g ~ IW(df, H) with df = trunc(priorDf + T0 + T1) and H =
// lambda_g * (residual sums of squares of both groups) + priorScale, drawn
// as the inverse of a Wishart(df, H^-1) draw.
#ifndef OSTRABIN_BLOCK_COVARIANCE_H
#define OSTRABIN_BLOCK_COVARIANCE_H

#include "block_data.h"

struct CovarianceInputs {
  UnitData d;
  ColumnMajor beta;
  UnitMatrix effect;
  ColumnMajor prior;
  int df;              // trunc(priorDf + T0 + T1)
  ColumnMajorOut out;  // (G*K) x K stack
};

#endif

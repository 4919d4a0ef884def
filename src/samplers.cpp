#include "samplers.h"

#include <climits>
#include <cmath>

#include "blocks.h"
#include "guard.h"

// Every .C routine takes all of its scratch before its unit loop, so the loop
// never allocates and nothing in it can raise an R error.  That lets each
// call load R's generator state once, at its first draw, and save it once
// after the last unit: the same draws as a bracket around every run of draws,
// without the cost of saving and reloading the state per unit.  A call with
// G = 0 never loads the state at all.  The routines run on R's thread alone;
// the blocks they draw are those of block_list.h.  Each body runs through
// guarded() (guard.h): an exception becomes an R error, never a crash.

namespace {

// The Wishart degrees of freedom, the integer part of priorDf + T0 + T1.  Beyond
// the range of an int the conversion would be undefined: degrees of freedom
// above it saturate at INT_MAX, and those below it, like a NaN, become -1,
// whose chi-squares, and so the draws, are NaN.
int wishartDf(double df) {
  if (std::isnan(df) || df <= static_cast<double>(INT_MIN)) return -1;
  if (df >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(df);
}

// The four alpha routines: per-replicate or joint evidence, with or
// without a known G x K shift of the mean.
void spikeAndSlab(Evidence evidence, int *G, int *K, int *T, int *offsets,
                  double *lambda, double *Y1, double *beta, double *shift,
                  double *S, double *SigmaAlpha, double *slabWeight,
                  double *slabProb, double *alpha) {
  if (*K < 1) return;
  guarded([&] {
    UnitData d = unitData(G, K, T, offsets, lambda, Y1, Y1);
    KnownShift known;
    if (shift) known = KnownShift{shift, d.G, false};
    BlockRunner runner(d.K, 1, d.G);
    runner.alpha(AlphaInputs{d, evidence, ColumnMajor{beta, d.G}, known,
                             ColumnMajor{S, d.G * d.K}, SigmaAlpha, slabWeight,
                             *slabProb, ColumnMajorOut{alpha, d.G}});
    runner.saveGenerator();
  });
}

}  // namespace

extern "C" {

void conditionalNPAlfa0(int *G, int *K, int *T, int *offsets, double *lambda,
                        double *Y1, double *beta, double *alpha, double *S,
                        double *alfa0) {
  guarded([&] {
    UnitData d = unitData(G, K, T, offsets, lambda, Y1, Y1);
    BlockRunner runner(d.K, 1, d.G);
    runner.shift(ShiftInputs{d, ColumnMajor{beta, d.G}, ColumnMajor{alpha, d.G},
                             ColumnMajor{S, d.G * d.K}, alfa0});
    runner.saveGenerator();
  });
}

void conditionalBeta(int *G, int *K, int *T, int *offsets, double *lambda,
                     double *Y0, double *Y1, double *alpha, double *S,
                     double *beta) {
  guarded([&] {
    UnitData d = unitData(G, K, T, offsets, lambda, Y0, Y1);
    BlockRunner runner(d.K, 1, d.G);
    runner.beta(BetaInputs{d, UnitMatrix{ColumnMajor{alpha, d.G}},
                           ColumnMajor{S, d.G * d.K}, ColumnMajorOut{beta, d.G}});
    runner.saveGenerator();
  });
}

void conditionalSg(int *G, int *K, int *T, int *offsets, double *lambda,
                   double *Y0, double *Y1, double *beta, double *alpha,
                   double *priorScale, double *priorDf, double *S) {
  guarded([&] {
    UnitData d = unitData(G, K, T, offsets, lambda, Y0, Y1);
    int df = wishartDf(*priorDf + replicatesAsDouble(d));
    BlockRunner runner(d.K, 1, d.G);
    runner.covariance(CovarianceInputs{d, ColumnMajor{beta, d.G},
                                       UnitMatrix{ColumnMajor{alpha, d.G}},
                                       ColumnMajor{priorScale, d.K}, df,
                                       ColumnMajorOut{S, d.G * d.K}});
    runner.saveGenerator();
  });
}

void conditionalALLAlfa(int *G, int *K, int *T, int *offsets, double *lambda,
                        double *Y1, double *beta, double *S,
                        double *SigmaAlpha, double *slabWeight,
                        double *slabProb, double *alpha) {
  spikeAndSlab(Evidence::PerReplicate, G, K, T, offsets, lambda, Y1, beta,
               nullptr, S, SigmaAlpha, slabWeight, slabProb, alpha);
}

void conditionalNPAlfa(int *G, int *K, int *T, int *offsets, double *lambda,
                       double *Y1, double *beta, double *shift, double *S,
                       double *SigmaAlpha, double *slabWeight,
                       double *slabProb, double *alpha) {
  spikeAndSlab(Evidence::PerReplicate, G, K, T, offsets, lambda, Y1, beta,
               shift, S, SigmaAlpha, slabWeight, slabProb, alpha);
}

void conditionalALLAlfaJoint(int *G, int *K, int *T, int *offsets,
                             double *lambda, double *Y1, double *beta,
                             double *S, double *SigmaAlpha,
                             double *slabWeight, double *slabProb,
                             double *alpha) {
  spikeAndSlab(Evidence::Joint, G, K, T, offsets, lambda, Y1, beta, nullptr,
               S, SigmaAlpha, slabWeight, slabProb, alpha);
}

void conditionalNPAlfaJoint(int *G, int *K, int *T, int *offsets,
                            double *lambda, double *Y1, double *beta,
                            double *shift, double *S, double *SigmaAlpha,
                            double *slabWeight, double *slabProb,
                            double *alpha) {
  spikeAndSlab(Evidence::Joint, G, K, T, offsets, lambda, Y1, beta, shift, S,
               SigmaAlpha, slabWeight, slabProb, alpha);
}

}  // extern "C"

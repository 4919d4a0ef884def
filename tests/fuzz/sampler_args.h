// Arguments of the seven .C samplers taken from a fuzz input, and the checks
// that every sampler call must pass whatever the values.
//
// Dimensions are small (G, K, T up to 4) and the offsets always inside the
// range the caller guarantees, offsets[k] + T - 1 < K*T.  Half of the inputs
// are well formed (positive definite covariances, positive lambda,
// probabilities in (0, 1)); the others take any doubles, NaN and infinities
// included.  The prior degrees of freedom always keep
// df = trunc(priorDf + 2T) >= K, also the caller's side of the contract.
#ifndef OSTRABIN_FUZZ_SAMPLER_ARGS_H
#define OSTRABIN_FUZZ_SAMPLER_ARGS_H

#include <functional>
#include <string>
#include <vector>

#include "fuzz_support.h"

struct SamplerArgs {
  explicit SamplerArgs(Input &in);

  int G, K, T;
  bool wellFormed;
  // Every argument lives in a guarded buffer of exactly its R length.
  Guarded<int> g, k, t, offsets;
  Guarded<double> lambda, Y0, Y1, beta, alpha, shift, S, SigmaAlpha, slabWeight,
      slabProb, priorScale, priorDf;

  /** Every argument byte for byte as it was built, guards intact. */
  bool unchanged() const;

  /** Sets every entry of shift to +0 (and takes that as the original). */
  void zeroShift();

 private:
  std::vector<unsigned char> bytes() const;
  std::vector<unsigned char> original_;
};

/**
 * Calls a sampler (call(out) writes into out) and checks what holds for any
 * input: inputs unchanged; nothing written outside the output; brackets of
 * R's generator never nested, never a draw outside one, all closed on
 * return; with G = 0 no bracket at all, .Random.seed unchanged and the output
 * untouched; otherwise every output entry written; and the same output from
 * the same seed when the scratch holds other garbage.  Returns the output;
 * rngLog holds the first call's log.
 */
std::vector<double> checkSampler(const char *name, const SamplerArgs &args,
                                 std::size_t outputLength,
                                 const std::function<void(double *)> &call);

#endif

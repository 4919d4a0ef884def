// The checks shared by the spike-and-slab harnesses.
#ifndef OSTRABIN_FUZZ_SPIKE_SLAB_H
#define OSTRABIN_FUZZ_SPIKE_SLAB_H

#include <string>
#include <vector>

#include "sampler_args.h"

/**
 * With the draws of one call in rngLog: each unit in turn takes one uniform
 * and then either nothing (the spike: its row of alpha, column-major G x K,
 * is exactly +0) or K normals (a slab draw).
 */
inline void checkSpikeOrSlab(const char *name, const SamplerArgs &a,
                             const std::vector<double> &alpha) {
  std::size_t G = static_cast<std::size_t>(a.G), K = static_cast<std::size_t>(a.K);
  if (G == 0 || K == 0) return;
  const std::string draws = drawsOnly(), slab(K, 'n');
  std::size_t pos = 0;
  for (std::size_t g = 0; g < G; g++) {
    FUZZ_CHECK(pos < draws.size() && draws[pos] == 'u',
               std::string(name) + ": unit without its uniform: " + draws);
    pos++;
    if (draws.compare(pos, K, slab) == 0) {
      pos += K;
    } else {
      for (std::size_t k = 0; k < K; k++)
        FUZZ_CHECK(doubleToBits(alpha[k * G + g]) == 0,
                   std::string(name) + ": a spike row is not exactly zero");
    }
  }
  FUZZ_CHECK(pos == draws.size(), std::string(name) + ": draws beyond the units': " + draws);
}

/**
 * With at most one replicate the mean of the replicates is the replicate, so
 * a jointly scored sampler must give the per-replicate sampler's draws from
 * the same variates: `draws` and `alpha` are the per-replicate call's
 * drawsOnly() and output, rngLog holds the joint call's.
 */
inline void checkJointAsPerReplicate(const char *name, const SamplerArgs &a,
                                     const std::string &draws,
                                     const std::vector<double> &alpha,
                                     const std::vector<double> &joint) {
  if (a.T > 1) return;
  FUZZ_CHECK(drawsOnly() == draws, std::string(name) +
                                       ": with T <= 1 other draws than per replicate: " +
                                       drawsOnly() + " against " + draws);
  for (std::size_t i = 0; i < alpha.size(); i++)
    FUZZ_CHECK(sameValue(joint[i], alpha[i]),
               std::string(name) + ": with T <= 1 another result than per replicate");
}

#endif

// The checks shared by the two spike-and-slab harnesses.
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

#endif

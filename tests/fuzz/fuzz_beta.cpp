// conditionalBeta on small argument blocks (see sampler_args.h).
#include <string>

#include "sampler_args.h"
#include "samplers.h"

void runOne(Input &in) {
  SamplerArgs a(in);
  std::size_t G = static_cast<std::size_t>(a.G), K = static_cast<std::size_t>(a.K);
  checkSampler("conditionalBeta", a, G * K, [&a](double *out) {
    conditionalBeta(a.g.data(), a.k.data(), a.t.data(), a.offsets.data(), a.lambda.data(),
                    a.Y0.data(), a.Y1.data(), a.alpha.data(), a.S.data(), out);
  });
  // K standard normals per unit, and no other draw.
  FUZZ_CHECK(drawsOnly() == std::string(G * K, 'n'), "not K normals per unit: " + rngLog.events);
}

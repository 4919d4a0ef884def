// conditionalNPAlfa0 on small argument blocks (see sampler_args.h).
#include <string>

#include "sampler_args.h"
#include "samplers.h"

void runOne(Input &in) {
  SamplerArgs a(in);
  auto sampler = [&a](double *beta, double *alpha) {
    return [&a, beta, alpha](double *out) {
      conditionalNPAlfa0(a.g.data(), a.k.data(), a.t.data(), a.offsets.data(), a.lambda.data(),
                         a.Y1.data(), beta, alpha, a.S.data(), out);
    };
  };
  std::size_t G = static_cast<std::size_t>(a.G);
  std::vector<double> draws =
      checkSampler("conditionalNPAlfa0", a, G, sampler(a.beta.data(), a.alpha.data()));
  if (G == 0) return;
  // One Rf_rnorm per unit and nothing else, whatever the moments.
  FUZZ_CHECK(drawsOnly() == std::string(G, 'n'), "not one normal per unit: " + rngLog.events);

  // Only beta_g + alpha_g enters: swapping the two arguments changes nothing.
  setSeed(inputSeed());
  std::vector<double> swapped =
      checkSampler("conditionalNPAlfa0", a, G, sampler(a.alpha.data(), a.beta.data()));
  for (std::size_t i = 0; i < G; i++)
    FUZZ_CHECK(sameBits(draws[i], swapped[i]), "swapping beta and alpha changed a draw");
}

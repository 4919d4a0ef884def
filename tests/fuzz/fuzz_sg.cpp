// conditionalSg on small argument blocks (see sampler_args.h).
#include <string>

#include "sampler_args.h"
#include "samplers.h"

void runOne(Input &in) {
  SamplerArgs a(in);
  std::size_t G = static_cast<std::size_t>(a.G), K = static_cast<std::size_t>(a.K);
  checkSampler("conditionalSg", a, G * K * K, [&a](double *out) {
    conditionalSg(a.g.data(), a.k.data(), a.t.data(), a.offsets.data(), a.lambda.data(),
                  a.Y0.data(), a.Y1.data(), a.beta.data(), a.alpha.data(), a.priorScale.data(),
                  a.priorDf.data(), out);
  });
  // Per unit, in unit order, one Wishart draw: K chi-squares, then the
  // K(K-1)/2 normals of its upper triangle.
  std::string unit = std::string(K, 'c') + std::string(K * (K - 1) / 2, 'n'), expected;
  for (std::size_t g = 0; g < G; g++) expected += unit;
  FUZZ_CHECK(drawsOnly() == expected, "not one Wishart draw per unit: " + rngLog.events);
}

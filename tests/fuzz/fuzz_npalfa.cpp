// conditionalNPAlfa and conditionalNPAlfaJoint on small argument blocks (see
// sampler_args.h); with T <= 1 the two must give the same draws.  Every other
// input has a zero shift, and conditionalNPAlfa must then give
// conditionalALLAlfa's draws.
#include "sampler_args.h"
#include "samplers.h"
#include "spike_slab.h"

void runOne(Input &in) {
  SamplerArgs a(in);
  bool zeroShift = in.oneIn(2);
  if (zeroShift) a.zeroShift();
  std::size_t G = static_cast<std::size_t>(a.G), K = static_cast<std::size_t>(a.K);
  std::vector<double> alpha = checkSampler("conditionalNPAlfa", a, G * K, [&a](double *out) {
    conditionalNPAlfa(a.g.data(), a.k.data(), a.t.data(), a.offsets.data(), a.lambda.data(),
                      a.Y1.data(), a.beta.data(), a.shift.data(), a.S.data(), a.SigmaAlpha.data(),
                      a.slabWeight.data(), a.slabProb.data(), out);
  });
  checkSpikeOrSlab("conditionalNPAlfa", a, alpha);
  const std::string draws = drawsOnly();

  setSeed(inputSeed());
  std::vector<double> joint = checkSampler("conditionalNPAlfaJoint", a, G * K, [&a](double *out) {
    conditionalNPAlfaJoint(a.g.data(), a.k.data(), a.t.data(), a.offsets.data(),
                           a.lambda.data(), a.Y1.data(), a.beta.data(), a.shift.data(),
                           a.S.data(), a.SigmaAlpha.data(), a.slabWeight.data(),
                           a.slabProb.data(), out);
  });
  checkSpikeOrSlab("conditionalNPAlfaJoint", a, joint);
  checkJointAsPerReplicate("conditionalNPAlfaJoint", a, draws, alpha, joint);
  if (!zeroShift) return;

  // beta + 0 is beta, except that -0 becomes +0: the draws agree as values,
  // though a zero among them may change sign.
  setSeed(inputSeed());
  std::vector<double> all = checkSampler("conditionalALLAlfa", a, G * K, [&a](double *out) {
    conditionalALLAlfa(a.g.data(), a.k.data(), a.t.data(), a.offsets.data(), a.lambda.data(),
                       a.Y1.data(), a.beta.data(), a.S.data(), a.SigmaAlpha.data(),
                       a.slabWeight.data(), a.slabProb.data(), out);
  });
  for (std::size_t i = 0; i < G * K; i++)
    FUZZ_CHECK(sameValue(alpha[i], all[i]), "with a zero shift the draws differ from conditionalALLAlfa");
}

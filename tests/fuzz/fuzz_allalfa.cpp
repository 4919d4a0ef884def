// conditionalALLAlfa and conditionalALLAlfaJoint on small argument blocks
// (see sampler_args.h); with T <= 1 the two must give the same draws.
#include "sampler_args.h"
#include "samplers.h"
#include "spike_slab.h"

void runOne(Input &in) {
  SamplerArgs a(in);
  std::size_t G = static_cast<std::size_t>(a.G), K = static_cast<std::size_t>(a.K);
  std::vector<double> alpha = checkSampler("conditionalALLAlfa", a, G * K, [&a](double *out) {
    conditionalALLAlfa(a.g.data(), a.k.data(), a.t.data(), a.offsets.data(), a.lambda.data(),
                       a.Y1.data(), a.beta.data(), a.S.data(), a.SigmaAlpha.data(),
                       a.slabWeight.data(), a.slabProb.data(), out);
  });
  checkSpikeOrSlab("conditionalALLAlfa", a, alpha);
  // The string is copied before the second sampler runs, since drawsOnly() reads the one global
  // rngLog and a later startRecording() replaces its contents.
  const std::string draws = drawsOnly();

  // Puts R's generator back to the seed set just before runOne(), so the joint sampler begins on
  // the same stream as the first one. Without it the two results would differ even where T <= 1
  // demands equal draws.
  setSeed(inputSeed());
  std::vector<double> joint = checkSampler("conditionalALLAlfaJoint", a, G * K, [&a](double *out) {
    conditionalALLAlfaJoint(a.g.data(), a.k.data(), a.t.data(), a.offsets.data(),
                            a.lambda.data(), a.Y1.data(), a.beta.data(), a.S.data(),
                            a.SigmaAlpha.data(), a.slabWeight.data(), a.slabProb.data(), out);
  });
  checkSpikeOrSlab("conditionalALLAlfaJoint", a, joint);
  checkJointAsPerReplicate("conditionalALLAlfaJoint", a, draws, alpha, joint);
}

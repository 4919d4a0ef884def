/*
 * Turns a fuzz input into one argument set for a sampler, then runs a sampler on it and checks the
 * call. The constructor draws the dimensions first, sizes every buffer from them, fills the
 * buffers and ends with a byte snapshot. checkSampler compares the arguments with that snapshot
 * after the first call, then repeats the call from inputSeed() with different scratch contents.
 * The generator must therefore already stand at inputSeed() on entry, because the first call does
 * not set it.
 */
#include "sampler_args.h"

namespace {

// A negative n gives 0 instead of wrapping to a huge size_t.
std::size_t sz(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// K x K positive definite matrices into an R column-major matrix of `rows`
// rows, block b taking rows b*K .. b*K+K-1.
void placeBlock(const std::vector<double> &A, std::size_t K, std::size_t b,
                std::size_t rows, double *dst) {
  // With G = 2 and K = 3, S has 6 rows, so entry (0, 2) of block 1 lands at 2 * 6 + 1 * 3 + 0 = 15
  // of 18.
  for (std::size_t r = 0; r < K; r++)
    for (std::size_t c = 0; c < K; c++) dst[c * rows + b * K + r] = A[r * K + c];
}

// A byte of 0 gives 1/257 and 255 gives 256/257, so neither 0 nor 1 can come out.
double probability(Input &in) { return (in.byte() + 1) / 257.0; }

template <class T>
void appendBytes(std::vector<unsigned char> &out, const Guarded<T> &x) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(x.data());
  out.insert(out.end(), p, p + x.size() * sizeof(T));
}

}  // namespace

// Members are initialised in declaration order, so G, K and T must stay declared ahead of the
// buffers sized from them. Reordering the reads also changes what a stored input decodes to.
SamplerArgs::SamplerArgs(Input &in)
    : G(in.range(0, 4)),
      K(in.range(0, 4)),
      T(in.range(0, 4)),
      wellFormed(in.oneIn(2)),
      g(1),
      k(1),
      t(1),
      offsets(sz(K)),
      lambda(sz(G)),
      Y0(sz(G) * sz(K) * sz(T)),
      Y1(sz(G) * sz(K) * sz(T)),
      beta(sz(G) * sz(K)),
      alpha(sz(G) * sz(K)),
      shift(sz(G) * sz(K)),
      S(sz(G) * sz(K) * sz(K)),
      SigmaAlpha(sz(K) * sz(K)),
      slabWeight(sz(G)),
      slabProb(1),
      priorScale(sz(K) * sz(K)),
      priorDf(1) {
  std::size_t nG = sz(G), nK = sz(K);
  g[0] = G;
  k[0] = K;
  t[0] = T;
  // Replicate 0 of coordinate k in column offsets[k]; the T replicates must
  // fit in the K*T columns.
  for (std::size_t j = 0; j < nK; j++) offsets[j] = in.range(0, K * T - T);
  if (wellFormed) {
    for (std::size_t i = 0; i < nG; i++) lambda[i] = in.positive();
    for (Guarded<double> *x : {&Y0, &Y1, &beta, &alpha, &shift})
      for (std::size_t i = 0; i < x->size(); i++) (*x)[i] = in.moderate();
    for (std::size_t b = 0; b < nG; b++) placeBlock(spdFrom(in, nK), nK, b, nG * nK, S.data());
    placeBlock(spdFrom(in, nK), nK, 0, nK, SigmaAlpha.data());
    placeBlock(spdFrom(in, nK), nK, 0, nK, priorScale.data());
    for (std::size_t i = 0; i < nG; i++) slabWeight[i] = probability(in);
    slabProb[0] = probability(in);
  } else {
    for (Guarded<double> *x : {&lambda, &Y0, &Y1, &beta, &alpha, &shift, &S, &SigmaAlpha,
                               &slabWeight, &slabProb, &priorScale})
      fillReal(in, x->data(), x->size());
  }
  // trunc(priorDf + 2T) = K + m for m in [0, 20].
  priorDf[0] = (K - 2.0 * T) + in.range(0, 20) + in.byte() / 256.0;
  // Must come last: a later write to a buffer would count as a change made by the sampler.
  original_ = bytes();
}

// Bytes rather than doubles, so that a NaN equals itself and +0 differs from -0.
std::vector<unsigned char> SamplerArgs::bytes() const {
  std::vector<unsigned char> out;
  appendBytes(out, g);
  appendBytes(out, k);
  appendBytes(out, t);
  appendBytes(out, offsets);
  for (const Guarded<double> *x : {&lambda, &Y0, &Y1, &beta, &alpha, &shift, &S, &SigmaAlpha,
                                   &slabWeight, &slabProb, &priorScale, &priorDf})
    appendBytes(out, *x);
  return out;
}

// The snapshot covers only the elements, so the guards need their own test.
bool SamplerArgs::unchanged() const {
  for (const Guarded<int> *x : {&g, &k, &t, &offsets})
    if (!x->intact()) return false;
  for (const Guarded<double> *x : {&lambda, &Y0, &Y1, &beta, &alpha, &shift, &S, &SigmaAlpha,
                                   &slabWeight, &slabProb, &priorScale, &priorDf})
    if (!x->intact()) return false;
  return bytes() == original_;
}

void SamplerArgs::zeroShift() {
  for (std::size_t i = 0; i < shift.size(); i++) shift[i] = 0.0;
  // Without a new snapshot, unchanged() would report the zeroing itself.
  original_ = bytes();
}

std::vector<double> checkSampler(const char *name, const SamplerArgs &args,
                                 std::size_t outputLength,
                                 const std::function<void(double *)> &call) {
  const std::string who = name;
  const double unwritten = bitsToDouble(UNWRITTEN_BITS);
  Guarded<double> out(outputLength);
  for (std::size_t i = 0; i < outputLength; i++) out[i] = unwritten;
  const std::vector<int> seedBefore = randomSeed();

  // Zero bytes here and 0xff bytes (NaN as a double) in the second call make a read of unwritten
  // scratch likely to show in the output.
  exact_alloc_fill(0x00);
  startRecording();
  call(out.data());
  stopRecording();
  exact_alloc_fill(-1);

  FUZZ_CHECK(args.unchanged(), who + " changed an input");
  FUZZ_CHECK(out.intact(), who + " wrote outside its output");
  FUZZ_CHECK(rngLogBalanced(), who + ": generator brackets nested, unclosed or missing: " +
                                   rngLog.events);
  std::vector<double> result(out.data(), out.data() + outputLength);
  // Returns before the test for unwritten entries, which an untouched output would fail.
  if (args.G == 0) {
    FUZZ_CHECK(rngLog.events.empty(), who + " with G = 0 used the generator: " + rngLog.events);
    FUZZ_CHECK(randomSeed() == seedBefore, who + " with G = 0 changed .Random.seed");
    for (double x : result) FUZZ_CHECK(sameBits(x, unwritten), who + " with G = 0 wrote its output");
    return result;
  }
  for (double x : result) FUZZ_CHECK(!sameBits(x, unwritten), who + " left an output entry unwritten");

  // Not recorded: rngLog keeps the first call's log.
  Guarded<double> again(outputLength);
  setSeed(inputSeed());
  exact_alloc_fill(0xff);
  call(again.data());
  exact_alloc_fill(-1);
  for (std::size_t i = 0; i < outputLength; i++)
    FUZZ_CHECK(sameBits(again[i], result[i]), who + " depends on uninitialised scratch");
  return result;
}

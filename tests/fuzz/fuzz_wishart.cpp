// Crwish and Criwish of order 0 to 6 with df from K to K + 24 (now and then
// below K, outside the contract, where the draw is no Wishart draw but must
// still be memory-safe and symmetric), and any scale matrix or (every other
// input) a positive definite one.
#include <cmath>
#include <string>

#include "fuzz_support.h"
#include "linalg.h"
#include "variates.h"

namespace {

// The stream of a Bartlett draw: K chi-squares in one bracket, then the K(K-1)/2
// normals of the upper triangle in another.
std::string bartlettEvents(int K) {
  return "G" + std::string(K, 'c') + "P" + "G" + std::string(K * (K - 1) / 2, 'n') + "P";
}

void checkFullyWritten(Matrix &out, const char *what) {
  for (std::size_t i = 0; i < out.size(); i++)
    FUZZ_CHECK(!sameBits(out.block()[i], bitsToDouble(UNWRITTEN_BITS)), what);
}

}  // namespace

void runOne(Input &in) {
  int K = in.range(0, 6);
  std::size_t N = static_cast<std::size_t>(K);
  int df = in.oneIn(8) ? in.range(-1, K) : K + in.range(0, 24);
  std::vector<double> V(N * N);
  if (in.oneIn(2))
    V = spdFrom(in, N);
  else
    fillReal(in, V.data(), V.size());
  const double unwritten = bitsToDouble(UNWRITTEN_BITS);

  // Crwish.
  Matrix scale(N, N), out(N, N);
  scale.setValues(V);
  out.fill(unwritten);
  exact_alloc_fill(0x00);
  startRecording();
  Crwish(df, K, scale.rows(), out.rows());
  stopRecording();
  FUZZ_CHECK(scale.intact() && out.intact(), "Crwish wrote outside its matrices");
  FUZZ_CHECK(rngLogBalanced() && rngLog.events == bartlettEvents(K),
             "Crwish: not the expected brackets and draws: " + rngLog.events);
  checkFullyWritten(out, "Crwish left an entry of out unwritten");
  for (std::size_t r = 0; r < N; r++) {
    FUZZ_CHECK(!(out.at(r, r) < 0.0), "negative diagonal entry of a Wishart draw");
    for (std::size_t c = 0; c < r; c++)
      // Equal values; NaNs on both sides may differ in sign, since a
      // product of two NaNs takes the sign of its first operand.
      FUZZ_CHECK(sameValue(out.at(r, c), out.at(c, r)),
                 "the Wishart draw is not exactly symmetric: " + show(out.at(r, c)) + " and " +
                     show(out.at(c, r)));
  }
  Matrix chol(N, N);
  chol.setValues(V);
  MatChol(chol.rows(), K);
  for (std::size_t i = 0; i < N * N; i++)
    FUZZ_CHECK(sameBits(scale.block()[i], chol.block()[i]), "scale does not hold its Cholesky factor");
  if (K == 1 && V[0] >= 1e-100 && V[0] <= 1e100 && std::isfinite(rngLog.values[0])) {
    // out = V c_0 up to rounding: sqrt(c_0) sqrt(V) squared.
    double expected = V[0] * rngLog.values[0];
    FUZZ_CHECK(std::fabs(out.at(0, 0) - expected) <= 8e-16 * std::fabs(expected),
               "order 1: the draw is not V c_0");
  }

  // The same draw from the same seed with other garbage in the scratch.
  Matrix scale2(N, N), out2(N, N);
  scale2.setValues(V);
  setSeed(inputSeed());
  exact_alloc_fill(0xff);
  Crwish(df, K, scale2.rows(), out2.rows());
  exact_alloc_fill(-1);
  for (std::size_t i = 0; i < N * N; i++)
    FUZZ_CHECK(sameBits(out.block()[i], out2.block()[i]), "Crwish depends on uninitialised scratch");

  // Criwish is the inverse of a Crwish draw with the inverse scale, from the
  // same variates, and leaves LU factors in its scale.
  Matrix iscale(N, N), iout(N, N);
  iscale.setValues(V);
  iout.fill(unwritten);
  setSeed(inputSeed());
  startRecording();
  Criwish(df, &K, iscale.rows(), iout.rows());
  stopRecording();
  FUZZ_CHECK(iscale.intact() && iout.intact(), "Criwish wrote outside its matrices");
  FUZZ_CHECK(rngLogBalanced() && rngLog.events == bartlettEvents(K),
             "Criwish: not the expected brackets and draws: " + rngLog.events);
  checkFullyWritten(iout, "Criwish left an entry of out unwritten");
  Matrix lu(N, N), inverse(N, N), w(N, N), expected(N, N);
  Guarded<int> pivots(N);
  lu.setValues(V);
  LUdcmp(lu.rows(), &K, pivots.data());
  for (std::size_t i = 0; i < N * N; i++)
    FUZZ_CHECK(sameBits(iscale.block()[i], lu.block()[i]), "Criwish: scale does not hold LU factors");
  inverse.setValues(V);
  Matrix inverseOut(N, N);
  MatInv(inverse.rows(), &K, inverseOut.rows());
  setSeed(inputSeed());
  Crwish(df, K, inverseOut.rows(), w.rows());
  MatInv(w.rows(), &K, expected.rows());
  for (std::size_t i = 0; i < N * N; i++)
    FUZZ_CHECK(sameBits(iout.block()[i], expected.block()[i]),
               "Criwish is not the inverse of Crwish with the inverse scale");
}

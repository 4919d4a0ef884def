// Random variates and densities: multivariate normal and Wishart draws, and
// the multivariate normal log density.
//
// Every exported draw sits in its own GetRNGstate/PutRNGstate brackets, so it
// must be called while the caller holds no bracket open.
#ifndef OSTRABIN_VARIATES_H
#define OSTRABIN_VARIATES_H

#include <cstdint>

#include "frame.h"
#include "linalg.h"
#include "wide_kernels.h"

extern "C" {

/**
 * n independent draws from N(mean, Sigma) into the rows of out (n x K).
 * The n*K standard normals are laid out column by column: the first n are
 * coordinate 0 of draws 0..n-1.  Sigma is replaced by its Cholesky factor.
 */
void Crmnorm(int n, int K, double *mean, double **Sigma, double **out);

/**
 * One Wishart(df, scale) draw into out (K x K) by the Bartlett construction:
 * K chi-squares, then K(K-1)/2 normals.  scale is replaced by its Cholesky
 * factor.  The caller keeps df >= K.
 */
void Crwish(int df, int K, double **scale, double **out);

/**
 * One inverse-Wishart draw into out: the inverse of a Wishart(df, scale^-1)
 * draw.  scale is left holding LU factors.
 */
void Criwish(int df, int *K, double **scale, double **out);

/**
 * @return log N(x; mean, Sigma).  Sigma and SigmaCopy must be two separate
 *         copies of the same covariance; both are destroyed.
 */
double Cdmnorm(int *K, double *x, double *mean, double **Sigma,
               double **SigmaCopy);

}  // extern "C"

/**
 * One draw from N(mean, Sigma) into out[0][0..K-1] with K standard normals in
 * a bracket of its own; Sigma is replaced by its Cholesky factor.  out may
 * share storage with mean.
 */
void mvnDraw(int K, double *mean, double **Sigma, double **out);

// Loop forms for the samplers: the same draws and arithmetic as above, with
// scratch passed in and R's generator state already loaded by the caller
// (GetRNGstate), so that a unit loop neither allocates nor saves and reloads
// the state around every draw.  Nothing in them can raise an R error.

/** Loads R's generator state at the first load() and saves it at save(). */
class LoadedGenerator {
 public:
  void load() {
    if (!loaded_) GetRNGstate();
    loaded_ = true;
  }
  void save() {
    if (loaded_) PutRNGstate();
    loaded_ = false;
  }

 private:
  bool loaded_ = false;
};

/** One N(mean, sd) variate (Rf_rnorm) with the state loaded. */
double normalVariate(double mean, double sd);

/** One uniform variate on (0, 1) (Rf_runif) with the state loaded. */
double uniformVariate();

// A standard normal variate in two steps, where R makes its normals by
// inversion (RNGkind's normal.kind "Inversion", the default): the
// probability from R's uniforms, on R's thread, and later, on any thread,
// the normal it stands for, the same bits as Rf_rnorm(0, 1) gives.

/** The probability behind one standard normal, with the state loaded. */
double normalProbability();

/** The standard normal variate R's inversion makes of probability p.  Calls
 *  nothing of R. */
double standardNormalAt(double p);

/** Whether standardNormalAt(p) agrees with R's quantile function here, on
 *  probes over every branch.  Asked once, on R's thread. */
bool inversionAgrees();

// ---- The counter-based generator ------------------------------------------
// Philox4x32-10 (Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as
// easy as 1, 2, 3", SC11, 2011): ten rounds of a keyed bijection of a 128-bit
// counter.  Every unit draws the variates of one block of one sweep from a
// stream of its own, the outputs of the counters (position, unit, sweep,
// chain and block) under the chain's 64-bit key, so that any thread can draw
// any unit's variates and gets the same ones.  Calls nothing of R.

/** The Philox4x32-10 block of `counter` under `key`, into out. */
inline void philox4x32(const std::uint32_t counter[4], const std::uint32_t key[2],
                       std::uint32_t out[4]) {
  std::uint32_t c0 = counter[0], c1 = counter[1], c2 = counter[2], c3 = counter[3];
  std::uint32_t k0 = key[0], k1 = key[1];
  for (int round = 0; round < 10; round++) {
    if (round > 0) {
      k0 += 0x9E3779B9u;  // the key's Weyl sequence
      k1 += 0xBB67AE85u;
    }
    std::uint64_t p0 = std::uint64_t{0xD2511F53u} * c0;
    std::uint64_t p1 = std::uint64_t{0xCD9E8D57u} * c2;
    std::uint32_t hi0 = static_cast<std::uint32_t>(p0 >> 32), lo0 = static_cast<std::uint32_t>(p0);
    std::uint32_t hi1 = static_cast<std::uint32_t>(p1 >> 32), lo1 = static_cast<std::uint32_t>(p1);
    c0 = hi1 ^ c1 ^ k0;
    c1 = lo1;
    c2 = hi0 ^ c3 ^ k1;
    c3 = lo0;
  }
  out[0] = c0;
  out[1] = c1;
  out[2] = c2;
  out[3] = c3;
}

/** What the streams of one chain are keyed by: the key its seed gave, and
 *  the chain's number. */
struct StreamKey {
  std::uint32_t key[2];
  std::uint32_t chain;
};

/**
 * The variates of one unit for one block of one sweep: the words of the
 * Philox blocks at counters (0, unit, sweep, chain * 16 + block), (1, ...),
 * and so on, four words a block, taken in order.
 */
class UnitStream {
 public:
  UnitStream(const StreamKey &k, std::uint32_t sweep, std::uint32_t block,
             std::uint32_t unit)
      : key_{k.key[0], k.key[1]}, counter_{0, unit, sweep, k.chain * 16u + block} {}

  // Four blocks at a time (philoxFour).
  std::uint32_t word() {
    if (used_ == 16) {
      philoxFour(counter_, key_, words_);
      counter_[0] += 4;
      used_ = 0;
    }
    return words_[used_++];
  }
  /** A uniform on (0, 1): (x + 1/2) / 2^52 with x of 52 bits (the low 20 of
   *  the first word, then the second), exact in a double. */
  double uniform() {
    std::uint32_t high = word() & 0xFFFFFu, low = word();
    double x = static_cast<double>(high) * 4294967296.0 + static_cast<double>(low);
    return (x + 0.5) * 2.220446049250313e-16;
  }
  /** A standard normal by inversion of uniform() (standardNormalAt). */
  double normal() { return standardNormalAt(uniform()); }
  /** A chi-square variate on df degrees of freedom, df >= 1 an integer. */
  double chiSquare(int df);

 private:
  std::uint32_t key_[2], counter_[4], words_[16];
  int used_ = 16;
};

/**
 * A gamma variate of shape a >= 1 and scale 1 by Marsaglia and Tsang's
 * method (ACM TOMS 26, 2000), with the stream's own normals and uniforms:
 * d = a - 1/3, c = 1 / sqrt(9d); x normal with v = (1 + cx)^3 > 0 and u
 * uniform are accepted when u < 1 - 0.0331 x^4 or log u < x^2 / 2 + d (1 - v
 * + log v), giving d v.
 */
double gammaVariate(double a, UnitStream &s);

/**
 * sqrt(s.chiSquare(df - i)) into B[i * K + i] for i < K: the same variates
 * and bits as the K draws one after the other.  Four draws at a time each
 * first take their first proposal (a gamma's normal and uniform, or the one
 * normal of one degree of freedom), whose normals are formed together; from
 * the first of them that proposal does not settle, the four are drawn again
 * one after the other.
 */
void chiSquareRoots(UnitStream &s, int df, int K, double *B);

extern "C" {
/**
 * For tests: the first n variates of one unit's stream, as doubles: kind
 * "word" (32-bit words), "uniform", "normal" or "chisq" (on df degrees of
 * freedom).  key: two doubles holding 32-bit words; chain, sweep, block and
 * unit: the stream's counters.
 */
SEXP ostrabinStreamVariates(SEXP key, SEXP chain, SEXP sweep, SEXP block,
                            SEXP unit, SEXP kind, SEXP n, SEXP df);
}

struct NormalDrawWork {
  double *normals;
  double *product;
  double *diag;
};

/** Scratch for normalDraw() of dimension K. */
NormalDrawWork newNormalDrawWork(std::size_t K);

/**
 * mvnDraw into out[0..K-1] with the generator state loaded.  Sigma is dense
 * and destroyed (it holds its Cholesky factor); out may alias mean.
 */
template <class Order>
void normalDraw(Order K, const double *mean, double *Sigma, double *out,
                const NormalDrawWork &work) {
  for (int i = 0; i < K; i++) work.normals[i] = normalVariate(0.0, 1.0);
  choleskyDense(Sigma, K, work.diag);
  matVec(Sigma, work.normals, K, work.product);
  // The whole vector is formed before out is written.
  for (int i = 0; i < K; i++) work.product[i] = mean[i] + work.product[i];
  for (int i = 0; i < K; i++) out[i] = work.product[i];
}

struct WishartWork {
  double *bartlett;
  double *product;
  double *diag;
};

/** Scratch for wishartDraw() of order K. */
WishartWork newWishartWork(std::size_t K);

// The Bartlett factor B: sqrt(chi-square(df - i)) on the diagonal, drawn
// first, then standard normals above it, column by column from the top.
void bartlettDiagonal(int df, int K, double *B);
void bartlettNormals(int K, double *B);
/** bartlettNormals with the normals' probabilities in their places. */
void bartlettProbabilities(int K, double *B);

// out = (B L^T)^T (B L^T) with L the dense Cholesky factor of the scale.
template <class Order>
void wishartProduct(Order K, const double *B, const double *L, double *C,
                    double *out) {
  // Each entry sums from 0 in increasing v.
  for (int r = 0; r < K; r++) {
    const double *rowB = B + r * K;
    sumTerms(K, [rowB, L, K](int c, int v) { return rowB[v] * L[c * K + v]; },
             C + r * K);
  }
  // Entries (r, c) and (c, r) add the same products in the same order, so
  // the draw is exactly symmetric.
  for (int r = 0; r < K; r++)
    sumTerms(K, [C, r, K](int c, int v) { return C[v * K + r] * C[v * K + c]; },
             out + r * K);
}

/** Crwish on dense matrices with the generator state loaded. */
template <class Order>
void wishartDraw(int df, Order K, double *scale, double *out,
                 const WishartWork &work) {
  bartlettDiagonal(df, K, work.bartlett);
  bartlettNormals(K, work.bartlett);
  choleskyDense(scale, K, work.diag);
  wishartProduct(K, work.bartlett, scale, work.product, out);
}

// The log density in two steps, so that several points can be scored against
// one covariance: factorDensity() inverts Sigma and takes log|det Sigma| from
// the QR factor of SigmaCopy; densityAt() evaluates at a point.  Together they
// do exactly the arithmetic of Cdmnorm.

struct DensityWork {
  InverseWork inverse;
  double *householder;  // c of MatQRdcmp, not read
  double *rDiagonal;    // d of MatQRdcmp
  double *dots;         // scratch of the Householder steps
  double *diff;
  double *product;
};

/** Scratch for densities of dimension K. */
DensityWork newDensityWork(std::size_t K);

/** log|det Sigma| from the diagonal d of R in Sigma's QR factor. */
template <class Order>
double logDeterminantOf(Order K, const double *d) {
  double logDet = 0.0;
  for (int u = 0; u < K; u++) logDet += std::log(std::fabs(d[u]));
  return logDet;
}

/** log|det Sigma| from the QR factor of SigmaCopy, which is destroyed. */
template <class Order>
double logDeterminant(Order K, double *SigmaCopy, const DensityWork &work) {
  qrDense(SigmaCopy, K, work.householder, work.rDiagonal, work.dots);
  return logDeterminantOf(K, work.rDiagonal);
}

/**
 * @param Sigma, SigmaCopy dense K x K copies of the covariance, destroyed
 * @param precision K x K, out: Sigma^-1
 * @return log|det Sigma|
 */
template <class Order>
double factorDensity(Order K, double *Sigma, double *SigmaCopy,
                     double *precision, const DensityWork &work) {
  invertDense(Sigma, K, precision, work.inverse);
  return logDeterminant(K, SigmaCopy, work);
}

/** log N(x; mean, Sigma) from the factors of factorDensity(). */
template <class Order>
double densityAt(Order K, const double *x, const double *mean,
                 const double *precision, double logDet,
                 const DensityWork &work) {
  const double log2pi = 1.8378770664093453;
  for (int j = 0; j < K; j++) work.diff[j] = x[j] - mean[j];
  matVec(precision, work.diff, K, work.product);
  double q = 0.0;
  for (int m = 0; m < K; m++) q += work.diff[m] * work.product[m];
  return -0.5 * (logDet + (q + K * log2pi));
}

#endif

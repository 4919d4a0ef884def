// The parameter blocks of the Gibbs sampler, one unit at a time, in the
// three steps of runner.h: prepare (arithmetic before the unit's variates),
// draw (the variates, on R's thread) and finish (arithmetic after them).
// Only blocks.cpp includes this header: it instantiates the blocks once for
// every order, behind the BlockRunner of blocks.h that the .C routines
// (samplers.cpp) and the chain engine (engine.cpp) share.
//
// A block reads R's column-major matrices in place and writes its draws
// straight into a column-major output.  Per-unit values that live from
// prepare to finish sit in a slot of the job's workspace; kernel scratch
// belongs to the thread that runs the step.  prepare and finish take up to
// four consecutive units at a time (a UnitGroup), so that their matrices
// are inverted together where the wide kernels run (wide_kernels.h); every
// unit still gets its own operations in its own order.  The unit loops are
// templates on the order K (withOrder in linalg.h).
#ifndef OSTRABIN_BLOCK_KERNELS_H
#define OSTRABIN_BLOCK_KERNELS_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "blocks.h"
#include "linalg.h"
#include "runner.h"
#include "variates.h"
#include "wide_kernels.h"

// Block g of a stack of K x K matrices (S_g of the (G*K) x K covariance
// stack), into a dense K x K matrix.
template <class Order>
void unitCovariance(const ColumnMajor &stack, std::size_t g, Order K, double *out) {
  for (int i = 0; i < K; i++)
    for (int j = 0; j < K; j++) out[i * K + j] = stack(g * K + i, j);
}

// out = A * B for dense K x K matrices, each entry summed from 0 in
// increasing k.
template <class Order>
void matMul(const double *A, const double *B, Order K, double *out) {
  for (int i = 0; i < K; i++) {
    const double *rowA = A + i * K;
    sumTerms(K, [rowA, B, K](int j, int k) { return rowA[k] * B[k * K + j]; },
             out + i * K);
  }
}

// Posterior mean lambda * ((C * Sinv) * s) of the beta and alpha draws.
template <class Order>
void posteriorMean(const double *C, const double *Sinv, const double *s,
                   double lambda, Order K, double *product, double *work,
                   double *mean) {
  matMul(C, Sinv, K, product);
  matVec(product, s, K, work);
  for (int i = 0; i < K; i++) mean[i] = lambda * work[i];
}


inline double *newSquare(std::size_t K) { return newVector(K * K); }

/**
 * The kernel scratch of one thread.  With several threads it is carved from
 * one R_alloc block in pieces of whole cache lines, so that no two threads
 * ever write to the same line; alone, each piece is an R_alloc block of its
 * own exact size, as the memory checkers of the test stages expect.
 */
class Arena {
 public:
  Arena(std::size_t K, bool shared) {
    if (!shared) return;
    std::size_t doubles = kWideLanes * (16 * (K * K + 8) + 40 * (K + 8)) +
                          wideInverseScratch(K) + 24;
    double *block = newVector(doubles);
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block) + 8 * sizeof(double);
    at = (at + 63) & ~static_cast<std::uintptr_t>(63);
    next_ = reinterpret_cast<double *>(at);
  }
  double *doubles(std::size_t n) {
    if (next_ == nullptr) return newVector(n);
    double *p = next_;
    next_ += (n + 7) / 8 * 8;
    return p;
  }
  int *ints(std::size_t n) {
    if (next_ == nullptr) return newIntVector(n);
    return reinterpret_cast<int *>(doubles((n + 1) / 2));
  }
  double *square(std::size_t K) { return doubles(K * K); }
  InverseWork inverse(std::size_t K) {
    return InverseWork{ints(K), doubles(K), ints(K)};
  }
  DensityWork density(std::size_t K) {
    return DensityWork{inverse(K), doubles(K), doubles(K), doubles(K),
                       doubles(K), doubles(K)};
  }

 private:
  double *next_ = nullptr;
};

/** Up to kWideLanes consecutive units of a batch, and their slots. */
struct UnitGroup {
  std::size_t first;
  int count;
  double *slot[kWideLanes];
};

/** The scratch of one thread: a block's Scratch for each unit of a group,
 *  and the wide kernels' own. */
template <class Scratch>
struct GroupScratch {
  Scratch unit[kWideLanes];
  double *wide;
};

/**
 * inv[w] = a[w]^-1 for w < count: the four together where the wide kernels
 * run (a is then left as it was), else one after the other (a[w] left
 * holding its factors).  Either way the bits of invertDense.
 */
template <class Order>
void invertGroup(Order K, double *const *a, double *const *inv, int count,
                 const InverseWork &inverse, double *wide) {
  if (count > 1 && wideKernelsOn()) {
    invertFour(K, a, inv, count, wide);
    return;
  }
  for (int w = 0; w < count; w++) invertDense(a[w], K, inv[w], inverse);
}

/**
 * d[w] = the diagonal of R in the QR factor of a[w] (qrDense), for w <
 * count: the four together where the wide kernels run (a left as it was),
 * else one after the other (a[w] destroyed).
 */
template <class Order>
void qrDiagonalGroup(Order K, double *const *a, double *const *d, int count,
                     const DensityWork &work, double *wide) {
  if (count > 1 && wideKernelsOn()) {
    rDiagonalFour(K, a, d, count, wide);
    return;
  }
  for (int w = 0; w < count; w++) qrDense(a[w], K, work.householder, d[w], work.dots);
}

// n standard normals into x on R's thread, or only their probabilities
// when the normals are formed later, off R's thread (deferred).
template <class Order>
void drawNormals(Order n, double *x, bool deferred) {
  if (deferred) {
    for (int i = 0; i < n; i++) x[i] = normalProbability();
  } else {
    for (int i = 0; i < n; i++) x[i] = normalVariate(0.0, 1.0);
  }
}

// The normals of n probabilities x[0], x[stride], ..., in place.
inline void normalsFromProbabilities(int n, double *x, int stride = 1) {
  for (int i = 0; i < n; i++) x[i * stride] = standardNormalAt(x[i * stride]);
}

// Where a block's draw() takes a unit's variates from: R's generator, on R's
// thread with its state loaded (normals, or their probabilities where they
// are deferred), or the unit's own counter-based stream, on any thread.

struct RVariates {
  bool deferNormals;
  double normal(double mean, double sd) { return normalVariate(mean, sd); }
  double uniform() { return uniformVariate(); }
  void normals(int n, double *x) { drawNormals(n, x, deferNormals); }
  void bartlett(int df, int K, double *B) {
    bartlettDiagonal(df, K, B);
    if (deferNormals) {
      bartlettProbabilities(K, B);
    } else {
      bartlettNormals(K, B);
    }
  }
};

struct CounterVariates {
  UnitStream stream;
  // Rf_rnorm's rule for its arguments, without its warning.
  double normal(double mean, double sd) {
    if (std::isnan(mean) || !std::isfinite(sd) || sd < 0.0) return NAN;
    if (sd == 0.0 || !std::isfinite(mean)) return mean;
    return mean + sd * stream.normal();
  }
  double uniform() { return stream.uniform(); }
  void normals(int n, double *x) {
    for (int i = 0; i < n; i++) x[i] = stream.normal();
  }
  // The Bartlett factor in the order of bartlettDiagonal, bartlettNormals.
  void bartlett(int df, int K, double *B) {
    for (int i = 0; i < K * K; i++) B[i] = 0.0;
    for (int i = 0; i < K; i++) B[i * K + i] = std::sqrt(stream.chiSquare(df - i));
    for (int j = 1; j < K; j++)
      for (int i = 0; i < j; i++) B[i * K + j] = stream.normal();
  }
};

// ---- alfa0 ----------------------------------------------------------------
// Model: the T replicates of Y1 are N(beta_g + alpha_g + alfa0_g 1,
// S_g / lambda_g), alfa0_g with a flat prior.  Full conditional:
// alfa0_g ~ N(tot / prec, 1 / prec) with P = (S_g / lambda_g)^-1,
// prec = T (1' P 1) and tot = sum_t 1' P (y_t - beta_g - alpha_g).
template <class Order>
struct ShiftBlock {
  Order K;
  UnitData d;
  ColumnMajor beta, alpha, stack;
  double *out;  // G doubles
  bool deferNormals = false;  // its one normal is always drawn whole

  struct Scratch {
    double *cov, *precision, *mean, *resid, *q;
    InverseWork inverse;
  };
  static constexpr std::size_t slotSize(std::size_t) { return 2; }
  static Scratch newScratch(std::size_t K, Arena &a) {
    return Scratch{a.square(K), a.square(K), a.doubles(K), a.doubles(K),
                   a.doubles(K), a.inverse(K)};
  }

  void prepare(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    double *cov[kWideLanes], *precision[kWideLanes];
    for (int w = 0; w < u.count; w++) {
      std::size_t g = u.first + w;
      cov[w] = s.unit[w].cov;
      precision[w] = s.unit[w].precision;
      double r = 1.0 / d.lambda[g];
      for (int i = 0; i < K; i++)
        for (int j = 0; j < K; j++) cov[w][i * K + j] = stack(g * d.K + i, j) * r;
    }
    invertGroup(K, cov, precision, u.count, s.unit[0].inverse, s.wide);
    for (int w = 0; w < u.count; w++) moments(u.first + w, u.slot[w], s.unit[w]);
  }
  // The mean and sd of alfa0_g, from P in s.precision.
  void moments(std::size_t g, double *slot, const Scratch &s) const {
    // c = 1' P 1, formed row by row: the row sums first, then their sum.
    double c = 0.0;
    for (int i = 0; i < K; i++) {
      double rowSum = 0.0;
      for (int j = 0; j < K; j++) rowSum += s.precision[i * K + j];
      c += rowSum;
    }
    for (int k = 0; k < K; k++) s.mean[k] = beta(g, k) + alpha(g, k);
    double prec = 0.0, tot = 0.0;
    for (std::size_t t = 0; t < d.T; t++) {
      for (int k = 0; k < K; k++) s.resid[k] = d.y1(g, d.offsets[k] + t) - s.mean[k];
      matVec(s.precision, s.resid, K, s.q);
      double sum = 0.0;
      for (int i = 0; i < K; i++) sum += s.q[i];
      prec += c;  // T additions, not T * c: the rounding differs
      tot += sum;
    }
    double w = 1.0 / prec;
    slot[0] = tot * w;
    slot[1] = std::sqrt(w);
  }
  template <class Variates>
  void draw(std::size_t g, double *slot, Variates &v) const {
    out[g] = v.normal(slot[0], slot[1]);
  }
  void finish(const UnitGroup &, const GroupScratch<Scratch> &) const {}
  bool finite(std::size_t g) const { return std::isfinite(out[g]); }
};

// Whether unit g's row of a G x K draw is finite.
template <class Order>
bool rowFinite(const ColumnMajorOut &out, std::size_t g, Order K) {
  for (int k = 0; k < K; k++)
    if (!std::isfinite(out(g, k))) return false;
  return true;
}

// ---- beta -----------------------------------------------------------------
// Model: the T replicates of Y0 are N(beta_g, S_g / lambda_g) and those of
// Y1 are N(beta_g + a_g, S_g / lambda_g) (a_g the effect), beta_g with a flat
// prior.  Full conditional: beta_g ~ N(mean, C), C = (2T lambda_g S_g^-1)^-1,
// mean = lambda_g C S_g^-1 sum_t (y0_t + y1_t - a_g).
template <class Order>
struct BetaBlock {
  Order K;
  UnitData d;
  UnitMatrix effect;
  ColumnMajor stack;
  ColumnMajorOut out;  // G x K
  const double *stackInverse;  // the units' S_g^-1 if known, or null
  bool deferNormals;  // draw only the normals' probabilities (variates.h)

  struct Scratch {
    double *work, *Sinv, *precision, *product, *sum, *v, *diag;
    InverseWork inverse;
  };
  // mean, covariance (then its Cholesky factor), normals
  static std::size_t slotSize(std::size_t K) { return 2 * K + K * K; }
  static Scratch newScratch(std::size_t K, Arena &a) {
    return Scratch{a.square(K), a.square(K), a.square(K), a.square(K),
                   a.doubles(K), a.doubles(K), a.doubles(K), a.inverse(K)};
  }

  void prepare(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    double *toInvert[kWideLanes], *inverse[kWideLanes];
    const double *Sinv[kWideLanes];
    for (int w = 0; w < u.count; w++) {
      std::size_t g = u.first + w;
      residualSums(g, s.unit[w]);
      if (stackInverse) {
        Sinv[w] = stackInverse + g * d.K * d.K;
      } else {
        Sinv[w] = inverse[w] = s.unit[w].Sinv;
        toInvert[w] = s.unit[w].work;
        unitCovariance(stack, g, K, toInvert[w]);
      }
    }
    if (!stackInverse)
      invertGroup(K, toInvert, inverse, u.count, s.unit[0].inverse, s.wide);
    double c = twiceAsDouble(d.T);
    for (int w = 0; w < u.count; w++) {
      double cg = c * d.lambda[u.first + w];
      toInvert[w] = s.unit[w].precision;
      inverse[w] = u.slot[w] + d.K;
      for (int i = 0; i < K * K; i++) toInvert[w][i] = Sinv[w][i] * cg;
    }
    invertGroup(K, toInvert, inverse, u.count, s.unit[0].inverse, s.wide);
    for (int w = 0; w < u.count; w++) {
      const Scratch &t = s.unit[w];
      double *mean = u.slot[w], *cov = u.slot[w] + d.K;
      posteriorMean(cov, Sinv[w], t.sum, d.lambda[u.first + w], K, t.product,
                    t.v, mean);
      choleskyDense(cov, K, t.diag);
    }
  }
  // s.sum = sum_t (y0_t + y1_t - a_g).
  void residualSums(std::size_t g, const Scratch &s) const {
    for (int k = 0; k < K; k++) s.sum[k] = 0.0;
    for (std::size_t t = 0; t < d.T; t++)
      for (int k = 0; k < K; k++) {
        std::size_t col = d.offsets[k] + t;
        double dif = d.y1(g, col) - effect(g, k);
        double e = d.y0(g, col) + dif;
        s.sum[k] = s.sum[k] + e;
      }
  }
  template <class Variates>
  void draw(std::size_t, double *slot, Variates &v) const {
    v.normals(K, slot + d.K + d.K * d.K);
  }
  void finish(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    for (int w = 0; w < u.count; w++) {
      double *slot = u.slot[w], *mean = slot, *factor = slot + d.K;
      double *normals = slot + d.K + d.K * d.K, *v = s.unit[w].v;
      if (deferNormals) normalsFromProbabilities(K, normals);
      matVec(factor, normals, K, v);
      for (int i = 0; i < K; i++) out(u.first + w, i) = mean[i] + v[i];
    }
  }
  bool finite(std::size_t g) const { return rowFinite(out, g, K); }
};

// ---- S --------------------------------------------------------------------
// Model: the replicates as for beta, S_g ~ IW(priorDf, priorScale).  Full
// conditional: S_g ~ IW(df, H) with df = trunc(priorDf + 2T) and H =
// lambda_g * (residual sums of squares of both groups) + priorScale, drawn
// as the inverse of a Wishart(df, H^-1) draw.
template <class Order>
struct CovarianceBlock {
  Order K;
  UnitData d;
  ColumnMajor beta;
  UnitMatrix effect;
  ColumnMajor prior;
  int df;
  ColumnMajorOut out;  // (G*K) x K stack
  bool deferNormals;  // draw only the normals' probabilities (variates.h)

  struct Scratch {
    double *mean0, *mean1, *r0, *r1, *rss, *H, *wishart, *product, *result, *diag;
    InverseWork inverse;
  };
  // Cholesky factor of H^-1, Bartlett factor
  static std::size_t slotSize(std::size_t K) { return 2 * K * K; }
  static Scratch newScratch(std::size_t K, Arena &a) {
    return Scratch{a.doubles(K), a.doubles(K), a.doubles(K), a.doubles(K),
                   a.square(K), a.square(K), a.square(K), a.square(K),
                   a.square(K), a.doubles(K), a.inverse(K)};
  }

  void prepare(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    double *H[kWideLanes], *Hinv[kWideLanes];
    for (int w = 0; w < u.count; w++) {
      scaleMatrix(u.first + w, s.unit[w]);
      H[w] = s.unit[w].H;
      Hinv[w] = u.slot[w];
    }
    invertGroup(K, H, Hinv, u.count, s.unit[0].inverse, s.wide);
    for (int w = 0; w < u.count; w++) choleskyDense(Hinv[w], K, s.unit[w].diag);
  }
  // s.H = lambda_g * (residual sums of squares) + priorScale.
  void scaleMatrix(std::size_t g, const Scratch &s) const {
    for (int i = 0; i < K * K; i++) s.rss[i] = 0.0;
    // Means of the two groups' replicates: beta_g, and beta_g + the effect.
    for (int k = 0; k < K; k++) {
      s.mean0[k] = beta(g, k);
      s.mean1[k] = beta(g, k) + effect(g, k);
    }
    for (std::size_t t = 0; t < d.T; t++) {
      for (int k = 0; k < K; k++) {
        std::size_t col = d.offsets[k] + t;
        s.r0[k] = d.y0(g, col) - s.mean0[k];
        s.r1[k] = d.y1(g, col) - s.mean1[k];
      }
      // Both triangles in full: r*c and c*r round alike, so rss stays
      // exactly symmetric.
      for (int r = 0; r < K; r++)
        for (int c = 0; c < K; c++) {
          double both = s.r0[r] * s.r0[c] + s.r1[r] * s.r1[c];
          s.rss[r * K + c] = s.rss[r * K + c] + both;
        }
    }
    for (int r = 0; r < K; r++)
      for (int c = 0; c < K; c++) {
        s.rss[r * K + c] = s.rss[r * K + c] * d.lambda[g];
        s.H[r * K + c] = s.rss[r * K + c] + prior(r, c);
      }
  }
  template <class Variates>
  void draw(std::size_t, double *slot, Variates &v) const {
    v.bartlett(df, K, slot + d.K * d.K);
  }
  void finish(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    double *wishart[kWideLanes], *result[kWideLanes];
    for (int w = 0; w < u.count; w++) {
      const Scratch &t = s.unit[w];
      double *B = u.slot[w] + d.K * d.K;
      if (deferNormals)
        for (int j = 1; j < K; j++) normalsFromProbabilities(j, B + j, K);
      wishartProduct(K, B, u.slot[w], t.product, t.wishart);
      wishart[w] = t.wishart;
      result[w] = t.result;
    }
    invertGroup(K, wishart, result, u.count, s.unit[0].inverse, s.wide);
    for (int w = 0; w < u.count; w++) {
      std::size_t g = u.first + w;
      for (int r = 0; r < K; r++)
        for (int c = 0; c < K; c++) out(g * d.K + r, c) = result[w][r * K + c];
    }
  }
  bool finite(std::size_t g) const {
    for (int c = 0; c < K; c++)
      for (int r = 0; r < K; r++)
        if (!std::isfinite(out(g * d.K + r, c))) return false;
    return true;
  }
};

// ---- alpha ----------------------------------------------------------------


// Model: the T replicates of unit g in Y1 are N(m_g + alpha_g, S_g /
// lambda_g), with m_g = beta_g (plus a known shift) known; alpha_g = 0 with
// probability 1 - p_g, otherwise alpha_g ~ N(0, SigmaAlpha), p_g = slabProb *
// slabWeight_g.  Full conditional: the slab with probability q_g (from the
// log-odds of the evidence and the prior odds), and then alpha_g ~ N(mu_g,
// C_g) with C_g = (SigmaAlpha^-1 + T lambda_g S_g^-1)^-1 and mu_g = lambda_g
// C_g S_g^-1 s_g.  The covariances of the evidence are the same for every
// replicate of a unit, so each is inverted and its log-determinant taken once
// per unit; SigmaAlpha^-1 is the same for every unit and is formed once.
template <class Order>
struct SpikeSlabBlock {
  Order K;
  UnitData d;
  Evidence evidence;
  ColumnMajor beta;
  KnownShift shift;
  ColumnMajor stack, slab;
  const double *slabInv;  // SigmaAlpha^-1, dense
  const double *slabWeight;
  double slabProb;
  ColumnMajorOut out;  // G x K
  double *stackInverse;  // where to keep the units' S_g^-1, or null
  bool deferNormals;  // draw only the normals' probabilities (variates.h)
  double *probability;  // where to write each unit's q_g (AlphaInputs), or null

  struct Scratch {
    double *Sg, *v1, *v1Copy, *v0, *v0Copy, *slabPrecision, *spikePrecision,
        *Sinv, *precision, *cov, *product, *known, *resid, *sum, *v, *zeros,
        *diag, *mean, *slabR, *spikeR;  // slabR, spikeR: diagonals of R
    InverseWork inverse;
    DensityWork density;
  };
  // q, slab flag, the sum of the residuals s_g, normals
  static std::size_t slotSize(std::size_t K) { return 2 + 2 * K; }
  static Scratch newScratch(std::size_t K, Arena &a) {
    Scratch s{a.square(K), a.square(K), a.square(K), a.square(K),
              a.square(K), a.square(K), a.square(K), a.square(K),
              a.square(K), a.square(K), a.square(K), a.doubles(K),
              a.doubles(K), a.doubles(K), a.doubles(K), a.doubles(K),
              a.doubles(K), a.doubles(K), a.doubles(K), a.doubles(K),
              a.inverse(K), a.density(K)};
    for (std::size_t k = 0; k < K; k++) s.zeros[k] = 0.0;
    return s;
  }

  // The slab probability q_g.  The slab posterior C_g, mu_g is formed in
  // finish, for the units drawn into the slab only.
  void prepare(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    bool perReplicate = evidence == Evidence::PerReplicate;
    bool scored = perReplicate || d.T > 0;
    if (scored) {
      double *v1[kWideLanes], *v0[kWideLanes], *slabP[kWideLanes], *spikeP[kWideLanes];
      for (int w = 0; w < u.count; w++) {
        const Scratch &t = s.unit[w];
        evidenceCovariances(u.first + w, perReplicate, t);
        v1[w] = t.v1;
        v0[w] = t.v0;
        slabP[w] = t.slabPrecision;
        spikeP[w] = t.spikePrecision;
      }
      invertGroup(K, v1, slabP, u.count, s.unit[0].inverse, s.wide);
      invertGroup(K, v0, spikeP, u.count, s.unit[0].inverse, s.wide);
      double *copy[kWideLanes], *r[kWideLanes];
      for (int w = 0; w < u.count; w++) {
        copy[w] = s.unit[w].v1Copy;
        r[w] = s.unit[w].slabR;
      }
      qrDiagonalGroup(K, copy, r, u.count, s.unit[0].density, s.wide);
      for (int w = 0; w < u.count; w++) {
        copy[w] = s.unit[w].v0Copy;
        r[w] = s.unit[w].spikeR;
      }
      qrDiagonalGroup(K, copy, r, u.count, s.unit[0].density, s.wide);
    }
    for (int w = 0; w < u.count; w++)
      slabProbability(u.first + w, scored, u.slot[w], s.unit[w]);
  }
  // The covariances of what is scored under the slab (v1) and the spike (v0):
  // one residual, or their mean.  Each also in a copy, for its determinant.
  void evidenceCovariances(std::size_t g, bool perReplicate, const Scratch &s) const {
    double lg = d.lambda[g];
    double spread = perReplicate ? lg : lg * static_cast<double>(d.T);
    unitCovariance(stack, g, K, s.Sg);
    for (int i = 0; i < K; i++)
      for (int j = 0; j < K; j++) {
        double spike = s.Sg[i * K + j] / spread;
        s.v1[i * K + j] = s.v1Copy[i * K + j] = spike + slab(i, j);
        s.v0[i * K + j] = s.v0Copy[i * K + j] = spike;
      }
  }
  // q_g into the slot, with s_g; the precisions of the evidence and the
  // diagonals of their QR factors are formed.
  void slabProbability(std::size_t g, bool scored, double *slot, const Scratch &s) const {
    bool perReplicate = evidence == Evidence::PerReplicate;
    double nTd = static_cast<double>(d.T);
    double slabLogDet = 0.0, spikeLogDet = 0.0;
    if (scored) {
      slabLogDet = logDeterminantOf(K, s.slabR);
      spikeLogDet = logDeterminantOf(K, s.spikeR);
    }
    for (int k = 0; k < K; k++) {
      s.sum[k] = 0.0;
      s.known[k] = shift ? beta(g, k) + shift(g, k) : beta(g, k);
    }
    double L1 = 0.0, L0 = 0.0;
    for (std::size_t t = 0; t < d.T; t++) {
      for (int k = 0; k < K; k++) {
        s.resid[k] = d.y1(g, d.offsets[k] + t) - s.known[k];
        s.sum[k] = s.sum[k] + s.resid[k];
      }
      if (perReplicate) {
        L1 = L1 + densityAt(K, s.resid, s.zeros, s.slabPrecision, slabLogDet, s.density);
        L0 = L0 + densityAt(K, s.resid, s.zeros, s.spikePrecision, spikeLogDet, s.density);
      }
    }
    if (!perReplicate && scored) {
      for (int k = 0; k < K; k++) s.resid[k] = s.sum[k] / nTd;
      L1 = densityAt(K, s.resid, s.zeros, s.slabPrecision, slabLogDet, s.density);
      L0 = densityAt(K, s.resid, s.zeros, s.spikePrecision, spikeLogDet, s.density);
    }
    double p = slabProb * slabWeight[g];
    double z = (L1 - L0) + std::log(p / (1.0 - p));
    double q;
    if (z > LOG_ODDS_LIMIT) {
      q = 1.0;
    } else if (z < -LOG_ODDS_LIMIT) {
      q = 0.0;
    } else {
      double e = std::exp(z);
      q = e / (1.0 + e);
    }
    slot[0] = q;
    if (probability)
      probability[g] = z < -LOG_ODDS_LIMIT ? std::exp(z) / (1.0 + std::exp(z)) : q;
    for (int k = 0; k < K; k++) slot[2 + k] = s.sum[k];
  }
  template <class Variates>
  void draw(std::size_t, double *slot, Variates &v) const {
    double u = v.uniform();
    bool inSlab = slot[0] > u;
    slot[1] = inSlab ? 1.0 : 0.0;
    if (!inSlab) return;
    v.normals(K, slot + 2 + d.K);
  }
  // The draw of a unit in the slab from N(mu_g, C_g); 0 in the spike.  S_g^-1
  // is formed for the slab units, and for every unit when it is kept for the
  // next beta draw.
  void finish(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    double *Sg[kWideLanes], *Sinv[kWideLanes], *precision[kWideLanes],
        *cov[kWideLanes];
    int lane[kWideLanes];
    int n = 0;  // the group's units whose S_g^-1 is formed: lanes lane[0..n)
    for (int w = 0; w < u.count; w++) {
      std::size_t g = u.first + w;
      bool inSlab = u.slot[w][1] != 0.0;
      if (!inSlab)
        for (int k = 0; k < K; k++) out(g, k) = 0.0;
      if (!inSlab && !stackInverse) continue;
      Sg[n] = s.unit[w].Sg;
      Sinv[n] = stackInverse ? stackInverse + g * d.K * d.K : s.unit[w].Sinv;
      unitCovariance(stack, g, K, Sg[n]);
      lane[n++] = w;
    }
    invertGroup(K, Sg, Sinv, n, s.unit[0].inverse, s.wide);
    int m = 0;  // of those, the slab units
    for (int i = 0; i < n; i++) {
      int w = lane[i];
      if (u.slot[w][1] == 0.0) continue;
      const Scratch &t = s.unit[w];
      double c = static_cast<double>(d.T) * d.lambda[u.first + w];
      for (int e = 0; e < K * K; e++) t.precision[e] = slabInv[e] + c * Sinv[i][e];
      Sinv[m] = Sinv[i];
      precision[m] = t.precision;
      cov[m] = t.cov;
      lane[m++] = w;
    }
    invertGroup(K, precision, cov, m, s.unit[0].inverse, s.wide);
    for (int i = 0; i < m; i++) {
      int w = lane[i];
      std::size_t g = u.first + w;
      const Scratch &t = s.unit[w];
      double *slot = u.slot[w], *normals = slot + 2 + d.K;
      if (deferNormals) normalsFromProbabilities(K, normals);
      posteriorMean(t.cov, Sinv[i], slot + 2, d.lambda[g], K, t.product, t.v, t.mean);
      choleskyDense(t.cov, K, t.diag);
      matVec(t.cov, normals, K, t.v);
      for (int k = 0; k < K; k++) out(g, k) = t.mean[k] + t.v[k];
    }
  }
  bool finite(std::size_t g) const { return rowFinite(out, g, K); }
};

// ---- Running a block -----------------------------------------------------

// The batches of a block in flight at once, with workers.  A block's batch
// is prepared as soon as the block before has finished the same units,
// while R's thread still draws that block, so the more batches the slots
// hold, the more the arithmetic of a block with few variates (alpha)
// overlaps the drawing of one with many (S) instead of waiting for it.  The
// slots of a block take about kSlotBytes at most, whatever G, and no more
// batches than G units make; every thread keeps at least two in flight.
constexpr std::size_t kSlotBytes = std::size_t{2} << 20;

inline std::size_t slotBatches(std::size_t slotSize, int threads,
                               std::size_t batch, std::size_t G) {
  if (threads < 2) return 1;
  std::size_t least = static_cast<std::size_t>(2 * threads + 2);
  std::size_t fit = kSlotBytes / (batch * slotSize * sizeof(double));
  std::size_t all = (G + batch - 1) / batch;
  return std::max(least, std::min(fit, all));
}

/**
 * The workspace of a block for one call: slots for `ring` batches of
 * `batch` units, and kernel scratch for every thread.  Made on R's thread,
 * before any unit runs.
 */
template <class Block>
struct BlockWork {
  std::size_t K, batch, ring, slotSize;
  double *slots;
  std::vector<GroupScratch<typename Block::Scratch>> scratch;

  BlockWork(std::size_t K, int threads, std::size_t batch, std::size_t G)
      : K(K), batch(batch),
        ring(slotBatches(Block::slotSize(K), threads, batch, G)),
        slotSize(Block::slotSize(K)) {
    slots = newVector(ring * batch * slotSize);
    for (int t = 0; t < threads; t++) {
      Arena arena(K, threads > 1);
      GroupScratch<typename Block::Scratch> s;
      for (auto &unit : s.unit) unit = Block::newScratch(K, arena);
      s.wide = arena.doubles(wideInverseScratch(K));
      scratch.push_back(s);
    }
  }
};

/**
 * A block's units as a job: batch b holds units b*batch .. (b+1)*batch - 1.
 * It is complete when every unit's draw is finite.  Its variates come from
 * R's generator, drawn on R's thread, or, given `streams`, from each unit's
 * counter-based stream, drawn where the unit is prepared.
 */
template <class Block>
class BlockJob : public UnitJob {
 public:
  BlockJob(const Block &block, BlockWork<Block> &work, std::size_t G,
           LoadedGenerator &rng, const UnitStreams *streams = nullptr,
           DrawnBlock kind = DrawnBlock::None)
      : block_(block), work_(work), G_(G), rng_(rng), streams_(streams),
        kind_(static_cast<std::uint32_t>(kind)) {}

  std::size_t batches() const override {
    return (G_ + work_.batch - 1) / work_.batch;
  }
  std::size_t slots() const override { return work_.ring; }
  bool drawsOnMainThread() const override { return streams_ == nullptr; }
  void prepare(std::size_t b, int thread) override {
    const auto &scratch = work_.scratch[thread];
    forGroups(b, [&](const UnitGroup &u) {
      block_.prepare(u, scratch);
      if (streams_ == nullptr) return;
      for (int w = 0; w < u.count; w++) {
        std::size_t g = u.first + w;
        CounterVariates v{UnitStream(streams_->key, streams_->sweep, kind_,
                                     static_cast<std::uint32_t>(streams_->offset + g))};
        block_.draw(g, u.slot[w], v);
      }
    });
  }
  void draw(std::size_t b) override {
    if (streams_ != nullptr) return;
    rng_.load();
    RVariates v{block_.deferNormals};
    forUnits(b, [&](std::size_t g, double *slot) { block_.draw(g, slot, v); });
  }
  void finish(std::size_t b, int thread) override {
    const auto &scratch = work_.scratch[thread];
    bool finite = true;
    forGroups(b, [&](const UnitGroup &u) {
      block_.finish(u, scratch);
      for (int w = 0; w < u.count; w++) finite = block_.finite(u.first + w) && finite;
    });
    if (!finite) finite_.store(false, std::memory_order_relaxed);
  }
  bool complete() override { return finite_.load(std::memory_order_relaxed); }

 private:
  template <class F>
  void forGroups(std::size_t b, F f) {
    double *base = work_.slots + (b % work_.ring) * work_.batch * work_.slotSize;
    std::size_t first = b * work_.batch, last = first + work_.batch;
    if (last > G_) last = G_;
    for (std::size_t g = first; g < last; g += kWideLanes) {
      UnitGroup u;
      u.first = g;
      u.count = static_cast<int>(std::min<std::size_t>(kWideLanes, last - g));
      for (int w = 0; w < u.count; w++)
        u.slot[w] = base + (g - first + w) * work_.slotSize;
      f(u);
    }
  }
  template <class F>
  void forUnits(std::size_t b, F f) {
    double *base = work_.slots + (b % work_.ring) * work_.batch * work_.slotSize;
    std::size_t first = b * work_.batch, last = first + work_.batch;
    if (last > G_) last = G_;
    for (std::size_t g = first; g < last; g++)
      f(g, base + (g - first) * work_.slotSize);
  }

  const Block &block_;
  BlockWork<Block> &work_;
  std::size_t G_;
  LoadedGenerator &rng_;
  const UnitStreams *streams_;
  std::uint32_t kind_;
  std::atomic<bool> finite_{true};
};

/** Units per batch: a few hundred microseconds of arithmetic. */
inline std::size_t batchUnits(std::size_t K) {
  std::size_t b = 4096 / (K * K + 1);
  return b < 4 ? 4 : (b > 256 ? 256 : b);
}

#endif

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
// belongs to the thread that runs the step.  The unit loops are templates on
// the order K (withOrder in linalg.h).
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
    std::size_t doubles = 16 * (K * K + 8) + 40 * (K + 8) + 16;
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

  struct Scratch {
    double *cov, *precision, *mean, *resid, *q;
    InverseWork inverse;
  };
  static constexpr std::size_t slotSize(std::size_t) { return 2; }
  static Scratch newScratch(std::size_t K, Arena &a) {
    return Scratch{a.square(K), a.square(K), a.doubles(K), a.doubles(K),
                   a.doubles(K), a.inverse(K)};
  }

  void prepare(std::size_t g, double *slot, const Scratch &s) const {
    double r = 1.0 / d.lambda[g];
    for (int i = 0; i < K; i++)
      for (int j = 0; j < K; j++) s.cov[i * K + j] = stack(g * d.K + i, j) * r;
    invertDense(s.cov, K, s.precision, s.inverse);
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
  void draw(std::size_t g, double *slot) const { out[g] = normalVariate(slot[0], slot[1]); }
  void finish(std::size_t, double *, const Scratch &) const {}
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

  void prepare(std::size_t g, double *slot, const Scratch &s) const {
    double *mean = slot, *cov = slot + d.K;
    double lg = d.lambda[g];
    for (int k = 0; k < K; k++) s.sum[k] = 0.0;
    for (std::size_t t = 0; t < d.T; t++)
      for (int k = 0; k < K; k++) {
        std::size_t col = d.offsets[k] + t;
        double dif = d.y1(g, col) - effect(g, k);
        double e = d.y0(g, col) + dif;
        s.sum[k] = s.sum[k] + e;
      }
    const double *Sinv = s.Sinv;
    if (stackInverse) {
      Sinv = stackInverse + g * d.K * d.K;
    } else {
      unitCovariance(stack, g, K, s.work);
      invertDense(s.work, K, s.Sinv, s.inverse);
    }
    double c = twiceAsDouble(d.T) * lg;
    for (int i = 0; i < K * K; i++) s.precision[i] = Sinv[i] * c;
    invertDense(s.precision, K, cov, s.inverse);
    posteriorMean(cov, Sinv, s.sum, lg, K, s.product, s.v, mean);
    choleskyDense(cov, K, s.diag);
  }
  void draw(std::size_t, double *slot) const {
    double *normals = slot + d.K + d.K * d.K;
    for (int i = 0; i < K; i++) normals[i] = normalVariate(0.0, 1.0);
  }
  void finish(std::size_t g, double *slot, const Scratch &s) const {
    const double *mean = slot, *factor = slot + d.K;
    matVec(factor, slot + d.K + d.K * d.K, K, s.v);
    for (int i = 0; i < K; i++) out(g, i) = mean[i] + s.v[i];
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

  void prepare(std::size_t g, double *slot, const Scratch &s) const {
    double *Hinv = slot;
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
    invertDense(s.H, K, Hinv, s.inverse);
    choleskyDense(Hinv, K, s.diag);
  }
  void draw(std::size_t, double *slot) const {
    double *B = slot + d.K * d.K;
    bartlettDiagonal(df, K, B);
    bartlettNormals(K, B);
  }
  void finish(std::size_t g, double *slot, const Scratch &s) const {
    wishartProduct(K, slot + d.K * d.K, slot, s.product, s.wishart);
    invertDense(s.wishart, K, s.result, s.inverse);
    for (int r = 0; r < K; r++)
      for (int c = 0; c < K; c++) out(g * d.K + r, c) = s.result[r * K + c];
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

  struct Scratch {
    double *Sg, *v1, *v1Copy, *v0, *v0Copy, *slabPrecision, *spikePrecision,
        *Sinv, *precision, *cov, *product, *known, *resid, *sum, *v, *zeros,
        *diag, *mean;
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
              a.doubles(K), a.doubles(K), a.inverse(K), a.density(K)};
    for (std::size_t k = 0; k < K; k++) s.zeros[k] = 0.0;
    return s;
  }

  // The slab probability q_g.  The slab posterior C_g, mu_g is formed in
  // finish, for the units drawn into the slab only.
  void prepare(std::size_t g, double *slot, const Scratch &s) const {
    double lg = d.lambda[g];
    double nTd = static_cast<double>(d.T);
    unitCovariance(stack, g, K, s.Sg);
    bool perReplicate = evidence == Evidence::PerReplicate;
    // The spike covariance of what is scored: one residual, or their mean.
    double spread = perReplicate ? lg : lg * nTd;
    bool scored = perReplicate || d.T > 0;
    double slabLogDet = 0.0, spikeLogDet = 0.0;
    if (scored) {
      for (int i = 0; i < K; i++)
        for (int j = 0; j < K; j++) {
          double spike = s.Sg[i * K + j] / spread;
          s.v1[i * K + j] = s.v1Copy[i * K + j] = spike + slab(i, j);
          s.v0[i * K + j] = s.v0Copy[i * K + j] = spike;
        }
      slabLogDet = factorDensity(K, s.v1, s.v1Copy, s.slabPrecision, s.density);
      spikeLogDet = factorDensity(K, s.v0, s.v0Copy, s.spikePrecision, s.density);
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
    for (int k = 0; k < K; k++) slot[2 + k] = s.sum[k];
  }
  void draw(std::size_t, double *slot) const {
    double u = uniformVariate();
    bool inSlab = slot[0] > u;
    slot[1] = inSlab ? 1.0 : 0.0;
    if (!inSlab) return;
    double *normals = slot + 2 + d.K;
    for (int i = 0; i < K; i++) normals[i] = normalVariate(0.0, 1.0);
  }
  // The draw of a unit in the slab from N(mu_g, C_g); 0 in the spike.  S_g^-1
  // is formed for the slab units, and for every unit when it is kept for the
  // next beta draw.
  void finish(std::size_t g, double *slot, const Scratch &s) const {
    bool inSlab = slot[1] != 0.0;
    double *Sinv = stackInverse ? stackInverse + g * d.K * d.K : s.Sinv;
    if (inSlab || stackInverse) {
      unitCovariance(stack, g, K, s.Sg);
      invertDense(s.Sg, K, Sinv, s.inverse);
    }
    if (!inSlab) {
      for (int k = 0; k < K; k++) out(g, k) = 0.0;
      return;
    }
    double lg = d.lambda[g];
    double c = static_cast<double>(d.T) * lg;
    for (int i = 0; i < K * K; i++) s.precision[i] = slabInv[i] + c * Sinv[i];
    invertDense(s.precision, K, s.cov, s.inverse);
    posteriorMean(s.cov, Sinv, slot + 2, lg, K, s.product, s.v, s.mean);
    choleskyDense(s.cov, K, s.diag);
    matVec(s.cov, slot + 2 + d.K, K, s.v);
    for (int i = 0; i < K; i++) out(g, i) = s.mean[i] + s.v[i];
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
  std::vector<typename Block::Scratch> scratch;

  BlockWork(std::size_t K, int threads, std::size_t batch, std::size_t G)
      : K(K), batch(batch),
        ring(slotBatches(Block::slotSize(K), threads, batch, G)),
        slotSize(Block::slotSize(K)) {
    slots = newVector(ring * batch * slotSize);
    for (int t = 0; t < threads; t++) {
      Arena arena(K, threads > 1);
      scratch.push_back(Block::newScratch(K, arena));
    }
  }
};

/**
 * A block's units as a job: batch b holds units b*batch .. (b+1)*batch - 1.
 * It is complete when every unit's draw is finite.
 */
template <class Block>
class BlockJob : public UnitJob {
 public:
  BlockJob(const Block &block, BlockWork<Block> &work, std::size_t G,
           LoadedGenerator &rng)
      : block_(block), work_(work), G_(G), rng_(rng) {}

  std::size_t batches() const override {
    return (G_ + work_.batch - 1) / work_.batch;
  }
  std::size_t slots() const override { return work_.ring; }
  void prepare(std::size_t b, int thread) override {
    const auto &scratch = work_.scratch[thread];
    forUnits(b, [&](std::size_t g, double *slot) { block_.prepare(g, slot, scratch); });
  }
  void draw(std::size_t b) override {
    rng_.load();
    forUnits(b, [&](std::size_t g, double *slot) { block_.draw(g, slot); });
  }
  void finish(std::size_t b, int thread) override {
    const auto &scratch = work_.scratch[thread];
    bool finite = true;
    forUnits(b, [&](std::size_t g, double *slot) {
      block_.finish(g, slot, scratch);
      finite = block_.finite(g) && finite;
    });
    if (!finite) finite_.store(false, std::memory_order_relaxed);
  }
  bool complete() override { return finite_.load(std::memory_order_relaxed); }

 private:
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
  std::atomic<bool> finite_{true};
};

/** Units per batch: a few hundred microseconds of arithmetic. */
inline std::size_t batchUnits(std::size_t K) {
  std::size_t b = 4096 / (K * K + 1);
  return b < 4 ? 4 : (b > 256 ? 256 : b);
}

#endif

// The shift-slab block: its kernel (the model is in block_shift_slab.h).

#include "block_shift_slab.h"

#include <cmath>

#include "block_alpha.h"  // LOG_ODDS_LIMIT
#include "block_job.h"

namespace {

// Draws each unit's slab-or-spike choice, alfa0_g and alpha_g together, in steps that pass their
// results through the unit's slot. prepare() scores both choices from the residuals of Y1 and
// leaves there the slab probability and alfa0_g's mean and sd under each. draw() turns these into
// the choice, alfa0_g and, in the slab, K raw normals, which finish() scales into alpha_g.
// Variates are taken in draw() alone, and a unit's steps must run in this order.
template <class Order>
struct ShiftSlabBlock {
  Order K;
  UnitData d;
  ColumnMajor beta, stack, slab;
  const double *slabInv;  // SigmaAlpha^-1, dense
  const double *slabWeight;
  double slabProb;
  ColumnMajorOut alpha;  // G x K
  double *alfa0;         // G
  double *stackInverse;
  double *probability;
  bool deferNormals = false;  // the normals are drawn whole

  using Shared = SlabInverse;
  static ShiftSlabBlock make(Order K, const ShiftSlabInputs &a, bool, Shared &s) {
    ColumnMajor slab{a.SigmaAlpha, a.d.K};
    s.invert(slab, K);
    return ShiftSlabBlock{K, a.d, a.beta, a.stack, slab, s.inverse,
                          a.slabWeight, a.slabProb, a.alpha, a.alfa0,
                          a.stackInverse, a.probability};
  }

  struct Scratch {
    double *Sg, *M, *work, *P, *Sinv, *precision, *cov, *product, *rbar, *Pr,
        *resid, *v, *mean, *diag;
    InverseWork inverse;
  };
  // q, slab flag, alfa0's mean and sd in the slab and in the spike, s_g,
  // normals
  static std::size_t slotSize(std::size_t K) { return 6 + 2 * K; }
  // The arrays go in the order of Scratch's fields: eight K x K squares, six K-vectors, then the
  // inverse's workspace.
  static Scratch newScratch(std::size_t K, Arena &a) {
    return Scratch{a.square(K), a.square(K), a.square(K), a.square(K),
                   a.square(K), a.square(K), a.square(K), a.square(K),
                   a.doubles(K), a.doubles(K), a.doubles(K), a.doubles(K),
                   a.doubles(K), a.doubles(K), a.inverse(K)};
  }

  void prepare(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    for (int w = 0; w < u.count; w++) unitPrepare(u.first + w, u.slot[w], s.unit[w]);
  }

  void unitPrepare(std::size_t g, double *slot, const Scratch &s) const {
    double nT = static_cast<double>(d.T1);
    double spread = d.lambda[g] * nT;
    // With K = 3 the slot holds 12 doubles: the residual sums at 6..8, the normals at 9..11. The
    // sums stay there for unitFinish().
    double *sum = slot + 6;
    for (int k = 0; k < K; k++) sum[k] = 0.0;
    for (std::size_t t = 0; t < d.T1; t++)
      for (int k = 0; k < K; k++) {
        double r = d.y1(g, d.offsets1[k] + t) - beta(g, k);
        sum[k] = sum[k] + r;
      }
    for (int k = 0; k < K; k++) s.rbar[k] = sum[k] / nT;
    unitCovariance(stack, g, K, s.Sg);
    for (int i = 0; i < K * K; i++) s.M[i] = s.Sg[i] / spread;
    // The spike is scored before M is rebuilt for the slab, because both calls share M, P and the
    // other scratch.
    double spike = integrated(s, slot + 4);
    for (int i = 0; i < K; i++)
      for (int j = 0; j < K; j++) s.M[i * K + j] = s.Sg[i * K + j] / spread + slab(i, j);
    double inSlab = integrated(s, slot + 2);
    double p = slabProb * slabWeight[g];
    // The constant left out of both integrals cancels in the difference. With slabProb 0.5 and
    // weight 0.4, p = 0.2 adds log(0.25), about -1.39, to the log odds.
    double z = (inSlab - spike) + std::log(p / (1.0 - p));
    slot[0] = slabProbabilityOf(z, probability ? probability + g : nullptr);
  }

  // The log of the integral over alfa0_g of N(rbar; alfa0_g 1, M) (M in
  // s.M, kept), and alfa0_g's mean and sd given it into moments[0..1].
  double integrated(const Scratch &s, double *moments) const {
    // Inverting overwrites its input, so it gets a copy: shiftIntegral() still needs M to factor.
    for (int i = 0; i < K * K; i++) s.work[i] = s.M[i];
    invertDense(s.work, K, s.P, s.inverse);
    return shiftIntegral(s.rbar, s.M, s.P, K, s.work, s.diag, s.Pr, moments);
  }

  template <class Variates>
  void draw(std::size_t g, double *slot, Variates &v) const {
    drawShiftChoice(slot, K, alfa0[g], slot + 6 + d.K, v);
  }

  void finish(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    for (int w = 0; w < u.count; w++) unitFinish(u.first + w, u.slot[w], s.unit[w]);
  }

  void unitFinish(std::size_t g, const double *slot, const Scratch &s) const {
    bool inSlab = slot[1] != 0.0;
    if (!inSlab)
      for (int k = 0; k < K; k++) alpha(g, k) = 0.0;
    // A spike unit still needs S_g^-1 when the caller collects the inverses in stackInverse.
    if (!inSlab && !stackInverse) return;
    double *Sinv = stackInverse ? stackInverse + g * d.K * d.K : s.Sinv;
    unitCovariance(stack, g, K, s.Sg);
    invertDense(s.Sg, K, Sinv, s.inverse);
    if (!inSlab) return;
    double nT = static_cast<double>(d.T1);
    double c = nT * d.lambda[g];
    for (int e = 0; e < K * K; e++) s.precision[e] = slabInv[e] + c * Sinv[e];
    invertDense(s.precision, K, s.cov, s.inverse);
    // slot[6 + k] is a sum over T1 replicates, so the drawn alfa0_g is taken off T1 times.
    double shifted = nT * alfa0[g];
    for (int k = 0; k < K; k++) s.resid[k] = slot[6 + k] - shifted;
    posteriorMean(s.cov, Sinv, s.resid, d.lambda[g], K, s.product, s.v, s.mean);
    choleskyDense(s.cov, K, s.diag);
    // s.v was posteriorMean()'s work space and is free again, the mean being in s.mean.
    matVec(s.cov, slot + 6 + d.K, K, s.v);
    for (int k = 0; k < K; k++) alpha(g, k) = s.mean[k] + s.v[k];
  }

  bool finite(std::size_t g) const {
    return std::isfinite(alfa0[g]) && rowFinite(alpha, g, K);
  }
};

}  // namespace

template <>
std::unique_ptr<BlockStage<ShiftSlabInputs>> newStage<ShiftSlabInputs>(const StagePlan &plan) {
  return stageOf<ShiftSlabBlock, ShiftSlabInputs>(plan);
}

// The integrated shift-slab block: its kernel (the model is in
// block_integrated_shift_slab.h).

#include "block_integrated_shift_slab.h"

#include <cmath>

#include "block_alpha.h"             // slabProbabilityOf
#include "block_integrated_slab.h"  // differenceFactor
#include "block_job.h"

namespace {

template <class Order>
struct IntegratedShiftSlabBlock {
  Order K;
  UnitData d;
  ColumnMajor stack, slab;
  const double *slabInv;  // SigmaAlpha^-1, dense
  const double *slabWeight;
  double slabProb;
  ColumnMajorOut alpha;  // G x K
  double *alfa0;         // G
  double *probability;
  double *stackInverse;  // where to keep the units' S_g^-1, or null
  bool deferNormals = false;  // the normals are drawn whole

  using Shared = SlabInverse;
  static IntegratedShiftSlabBlock make(Order K, const IntegratedShiftSlabInputs &a,
                                       bool, Shared &s) {
    ColumnMajor slab{a.SigmaAlpha, a.d.K};
    s.invert(slab, K);
    return IntegratedShiftSlabBlock{K, a.d, a.stack, slab, s.inverse,
                                    a.slabWeight, a.slabProb, a.alpha, a.alfa0,
                                    a.probability, a.stackInverse};
  }

  struct Scratch {
    double *Sinv, *V, *M, *work, *P, *precision, *cov, *product, *sum0, *sum1,
        *Pd, *resid, *mean, *v, *diag;
    InverseWork inverse;
  };
  // q, slab flag, alfa0's mean and sd in the slab and in the spike, the
  // difference of the group means, normals, V^-1
  static std::size_t slotSize(std::size_t K) { return 6 + 2 * K + K * K; }
  static Scratch newScratch(std::size_t K, Arena &a) {
    return Scratch{a.square(K), a.square(K), a.square(K), a.square(K),
                   a.square(K), a.square(K), a.square(K), a.square(K), a.doubles(K),
                   a.doubles(K), a.doubles(K), a.doubles(K), a.doubles(K),
                   a.doubles(K), a.doubles(K), a.inverse(K)};
  }

  void prepare(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    for (int w = 0; w < u.count; w++) unitPrepare(u.first + w, u.slot[w], s.unit[w]);
  }

  // q_g into the slot, with alfa0's moments given each choice, dif_g and
  // V^-1.
  void unitPrepare(std::size_t g, double *slot, const Scratch &s) const {
    double *dif = slot + 6, *Vinv = slot + 6 + 2 * d.K;
    double *Sinv = stackInverse ? stackInverse + g * d.K * d.K : s.Sinv;
    groupDifference(d, g, K, s.sum0, s.sum1, dif);
    differenceCovariance(d, stack, g, K, s.work, Sinv, s.inverse, s.V, Vinv);
    double spike = integrated(dif, s.V, Vinv, s, slot + 4);
    for (int i = 0; i < K; i++)
      for (int j = 0; j < K; j++) s.M[i * K + j] = s.V[i * K + j] + slab(i, j);
    for (int i = 0; i < K * K; i++) s.work[i] = s.M[i];
    invertDense(s.work, K, s.P, s.inverse);
    double inSlab = integrated(dif, s.M, s.P, s, slot + 2);
    double p = slabProb * slabWeight[g];
    double z = (inSlab - spike) + std::log(p / (1.0 - p));
    slot[0] = slabProbabilityOf(z, probability ? probability + g : nullptr);
  }

  // The log of the integral over alfa0_g of N(dif; alfa0_g 1, M), from M
  // and its inverse P, and alfa0_g's mean and sd given it into
  // moments[0..1].
  double integrated(const double *dif, const double *M, const double *P,
                    const Scratch &s, double *moments) const {
    return shiftIntegral(dif, M, P, K, s.work, s.diag, s.Pd, moments);
  }

  template <class Variates>
  void draw(std::size_t g, double *slot, Variates &v) const {
    drawShiftChoice(slot, K, alfa0[g], slot + 6 + d.K, v);
  }

  void finish(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    for (int w = 0; w < u.count; w++) unitFinish(u.first + w, u.slot[w], s.unit[w]);
  }

  // alpha_g ~ N(C V^-1 (dif - alfa0_g 1), C) in the slab, 0 in the spike.
  void unitFinish(std::size_t g, const double *slot, const Scratch &s) const {
    if (slot[1] == 0.0) {
      for (int k = 0; k < K; k++) alpha(g, k) = 0.0;
      return;
    }
    const double *Vinv = slot + 6 + 2 * d.K;
    for (int i = 0; i < K * K; i++) s.precision[i] = slabInv[i] + Vinv[i];
    invertDense(s.precision, K, s.cov, s.inverse);
    for (int k = 0; k < K; k++) s.resid[k] = slot[6 + k] - alfa0[g];
    matMul(s.cov, Vinv, K, s.product);
    matVec(s.product, s.resid, K, s.mean);
    choleskyDense(s.cov, K, s.diag);
    matVec(s.cov, slot + 6 + d.K, K, s.v);
    for (int k = 0; k < K; k++) alpha(g, k) = s.mean[k] + s.v[k];
  }

  bool finite(std::size_t g) const {
    return std::isfinite(alfa0[g]) && rowFinite(alpha, g, K);
  }
};

}  // namespace

template <>
std::unique_ptr<BlockStage<IntegratedShiftSlabInputs>>
newStage<IntegratedShiftSlabInputs>(const StagePlan &plan) {
  return stageOf<IntegratedShiftSlabBlock, IntegratedShiftSlabInputs>(plan);
}

// The integrated-slab block: its kernel (the model is in
// block_integrated_slab.h).

#include "block_integrated_slab.h"

#include <cmath>

#include "block_alpha.h"  // slabProbabilityOf
#include "block_job.h"

namespace {

template <class Order>
struct IntegratedSlabBlock {
  Order K;
  UnitData d;
  ColumnMajor stack, slab;
  const double *slabInv;  // SigmaAlpha^-1, dense
  const double *slabWeight;
  double slabProb;
  ColumnMajorOut alpha;  // G x K
  double *probability;
  double *stackInverse;  // where to keep the units' S_g^-1, or null
  bool deferNormals = false;  // the normals are drawn whole

  // SigmaAlpha^-1, dense: the same for every unit, formed once per draw.
  struct Shared {
    double *copy, *inverse;
    InverseWork work;
    explicit Shared(std::size_t K)
        : copy(newSquare(K)), inverse(newSquare(K)), work(newInverseWork(K)) {}
  };
  static IntegratedSlabBlock make(Order K, const IntegratedSlabInputs &a, bool,
                                  Shared &s) {
    ColumnMajor slab{a.SigmaAlpha, a.d.K};
    unitCovariance(slab, 0, K, s.copy);
    invertDense(s.copy, K, s.inverse, s.work);
    return IntegratedSlabBlock{K, a.d, a.stack, slab, s.inverse, a.slabWeight,
                               a.slabProb, a.alpha, a.probability,
                               a.stackInverse};
  }

  struct Scratch {
    double *Sinv, *V, *M, *work, *P, *precision, *cov, *product, *sum0, *sum1,
        *Pd, *mean, *v, *diag;
    InverseWork inverse;
  };
  // q, slab flag, the difference of the group means, normals, V^-1
  static std::size_t slotSize(std::size_t K) { return 2 + 2 * K + K * K; }
  static Scratch newScratch(std::size_t K, Arena &a) {
    return Scratch{a.square(K), a.square(K), a.square(K), a.square(K),
                   a.square(K), a.square(K), a.square(K), a.square(K),
                   a.doubles(K), a.doubles(K), a.doubles(K), a.doubles(K),
                   a.doubles(K), a.doubles(K), a.inverse(K)};
  }

  void prepare(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    for (int w = 0; w < u.count; w++) unitPrepare(u.first + w, u.slot[w], s.unit[w]);
  }

  // q_g into the slot, with dif_g and V^-1.  Without replicates there is no
  // evidence: q_g is the prior's, and V^-1 = 0.
  void unitPrepare(std::size_t g, double *slot, const Scratch &s) const {
    double *dif = slot + 2, *Vinv = slot + 2 + 2 * d.K;
    double *Sinv = stackInverse ? stackInverse + g * d.K * d.K : s.Sinv;
    double L1 = 0.0, L0 = 0.0;
    if (d.T > 0) {
      groupDifference(d, g, K, s.sum0, s.sum1, dif);
      differenceCovariance(d, stack, g, K, s.work, Sinv, s.inverse, s.V, Vinv);
      L0 = zeroMeanLogDensity(dif, s.V, Vinv, K, s.work, s.diag, s.Pd);
      for (int i = 0; i < K; i++)
        for (int j = 0; j < K; j++) s.M[i * K + j] = s.V[i * K + j] + slab(i, j);
      for (int i = 0; i < K * K; i++) s.work[i] = s.M[i];
      invertDense(s.work, K, s.P, s.inverse);
      L1 = zeroMeanLogDensity(dif, s.M, s.P, K, s.work, s.diag, s.Pd);
    } else {
      for (int k = 0; k < K; k++) dif[k] = 0.0;
      for (int i = 0; i < K * K; i++) Vinv[i] = 0.0;
      if (stackInverse) {
        unitCovariance(stack, g, K, s.work);
        invertDense(s.work, K, Sinv, s.inverse);
      }
    }
    double p = slabProb * slabWeight[g];
    double z = (L1 - L0) + std::log(p / (1.0 - p));
    slot[0] = slabProbabilityOf(z, probability ? probability + g : nullptr);
  }

  template <class Variates>
  void draw(std::size_t, double *slot, Variates &v) const {
    double u = v.uniform();
    bool inSlab = slot[0] > u;
    slot[1] = inSlab ? 1.0 : 0.0;
    if (inSlab) v.normals(K, slot + 2 + d.K);
  }

  void finish(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    for (int w = 0; w < u.count; w++) unitFinish(u.first + w, u.slot[w], s.unit[w]);
  }

  // alpha_g ~ N(C V^-1 dif, C) in the slab, 0 in the spike.
  void unitFinish(std::size_t g, const double *slot, const Scratch &s) const {
    if (slot[1] == 0.0) {
      for (int k = 0; k < K; k++) alpha(g, k) = 0.0;
      return;
    }
    const double *dif = slot + 2, *Vinv = slot + 2 + 2 * d.K;
    for (int i = 0; i < K * K; i++) s.precision[i] = slabInv[i] + Vinv[i];
    invertDense(s.precision, K, s.cov, s.inverse);
    matMul(s.cov, Vinv, K, s.product);
    matVec(s.product, dif, K, s.mean);
    choleskyDense(s.cov, K, s.diag);
    matVec(s.cov, slot + 2 + d.K, K, s.v);
    for (int k = 0; k < K; k++) alpha(g, k) = s.mean[k] + s.v[k];
  }

  bool finite(std::size_t g) const { return rowFinite(alpha, g, K); }
};

}  // namespace

template <>
std::unique_ptr<BlockStage<IntegratedSlabInputs>> newStage<IntegratedSlabInputs>(
    const StagePlan &plan) {
  return stageOf<IntegratedSlabBlock, IntegratedSlabInputs>(plan);
}

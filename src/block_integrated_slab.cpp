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

  using Shared = SlabInverse;
  static IntegratedSlabBlock make(Order K, const IntegratedSlabInputs &a, bool,
                                  Shared &s) {
    ColumnMajor slab{a.SigmaAlpha, a.d.K};
    s.invert(slab, K);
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

  // q_g into each slot, with dif_g and V^-1, the group's units side by side
  // through each factorisation.  Without replicates there is no evidence:
  // q_g is the prior's, and V^-1 = 0.
  void prepare(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    if (d.T0 == 0 || d.T1 == 0) {
      for (int w = 0; w < u.count; w++) priorOnly(u.first + w, u.slot[w], s.unit[w]);
      return;
    }
    double *a[kWideLanes], *inv[kWideLanes], *Vfactor[kWideLanes], *Mfactor[kWideLanes];
    double spread[kWideLanes];
    // S_g, and V = S_g f / lambda_g; then S_g^-1.
    for (int w = 0; w < u.count; w++) {
      std::size_t g = u.first + w;
      const Scratch &t = s.unit[w];
      groupDifference(d, g, K, t.sum0, t.sum1, u.slot[w] + 2);
      spread[w] = d.lambda[g] / differenceFactor(d);
      unitCovariance(stack, g, K, t.work);
      for (int i = 0; i < K * K; i++) t.V[i] = t.work[i] / spread[w];
      a[w] = t.work;
      inv[w] = unitInverse(g, t);
    }
    invertGroup(K, a, inv, u.count, s.unit[0].inverse, s.wide);
    // V^-1 = S_g^-1 lambda_g / f, M = V + SigmaAlpha; then the factors of V
    // and M, and M^-1.
    for (int w = 0; w < u.count; w++) {
      const Scratch &t = s.unit[w];
      double *Vinv = u.slot[w] + 2 + 2 * d.K;
      for (int i = 0; i < K * K; i++) Vinv[i] = inv[w][i] * spread[w];
      for (int i = 0; i < K; i++)
        for (int j = 0; j < K; j++) t.M[i * K + j] = t.V[i * K + j] + slab(i, j);
      for (int i = 0; i < K * K; i++) {
        t.precision[i] = t.V[i];
        t.work[i] = t.M[i];
        t.cov[i] = t.M[i];
      }
      Vfactor[w] = t.precision;
      a[w] = t.work;
      inv[w] = t.P;
      Mfactor[w] = t.cov;
    }
    choleskyGroup(K, Vfactor, u.count, s.unit[0].diag, s.wide);
    invertGroup(K, a, inv, u.count, s.unit[0].inverse, s.wide);
    choleskyGroup(K, Mfactor, u.count, s.unit[0].diag, s.wide);
    for (int w = 0; w < u.count; w++) {
      std::size_t g = u.first + w;
      const Scratch &t = s.unit[w];
      double *slot = u.slot[w];
      const double *dif = slot + 2, *Vinv = slot + 2 + 2 * d.K;
      double L0 = zeroMeanLogDensity(dif, Vfactor[w], Vinv, K, t.Pd);
      double L1 = zeroMeanLogDensity(dif, Mfactor[w], t.P, K, t.Pd);
      slot[0] = slabProbabilityFor(g, L1, L0);
    }
  }

  // Where unit g's S_g^-1 goes: kept for the beta draw, or scratch.
  double *unitInverse(std::size_t g, const Scratch &s) const {
    return stackInverse ? stackInverse + g * d.K * d.K : s.Sinv;
  }

  void priorOnly(std::size_t g, double *slot, const Scratch &s) const {
    for (int k = 0; k < K; k++) slot[2 + k] = 0.0;
    for (int i = 0; i < K * K; i++) slot[2 + 2 * d.K + i] = 0.0;
    if (stackInverse) {
      unitCovariance(stack, g, K, s.work);
      invertDense(s.work, K, unitInverse(g, s), s.inverse);
    }
    slot[0] = slabProbabilityFor(g, 0.0, 0.0);
  }

  double slabProbabilityFor(std::size_t g, double L1, double L0) const {
    double p = slabProb * slabWeight[g];
    double z = (L1 - L0) + std::log(p / (1.0 - p));
    return slabProbabilityOf(z, probability ? probability + g : nullptr);
  }

  template <class Variates>
  void draw(std::size_t, double *slot, Variates &v) const {
    double u = v.uniform();
    bool inSlab = slot[0] > u;
    slot[1] = inSlab ? 1.0 : 0.0;
    if (inSlab) v.normals(K, slot + 2 + d.K);
  }

  // alpha_g ~ N(C V^-1 dif, C) in the slab, 0 in the spike; the group's
  // slab units side by side through C = (SigmaAlpha^-1 + V^-1)^-1 and its
  // factor.
  void finish(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    double *precision[kWideLanes], *cov[kWideLanes];
    int lane[kWideLanes];
    int n = 0;  // the slab units: lanes lane[0..n)
    for (int w = 0; w < u.count; w++) {
      std::size_t g = u.first + w;
      const double *slot = u.slot[w];
      if (slot[1] == 0.0) {
        for (int k = 0; k < K; k++) alpha(g, k) = 0.0;
        continue;
      }
      const Scratch &t = s.unit[w];
      const double *Vinv = slot + 2 + 2 * d.K;
      for (int i = 0; i < K * K; i++) t.precision[i] = slabInv[i] + Vinv[i];
      precision[n] = t.precision;
      cov[n] = t.cov;
      lane[n++] = w;
    }
    invertGroup(K, precision, cov, n, s.unit[0].inverse, s.wide);
    for (int i = 0; i < n; i++) {
      const Scratch &t = s.unit[lane[i]];
      const double *slot = u.slot[lane[i]];
      matMul(t.cov, slot + 2 + 2 * d.K, K, t.product);
      matVec(t.product, slot + 2, K, t.mean);
    }
    choleskyGroup(K, cov, n, s.unit[0].diag, s.wide);
    for (int i = 0; i < n; i++) {
      std::size_t g = u.first + lane[i];
      const Scratch &t = s.unit[lane[i]];
      matVec(t.cov, u.slot[lane[i]] + 2 + d.K, K, t.v);
      for (int k = 0; k < K; k++) alpha(g, k) = t.mean[k] + t.v[k];
    }
  }

  bool finite(std::size_t g) const { return rowFinite(alpha, g, K); }
};

}  // namespace

template <>
std::unique_ptr<BlockStage<IntegratedSlabInputs>> newStage<IntegratedSlabInputs>(
    const StagePlan &plan) {
  return stageOf<IntegratedSlabBlock, IntegratedSlabInputs>(plan);
}

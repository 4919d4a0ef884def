// The beta block: its kernel (the model is in block_beta.h).

#include "block_beta.h"

#include <cmath>

#include "block_job.h"

namespace {

// Draws each unit's mean vector from its normal full conditional in three steps that share one
// slot per unit. prepare leaves the conditional mean and the Cholesky factor of its covariance
// there, draw adds K variates, and finish combines them as mean plus factor times normals into
// out. The steps must run in that order for a unit, since each reads what the earlier ones left in
// the slot.
template <class Order>
struct BetaBlock {
  Order K;
  UnitData d;
  UnitMatrix effect;
  ColumnMajor stack;
  ColumnMajorOut out;  // G x K
  const double *stackInverse;  // the units' S_g^-1 if known, or null
  bool deferNormals;  // draw only the normals' probabilities (variates.h)

  using Shared = NoShared;
  static BetaBlock make(Order K, const BetaInputs &in, bool defer, Shared &) {
    return BetaBlock{K, in.d, in.effect, in.stack, in.out, in.stackInverse, defer};
  }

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
        // The pointer is recorded before the inverse exists; the group inversion below fills the
        // storage it points to.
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
      // Both pointer arrays are reused for the second inversion, while Sinv still reaches the
      // first result, which the mean needs. With T = 3 and lambda 0.5 the factor cg is 3.
      toInvert[w] = s.unit[w].precision;
      inverse[w] = u.slot[w] + d.K;
      for (int i = 0; i < K * K; i++) toInvert[w][i] = Sinv[w][i] * cg;
    }
    invertGroup(K, toInvert, inverse, u.count, s.unit[0].inverse, s.wide);
    for (int w = 0; w < u.count; w++) {
      const Scratch &t = s.unit[w];
      double *mean = u.slot[w], *cov = inverse[w];
      posteriorMean(cov, Sinv[w], t.sum, d.lambda[u.first + w], K, t.product,
                    t.v, mean);
    }
    // Factorised in place in the slot, so this has to follow posteriorMean, which reads the
    // unfactored covariance.
    choleskyGroup(K, inverse, u.count, s.unit[0].diag, s.wide);
  }
  // s.sum = sum_t (y0_t + y1_t - a_g).
  void residualSums(std::size_t g, const Scratch &s) const {
    for (int k = 0; k < K; k++) s.sum[k] = 0.0;
    for (std::size_t t = 0; t < d.T; t++)
      for (int k = 0; k < K; k++) {
        std::size_t col = d.offsets[k] + t;
        // The effect is taken off before y0 is added; regrouping the sum can change the last bits
        // of the result.
        double dif = d.y1(g, col) - effect(g, k);
        double e = d.y0(g, col) + dif;
        s.sum[k] = s.sum[k] + e;
      }
  }
  template <class Variates>
  void draw(std::size_t, double *slot, Variates &v) const {
    // The normals follow the mean and the K x K factor: for K = 3 they are slot entries 12 to 14
    // of 15.
    v.normals(K, slot + d.K + d.K * d.K);
  }
  void finish(const UnitGroup &u, const GroupScratch<Scratch> &s) const {
    for (int w = 0; w < u.count; w++) {
      double *slot = u.slot[w], *mean = slot, *factor = slot + d.K;
      double *normals = slot + d.K + d.K * d.K, *v = s.unit[w].v;
      // The slot holds probabilities at this point when deferred, so they are converted in place
      // before the product uses them.
      if (deferNormals) normalsFromProbabilities(K, normals);
      matVec(factor, normals, K, v);
      for (int i = 0; i < K; i++) out(u.first + w, i) = mean[i] + v[i];
    }
  }
  bool finite(std::size_t g) const { return rowFinite(out, g, K); }
};

}  // namespace

template <>
std::unique_ptr<BlockStage<BetaInputs>> newStage<BetaInputs>(const StagePlan &plan) {
  return stageOf<BetaBlock, BetaInputs>(plan);
}

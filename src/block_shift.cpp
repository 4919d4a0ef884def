// The alfa0 block: its kernel (the model is in block_shift.h).

#include "block_shift.h"

#include <cmath>

#include "block_job.h"

namespace {

template <class Order>
struct ShiftBlock {
  Order K;
  UnitData d;
  ColumnMajor beta, alpha, stack;
  double *out;  // G doubles
  bool deferNormals = false;  // its one normal is always drawn whole

  using Shared = NoShared;
  static ShiftBlock make(Order K, const ShiftInputs &in, bool, Shared &) {
    return ShiftBlock{K, in.d, in.beta, in.alpha, in.stack, in.out};
  }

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
    for (std::size_t t = 0; t < d.T1; t++) {
      for (int k = 0; k < K; k++) s.resid[k] = d.y1(g, d.offsets1[k] + t) - s.mean[k];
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

}  // namespace

template <>
std::unique_ptr<BlockStage<ShiftInputs>> newStage<ShiftInputs>(const StagePlan &plan) {
  return stageOf<ShiftBlock, ShiftInputs>(plan);
}

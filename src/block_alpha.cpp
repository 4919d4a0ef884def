// The alpha block: its kernel (the model is in block_alpha.h).

#include "block_alpha.h"

#include <cmath>

#include "block_job.h"

namespace {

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

  using Shared = SlabInverse;
  static SpikeSlabBlock make(Order K, const AlphaInputs &a, bool defer, Shared &s) {
    ColumnMajor slab{a.SigmaAlpha, a.d.K};
    s.invert(slab, K);
    return SpikeSlabBlock{K, a.d, a.evidence, a.beta, a.shift, a.stack, slab,
                          s.inverse, a.slabWeight, a.slabProb, a.out,
                          a.stackInverse, defer, a.probability};
  }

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
    bool scored = perReplicate || d.T1 > 0;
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
    double spread = perReplicate ? lg : lg * static_cast<double>(d.T1);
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
    double nTd = static_cast<double>(d.T1);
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
    for (std::size_t t = 0; t < d.T1; t++) {
      for (int k = 0; k < K; k++) {
        s.resid[k] = d.y1(g, d.offsets1[k] + t) - s.known[k];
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
    slot[0] = slabProbabilityOf(z, probability ? probability + g : nullptr);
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
      double c = static_cast<double>(d.T1) * d.lambda[u.first + w];
      for (int e = 0; e < K * K; e++) t.precision[e] = slabInv[e] + c * Sinv[i][e];
      Sinv[m] = Sinv[i];
      precision[m] = t.precision;
      cov[m] = t.cov;
      lane[m++] = w;
    }
    invertGroup(K, precision, cov, m, s.unit[0].inverse, s.wide);
    for (int i = 0; i < m; i++) {
      int w = lane[i];
      const Scratch &t = s.unit[w];
      posteriorMean(t.cov, Sinv[i], u.slot[w] + 2, d.lambda[u.first + w], K,
                    t.product, t.v, t.mean);
    }
    choleskyGroup(K, cov, m, s.unit[0].diag, s.wide);
    for (int i = 0; i < m; i++) {
      int w = lane[i];
      std::size_t g = u.first + w;
      const Scratch &t = s.unit[w];
      double *slot = u.slot[w], *normals = slot + 2 + d.K;
      if (deferNormals) normalsFromProbabilities(K, normals);
      matVec(t.cov, normals, K, t.v);
      for (int k = 0; k < K; k++) out(g, k) = t.mean[k] + t.v[k];
    }
  }
  bool finite(std::size_t g) const { return rowFinite(out, g, K); }
};

}  // namespace

template <>
std::unique_ptr<BlockStage<AlphaInputs>> newStage<AlphaInputs>(const StagePlan &plan) {
  return stageOf<SpikeSlabBlock, AlphaInputs>(plan);
}

// The S block: its kernel (the model is in block_covariance.h).

#include "block_covariance.h"

#include <cmath>

#include "block_job.h"

namespace {

// Draws each unit's K x K covariance from an inverse-Wishart full conditional, by inverting a
// Wishart draw. prepare builds the scale matrix from the residuals and the prior and leaves the
// Cholesky factor of its inverse in the unit's slot; draw puts a Bartlett factor behind it; finish
// multiplies the two into a Wishart matrix, inverts that and writes it to the stack. The slot
// carries everything from one step to the next, so their order is fixed.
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

  using Shared = NoShared;
  static CovarianceBlock make(Order K, const CovarianceInputs &in, bool defer,
                              Shared &) {
    return CovarianceBlock{K, in.d, in.beta, in.effect, in.prior, in.df, in.out, defer};
  }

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
    // Overwrites the inverse in the slot with its factor, which is the form finish hands to
    // wishartProduct.
    choleskyGroup(K, Hinv, u.count, s.unit[0].diag, s.wide);
  }
  // s.H = lambda_g * (residual sums of squares) + priorScale.
  void scaleMatrix(std::size_t g, const Scratch &s) const {
    // The sums accumulate over replicates, so they start from zero for each unit; with T = 0 the
    // scale matrix is the prior alone.
    for (int i = 0; i < K * K; i++) s.rss[i] = 0.0;
    // Means of the two groups' replicates: beta_g, and beta_g + the effect.
    for (int k = 0; k < K; k++) {
      s.mean0[k] = beta(g, k);
      s.mean1[k] = beta(g, k) + effect(g, k);
    }
    for (std::size_t t = 0; t < d.T; t++) {
      for (int k = 0; k < K; k++) {
        // One column index serves both matrices, so replicate t of Y0 and of Y1 are taken in the
        // same pass.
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
        // Lambda scales the residual sums but not the prior: a sum of 4 with lambda 0.5 and a
        // prior entry of 1 gives 3.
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
      if (deferNormals) {
        ProbabilitiesToNormals normals;
        // The deferred normals are the entries above the diagonal, for K = 3 at offsets 1, 2 and 5
        // of B; the diagonal is left as draw wrote it.
        for (int j = 1; j < K; j++)
          for (int i = 0; i < j; i++) normals.add(B + i * K + j);
        // Conversions may still be pending after the last add, so they are completed before the
        // product reads B.
        normals.flush();
      }
      wishartProduct(K, B, u.slot[w], t.product, t.wishart);
      wishart[w] = t.wishart;
      result[w] = t.result;
    }
    invertGroup(K, wishart, result, u.count, s.unit[0].inverse, s.wide);
    for (int w = 0; w < u.count; w++) {
      std::size_t g = u.first + w;
      // Unit g owns rows g*K to g*K + K - 1 of the stack: for K = 3, unit 2 fills rows 6 to 8.
      for (int r = 0; r < K; r++)
        for (int c = 0; c < K; c++) out(g * d.K + r, c) = result[w][r * K + c];
    }
  }
  // Reads the unit's block back from the stack, so it is meaningful once finish has written it;
  // one NaN or infinite entry fails the unit.
  bool finite(std::size_t g) const {
    for (int c = 0; c < K; c++)
      for (int r = 0; r < K; r++)
        if (!std::isfinite(out(g * d.K + r, c))) return false;
    return true;
  }
};

}  // namespace

template <>
std::unique_ptr<BlockStage<CovarianceInputs>> newStage<CovarianceInputs>(const StagePlan &plan) {
  return stageOf<CovarianceBlock, CovarianceInputs>(plan);
}

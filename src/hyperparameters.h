// The Gibbs steps of the quantities that couple the units: the slab
// proportion and the slab covariance, drawn after the alpha block of each
// iteration, on R's thread, from R's generator.
//
// Model: gamma_g ~ Bernoulli(slabProb * slabWeight_g) marks the units in the
// slab, alpha_g | gamma_g = 1 ~ N(0, SigmaAlpha), and
//   slabProb ~ Beta(a, b),  SigmaAlpha ~ IW(nu, Psi)
// (density proportional to |Sigma|^-(nu + K + 1)/2 exp(-tr(Psi Sigma^-1) / 2),
// mean Psi / (nu - K - 1)).  The effects of the units in the spike are
// integrated out, so SigmaAlpha is drawn given the slab units' effects only.
//
// Every step is R's own arithmetic, operation for operation, on R's own C
// functions (Rmath's variates, the BLAS and LAPACK routines behind
// crossprod(), chol(), chol2inv() and rWishart()): the draws are those of the
// steps written in R,
//   slabProb:   rbeta(1, a + n1, b + G - n1) with every weight 1, else one
//               slice-sampling update (drawSlabProb below);
//   SigmaAlpha: scale <- Psi + crossprod(A); scale <- (scale + t(scale)) / 2
//               W <- rWishart(1, nu + n1, chol2inv(chol(scale)))[, , 1]
//               out <- chol2inv(chol(W)); (out + t(out)) / 2
// with A the slab units' effects, a row per unit in unit order.  The steps
// call nothing of R's API beyond its generator (whose state the caller has
// loaded) and those numerical routines: no allocation, no R error.  The
// .Call entries at the end are their R face (R/hyperparameters.R).
#ifndef OSTRABIN_HYPERPARAMETERS_H
#define OSTRABIN_HYPERPARAMETERS_H

#include <cstddef>
#include <vector>

#include "frame.h"

/** The prior of the learned hyperparameters and which of them are learned. */
struct Hyperprior {
  bool slabProb = false, SigmaAlpha = false;  // drawn, rather than fixed
  double a = 1.0, b = 1.0;                    // slabProb ~ Beta(a, b)
  double df = 0.0;                            // SigmaAlpha ~ IW(df, scale)
  const double *scale = nullptr;              // K x K, column-major
};

/** The units in the slab: n of them, 1-based and ascending, with their
 *  effects as an n x K column-major matrix. */
struct SlabUnits {
  std::size_t n;
  const int *units;
  const double *effects;
};

/** The G slab weights, with what the slab proportion's step derives from
 *  all of them once. */
struct SlabWeights {
  const double *w;
  std::size_t G;
  bool allOne;   // every weight exactly 1: the Beta prior is conjugate
  double upper;  // min(1, 1 / max(w)): the support of slabProb
};

SlabWeights slabWeights(const double *w, std::size_t G);

/** The slab units of a G x K column-major alpha (those with a nonzero
 *  entry), gathered into storage of its own. */
class SlabGather {
 public:
  SlabGather(std::size_t G, std::size_t K);
  SlabUnits gather(const double *alpha);

 private:
  std::size_t G_, K_;
  std::vector<int> units_;
  std::vector<double> effects_;
};

/**
 * slabProb | the slab units.  With every weight 1: Beta(a + n1, b + G - n1).
 * Otherwise the full conditional
 *   slabProb^(a - 1 + n1) (1 - slabProb)^(b - 1) prod_{gamma_g = 0} (1 - slabProb w_g)
 * on 0 < slabProb < min(1, 1 / max w), log-concave for a, b >= 1, is drawn by
 * one slice-sampling update from `current`, with shrinkage from the whole
 * support (Neal 2003, Ann. Statist. 31, 705-767), which leaves it invariant:
 * an exponential for the level, then uniforms on the shrinking interval.
 */
double drawSlabProb(const SlabUnits &slab, const SlabWeights &weights,
                    double a, double b, double current);

/** Scratch of the slab covariance step of order K. */
class SigmaAlphaWork {
 public:
  explicit SigmaAlphaWork(std::size_t K);
  /**
   * SigmaAlpha | the slab units' effects into out (K x K, column-major):
   * IW(df + n1, Psi + sum alpha_g alpha_g').  Returns false, with R's
   * message for it in `message`, where R's own steps would raise an error
   * (a scale that is not positive definite in floating point).
   */
  bool draw(const SlabUnits &slab, double df, const double *scale, double *out,
            char *message, std::size_t size);

 private:
  int K_;
  std::vector<double> a_, b_, c_;
};

extern "C" {

/**
 * One draw of slabProb given the slab units `slab` (1-based, ascending),
 * the G slab weights, the prior c(a, b) and the current value, in its own
 * GetRNGstate/PutRNGstate bracket.
 */
SEXP ostrabinDrawSlabProb(SEXP slab, SEXP slabWeight, SEXP prior, SEXP current);

/**
 * One draw of SigmaAlpha (K x K) given the slab units' effects (an n x K
 * matrix), the prior's degrees of freedom and scale, in its own bracket;
 * R's error where its steps in R raise one.
 */
SEXP ostrabinDrawSigmaAlpha(SEXP effects, SEXP df, SEXP scale);

}  // extern "C"

#endif

#include "samplers.h"

#include <cmath>
#include <cstdint>

#include "linalg.h"
#include "variates.h"

// Every sampler takes all of its scratch before its unit loop, so the loop
// never allocates and nothing in it can raise an R error.  That lets each
// call load R's generator state once, at its first draw, and save it once
// after the last unit: the same draws as a bracket around every run of draws,
// without the cost of saving and reloading the state per unit.  A call with
// G = 0 never loads the state at all.
//
// The unit loops are templates on the order K (see withOrder in linalg.h),
// their matrices dense K x K blocks of scratch.

namespace {

// Log-odds beyond which the slab probability is taken as exactly 0 or 1.
const double LOG_ODDS_LIMIT = 500.0;

// A read-only R matrix, column-major: element (i, j) at j * rows + i.
struct ColumnMajor {
  const double *x;
  std::size_t rows;
  double operator()(std::size_t i, std::size_t j) const {
    return x[j * rows + i];
  }
};

// Block g, rows g*K .. g*K+K-1 of a stack of K x K matrices (S_g of the
// (G*K) x K covariance stack), into a dense K x K matrix.
template <class Order>
void unitCovariance(const ColumnMajor &stack, std::size_t g, Order K,
                    double *out) {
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

// Writes a row-major rows x cols result into R's column-major output.
void packRows(const double *rowMajor, std::size_t rows, std::size_t cols,
              double *dst) {
  for (std::size_t j = 0; j < cols; j++)
    for (std::size_t i = 0; i < rows; i++) dst[j * rows + i] = rowMajor[i * cols + j];
}

// 2T as an integer, without overflow for any T that R can pass.
double twiceAsDouble(std::size_t T) {
  return static_cast<double>(2 * static_cast<std::int64_t>(T));
}

double *newSquare(std::size_t K) { return newVector(K * K); }

template <class Order>
void shiftUnits(Order K, int *G, int *T, int *offsets, double *lambda,
                double *Y1, double *beta, double *alpha, double *S,
                double *alfa0) {
  std::size_t nG = count(*G), nK = count(K), nT = count(*T);
  ColumnMajor y1{Y1, nG}, b{beta, nG}, a{alpha, nG}, stack{S, nG * nK};
  double *cov = newSquare(nK), *precision = newSquare(nK);
  InverseWork inverse = newInverseWork(nK);
  double *mean = newVector(nK), *resid = newVector(nK), *q = newVector(nK);
  double *result = newVector(nG);
  LoadedGenerator rng;

  for (std::size_t g = 0; g < nG; g++) {
    double r = 1.0 / lambda[g];
    for (int i = 0; i < K; i++)
      for (int j = 0; j < K; j++) cov[i * K + j] = stack(g * nK + i, j) * r;
    invertDense(cov, K, precision, inverse);
    // c = 1' P 1, formed row by row: the row sums first, then their sum.
    double c = 0.0;
    for (int i = 0; i < K; i++) {
      double rowSum = 0.0;
      for (int j = 0; j < K; j++) rowSum += precision[i * K + j];
      c += rowSum;
    }
    for (int k = 0; k < K; k++) mean[k] = b(g, k) + a(g, k);
    double prec = 0.0, tot = 0.0;
    for (std::size_t t = 0; t < nT; t++) {
      for (int k = 0; k < K; k++) resid[k] = y1(g, offsets[k] + t) - mean[k];
      matVec(precision, resid, K, q);
      double s = 0.0;
      for (int i = 0; i < K; i++) s += q[i];
      prec += c;  // T additions, not T * c: the rounding differs
      tot += s;
    }
    double w = 1.0 / prec;
    rng.load();
    result[g] = normalVariate(tot * w, std::sqrt(w));
  }
  rng.save();
  for (std::size_t g = 0; g < nG; g++) alfa0[g] = result[g];
}

template <class Order>
void betaUnits(Order K, int *G, int *T, int *offsets, double *lambda,
               double *Y0, double *Y1, double *alpha, double *S,
               double *beta) {
  std::size_t nG = count(*G), nK = count(K), nT = count(*T);
  ColumnMajor y0{Y0, nG}, y1{Y1, nG}, a{alpha, nG}, stack{S, nG * nK};
  double *work = newSquare(nK), *Sinv = newSquare(nK);
  double *precision = newSquare(nK), *cov = newSquare(nK);
  double *product = newSquare(nK);
  InverseWork inverse = newInverseWork(nK);
  NormalDrawWork draw = newNormalDrawWork(nK);
  double *sum = newVector(nK), *v = newVector(nK), *mean = newVector(nK);
  double *result = newVector(nG * nK);
  double twoT = twiceAsDouble(nT);
  LoadedGenerator rng;

  for (std::size_t g = 0; g < nG; g++) {
    double lg = lambda[g];
    for (int k = 0; k < K; k++) sum[k] = 0.0;
    for (std::size_t t = 0; t < nT; t++)
      for (int k = 0; k < K; k++) {
        std::size_t col = offsets[k] + t;
        double d = y1(g, col) - a(g, k);
        double e = y0(g, col) + d;
        sum[k] = sum[k] + e;
      }
    unitCovariance(stack, g, K, work);
    invertDense(work, K, Sinv, inverse);
    double c = twoT * lg;
    for (int i = 0; i < K * K; i++) precision[i] = Sinv[i] * c;
    invertDense(precision, K, cov, inverse);
    posteriorMean(cov, Sinv, sum, lg, K, product, v, mean);
    rng.load();
    normalDraw(K, mean, cov, result + g * nK, draw);
  }
  rng.save();
  packRows(result, nG, nK, beta);
}

template <class Order>
void covarianceUnits(Order K, int *G, int *T, int *offsets, double *lambda,
                     double *Y0, double *Y1, double *beta, double *alpha,
                     double *priorScale, double *priorDf, double *S) {
  std::size_t nG = count(*G), nK = count(K), nT = count(*T);
  double nu0 = *priorDf;
  ColumnMajor y0{Y0, nG}, y1{Y1, nG}, b{beta, nG}, a{alpha, nG};
  ColumnMajor prior{priorScale, nK};
  double *mean0 = newVector(nK), *mean1 = newVector(nK);
  double *r0 = newVector(nK), *r1 = newVector(nK);
  double *rss = newSquare(nK), *H = newSquare(nK), *Hinv = newSquare(nK);
  double *wishart = newSquare(nK);
  InverseWork inverse = newInverseWork(nK);
  WishartWork bartlett = newWishartWork(nK);
  double *result = newVector(nG * nK * nK);
  int df = static_cast<int>(nu0 + twiceAsDouble(nT));
  LoadedGenerator rng;

  for (std::size_t g = 0; g < nG; g++) {
    for (int i = 0; i < K * K; i++) rss[i] = 0.0;
    // Means of the two groups' replicates: beta_g, and beta_g + alpha_g.
    for (int k = 0; k < K; k++) {
      mean0[k] = b(g, k);
      mean1[k] = b(g, k) + a(g, k);
    }
    for (std::size_t t = 0; t < nT; t++) {
      for (int k = 0; k < K; k++) {
        std::size_t col = offsets[k] + t;
        r0[k] = y0(g, col) - mean0[k];
        r1[k] = y1(g, col) - mean1[k];
      }
      // Both triangles in full: r*c and c*r round alike, so rss stays
      // exactly symmetric.
      for (int r = 0; r < K; r++)
        for (int c = 0; c < K; c++) {
          double both = r0[r] * r0[c] + r1[r] * r1[c];
          rss[r * K + c] = rss[r * K + c] + both;
        }
    }
    for (int r = 0; r < K; r++)
      for (int c = 0; c < K; c++) {
        rss[r * K + c] = rss[r * K + c] * lambda[g];
        H[r * K + c] = rss[r * K + c] + prior(r, c);
      }
    // With scale H^-1 the inverse of the Wishart draw is IW(df, H), the full
    // conditional under an inverse-Wishart prior.
    invertDense(H, K, Hinv, inverse);
    rng.load();
    wishartDraw(df, K, Hinv, wishart, bartlett);
    invertDense(wishart, K, result + g * nK * nK, inverse);
  }
  rng.save();
  packRows(result, nG * nK, nK, S);
}

// How the evidence of a unit's replicates for the slab is weighed.
enum class Evidence {
  // Each replicate residual r_t on its own: the sum over t of
  // log N(r_t; 0, SigmaAlpha + S_g / lambda_g) - log N(r_t; 0, S_g / lambda_g).
  PerReplicate,
  // The replicates as T observations of one alpha_g, through their mean
  // rbar = s_g / T, which is sufficient for it:
  // log N(rbar; 0, SigmaAlpha + S_g / (lambda_g T)) - log N(rbar; 0, S_g / (lambda_g T)).
  // With T = 0 there is no evidence and the log-odds are the prior's.
  Joint
};

// The spike-and-slab draw of the four alpha routines.  Model: the T
// replicates of unit g in Y1 are N(m_g + alpha_g, S_g / lambda_g), with m_g
// = beta_g (plus shift_g when shift is given) known; alpha_g = 0 with
// probability 1 - p_g, otherwise alpha_g ~ N(0, SigmaAlpha).  Full
// conditional: the slab with probability q_g (from the log-odds z_g of the
// evidence and the prior odds), and then alpha_g ~ N(mu_g, C_g) with
// C_g = (SigmaAlpha^-1 + T lambda_g S_g^-1)^-1, mu_g = lambda_g C_g S_g^-1 s_g.
//
// The covariances of the evidence are the same for every replicate of a unit,
// so each is inverted and its log-determinant taken once per unit;
// SigmaAlpha^-1 is the same for every unit and is formed once per call.
template <class Order>
void spikeAndSlab(Order K, Evidence evidence, int *G, int *T, int *offsets,
                  double *lambda, double *Y1, double *beta, double *shift,
                  double *S, double *SigmaAlpha, double *slabWeight,
                  double *slabProb, double *alpha) {
  std::size_t nG = count(*G), nK = count(K), nT = count(*T);
  double prob = *slabProb;
  ColumnMajor y1{Y1, nG}, b{beta, nG}, sh{shift, nG}, stack{S, nG * nK};
  ColumnMajor slab{SigmaAlpha, nK};
  double *Sg = newSquare(nK), *work = newSquare(nK);
  double *v1 = newSquare(nK), *v1Copy = newSquare(nK);
  double *v0 = newSquare(nK), *v0Copy = newSquare(nK);
  double *slabPrecision = newSquare(nK), *spikePrecision = newSquare(nK);
  double *Sinv = newSquare(nK), *slabInv = newSquare(nK);
  double *precision = newSquare(nK), *cov = newSquare(nK);
  double *product = newSquare(nK);
  InverseWork inverse = newInverseWork(nK);
  DensityWork density = newDensityWork(nK);
  NormalDrawWork draw = newNormalDrawWork(nK);
  double *known = newVector(nK), *resid = newVector(nK), *sum = newVector(nK);
  double *v = newVector(nK), *mean = newVector(nK), *zeros = newVector(nK);
  double *result = newVector(nG * nK);
  double nTd = static_cast<double>(nT);
  for (int k = 0; k < K; k++) zeros[k] = 0.0;
  unitCovariance(slab, 0, K, work);
  invertDense(work, K, slabInv, inverse);
  LoadedGenerator rng;

  for (std::size_t g = 0; g < nG; g++) {
    double lg = lambda[g];
    unitCovariance(stack, g, K, Sg);
    bool perReplicate = evidence == Evidence::PerReplicate;
    // The spike covariance of what is scored: one residual, or their mean.
    double spread = perReplicate ? lg : lg * nTd;
    bool scored = perReplicate || nT > 0;
    double slabLogDet = 0.0, spikeLogDet = 0.0;
    if (scored) {
      for (int i = 0; i < K; i++)
        for (int j = 0; j < K; j++) {
          double spike = Sg[i * K + j] / spread;
          v1[i * K + j] = v1Copy[i * K + j] = spike + slab(i, j);
          v0[i * K + j] = v0Copy[i * K + j] = spike;
        }
      slabLogDet = factorDensity(K, v1, v1Copy, slabPrecision, density);
      spikeLogDet = factorDensity(K, v0, v0Copy, spikePrecision, density);
    }
    for (int k = 0; k < K; k++) {
      sum[k] = 0.0;
      known[k] = shift ? b(g, k) + sh(g, k) : b(g, k);
    }
    double L1 = 0.0, L0 = 0.0;
    for (std::size_t t = 0; t < nT; t++) {
      for (int k = 0; k < K; k++) {
        resid[k] = y1(g, offsets[k] + t) - known[k];
        sum[k] = sum[k] + resid[k];
      }
      if (perReplicate) {
        L1 = L1 + densityAt(K, resid, zeros, slabPrecision, slabLogDet, density);
        L0 = L0 + densityAt(K, resid, zeros, spikePrecision, spikeLogDet, density);
      }
    }
    if (!perReplicate && scored) {
      for (int k = 0; k < K; k++) resid[k] = sum[k] / nTd;
      L1 = densityAt(K, resid, zeros, slabPrecision, slabLogDet, density);
      L0 = densityAt(K, resid, zeros, spikePrecision, spikeLogDet, density);
    }
    double p = prob * slabWeight[g];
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
    invertDense(Sg, K, Sinv, inverse);
    double c = nTd * lg;
    for (int i = 0; i < K * K; i++) precision[i] = slabInv[i] + c * Sinv[i];
    invertDense(precision, K, cov, inverse);
    posteriorMean(cov, Sinv, sum, lg, K, product, v, mean);
    rng.load();
    double u = uniformVariate();
    double *row = result + g * nK;
    if (q > u) {
      normalDraw(K, mean, cov, row, draw);
    } else {
      for (int k = 0; k < K; k++) row[k] = 0.0;
    }
  }
  rng.save();
  packRows(result, nG, nK, alpha);
}

}  // namespace

extern "C" {

void conditionalNPAlfa0(int *G, int *K, int *T, int *offsets, double *lambda,
                        double *Y1, double *beta, double *alpha, double *S,
                        double *alfa0) {
  withOrder(*K, [&](auto order) {
    shiftUnits(order, G, T, offsets, lambda, Y1, beta, alpha, S, alfa0);
  });
}

void conditionalBeta(int *G, int *K, int *T, int *offsets, double *lambda,
                     double *Y0, double *Y1, double *alpha, double *S,
                     double *beta) {
  withOrder(*K, [&](auto order) {
    betaUnits(order, G, T, offsets, lambda, Y0, Y1, alpha, S, beta);
  });
}

void conditionalSg(int *G, int *K, int *T, int *offsets, double *lambda,
                   double *Y0, double *Y1, double *beta, double *alpha,
                   double *priorScale, double *priorDf, double *S) {
  withOrder(*K, [&](auto order) {
    covarianceUnits(order, G, T, offsets, lambda, Y0, Y1, beta, alpha,
                    priorScale, priorDf, S);
  });
}

void conditionalALLAlfa(int *G, int *K, int *T, int *offsets, double *lambda,
                        double *Y1, double *beta, double *S,
                        double *SigmaAlpha, double *slabWeight,
                        double *slabProb, double *alpha) {
  if (*K < 1) return;
  withOrder(*K, [&](auto order) {
    spikeAndSlab(order, Evidence::PerReplicate, G, T, offsets, lambda, Y1,
                 beta, nullptr, S, SigmaAlpha, slabWeight, slabProb, alpha);
  });
}

void conditionalNPAlfa(int *G, int *K, int *T, int *offsets, double *lambda,
                       double *Y1, double *beta, double *shift, double *S,
                       double *SigmaAlpha, double *slabWeight,
                       double *slabProb, double *alpha) {
  if (*K < 1) return;
  withOrder(*K, [&](auto order) {
    spikeAndSlab(order, Evidence::PerReplicate, G, T, offsets, lambda, Y1,
                 beta, shift, S, SigmaAlpha, slabWeight, slabProb, alpha);
  });
}

void conditionalALLAlfaJoint(int *G, int *K, int *T, int *offsets,
                             double *lambda, double *Y1, double *beta,
                             double *S, double *SigmaAlpha,
                             double *slabWeight, double *slabProb,
                             double *alpha) {
  if (*K < 1) return;
  withOrder(*K, [&](auto order) {
    spikeAndSlab(order, Evidence::Joint, G, T, offsets, lambda, Y1, beta,
                 nullptr, S, SigmaAlpha, slabWeight, slabProb, alpha);
  });
}

void conditionalNPAlfaJoint(int *G, int *K, int *T, int *offsets,
                            double *lambda, double *Y1, double *beta,
                            double *shift, double *S, double *SigmaAlpha,
                            double *slabWeight, double *slabProb,
                            double *alpha) {
  if (*K < 1) return;
  withOrder(*K, [&](auto order) {
    spikeAndSlab(order, Evidence::Joint, G, T, offsets, lambda, Y1, beta,
                 shift, S, SigmaAlpha, slabWeight, slabProb, alpha);
  });
}

}  // extern "C"

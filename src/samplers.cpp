#include "samplers.h"

#include <cmath>
#include <cstdint>

#include "linalg.h"
#include "variates.h"

namespace {

// Log-odds beyond which the slab probability is taken as exactly 0 or 1.
const double LOG_ODDS_LIMIT = 500.0;

double **squareMatrix(std::size_t K) { return newMatrix(K, K); }

double *vector(std::size_t n) {
  return reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
}

// Rows g*K .. g*K+K-1 of the stack: itself a K x K row-pointer matrix.
double **unitBlock(double **stack, std::size_t g, std::size_t K) {
  return stack + g * K;
}

// out = M * v, each entry summed from 0 in increasing index.
void matVec(double *const *M, const double *v, std::size_t K, double *out) {
  for (std::size_t i = 0; i < K; i++) {
    double sum = 0.0;
    for (std::size_t k = 0; k < K; k++) sum += M[i][k] * v[k];
    out[i] = sum;
  }
}

// out = A * B for K x K matrices.
void matMul(double *const *A, double *const *B, std::size_t K, double **out) {
  for (std::size_t i = 0; i < K; i++)
    for (std::size_t j = 0; j < K; j++) {
      double sum = 0.0;
      for (std::size_t k = 0; k < K; k++) sum += A[i][k] * B[k][j];
      out[i][j] = sum;
    }
}

// Posterior mean lambda * ((C * Sinv) * s) of the beta and alpha draws.
void posteriorMean(double *const *C, double *const *Sinv, const double *s,
                   double lambda, std::size_t K, double **product,
                   double *work, double *mean) {
  matMul(C, Sinv, K, product);
  matVec(product, s, K, work);
  for (std::size_t i = 0; i < K; i++) mean[i] = lambda * work[i];
}

void packVector(const double *v, std::size_t n, double *dst) {
  for (std::size_t i = 0; i < n; i++) dst[i] = v[i];
}

}  // namespace

extern "C" {

void conditionalNPAlfa0(int *G, int *K, int *T, int *offsets, double *lambda,
                        double *Y1, double *beta, double *alpha, double *S,
                        double *alfa0) {
  std::size_t nG = count(*G), nK = count(*K), nT = count(*T);
  double **y1 = unpackMatrix(Y1, nG, nK * nT);
  double **b = unpackMatrix(beta, nG, nK);
  double **a = unpackMatrix(alpha, nG, nK);
  double **stack = unpackMatrix(S, nG * nK, nK);
  double *lam = copyVector(lambda, nG);
  double **cov = squareMatrix(nK);
  double **precision = squareMatrix(nK);
  double *ones = vector(nK), *rowSums = vector(nK), *y = vector(nK);
  double *mean = vector(nK), *resid = vector(nK), *q = vector(nK);
  double *result = vector(nG);
  for (std::size_t k = 0; k < nK; k++) ones[k] = 1.0;

  for (std::size_t g = 0; g < nG; g++) {
    double **Sg = unitBlock(stack, g, nK);
    double r = 1.0 / lam[g];
    for (std::size_t i = 0; i < nK; i++)
      for (std::size_t j = 0; j < nK; j++) cov[i][j] = Sg[i][j] * r;
    MatInv(cov, K, precision);
    // 1' P 1, formed row by row.
    matVec(precision, ones, nK, rowSums);
    double c = 0.0;
    for (std::size_t i = 0; i < nK; i++) c += ones[i] * rowSums[i];
    double prec = 0.0, tot = 0.0;
    for (std::size_t t = 0; t < nT; t++) {
      for (std::size_t k = 0; k < nK; k++) {
        y[k] = y1[g][offsets[k] + t];
        mean[k] = b[g][k] + a[g][k];
        resid[k] = y[k] - mean[k];
      }
      matVec(precision, resid, nK, q);
      double s = 0.0;
      for (std::size_t i = 0; i < nK; i++) s += ones[i] * q[i];
      prec += c;  // T additions, not T * c: the rounding differs
      tot += s;
    }
    double w = 1.0 / prec;
    result[g] = normalDraw(tot * w, std::sqrt(w));
  }
  packVector(result, nG, alfa0);
}

void conditionalBeta(int *G, int *K, int *T, int *offsets, double *lambda,
                     double *Y0, double *Y1, double *alpha, double *S,
                     double *beta) {
  std::size_t nG = count(*G), nK = count(*K), nT = count(*T);
  double **y0 = unpackMatrix(Y0, nG, nK * nT);
  double **y1 = unpackMatrix(Y1, nG, nK * nT);
  double **a = unpackMatrix(alpha, nG, nK);
  double **stack = unpackMatrix(S, nG * nK, nK);
  double *lam = copyVector(lambda, nG);
  double **work = squareMatrix(nK), **Sinv = squareMatrix(nK);
  double **precision = squareMatrix(nK), **cov = squareMatrix(nK);
  double **product = squareMatrix(nK);
  double *sum = vector(nK), *v = vector(nK), *mean = vector(nK);
  double **draw = newMatrix(1, nK);
  double **result = newMatrix(nG, nK);
  // 2T as an integer, without overflow for any T that R can pass.
  double twoT = static_cast<double>(2 * static_cast<std::int64_t>(nT));

  for (std::size_t g = 0; g < nG; g++) {
    double lg = lam[g];
    for (std::size_t k = 0; k < nK; k++) sum[k] = 0.0;
    for (std::size_t t = 0; t < nT; t++)
      for (std::size_t k = 0; k < nK; k++) {
        std::size_t col = offsets[k] + t;
        double d = y1[g][col] - a[g][k];
        double e = y0[g][col] + d;
        sum[k] = sum[k] + e;
      }
    copySquare(unitBlock(stack, g, nK), nK, work);
    MatInv(work, K, Sinv);
    double c = twoT * lg;
    for (std::size_t i = 0; i < nK; i++)
      for (std::size_t j = 0; j < nK; j++) precision[i][j] = Sinv[i][j] * c;
    MatInv(precision, K, cov);
    posteriorMean(cov, Sinv, sum, lg, nK, product, v, mean);
    mvnDraw(*K, mean, cov, draw);
    for (std::size_t k = 0; k < nK; k++) result[g][k] = draw[0][k];
  }
  packMatrix(result, nG, nK, beta);
}

void conditionalSg(int *G, int *K, int *T, int *offsets, double *lambda,
                   double *Y0, double *Y1, double *beta, double *alpha,
                   double *priorScale, double *priorDf, double *S) {
  std::size_t nG = count(*G), nK = count(*K), nT = count(*T);
  double nu0 = *priorDf;
  double **y0 = unpackMatrix(Y0, nG, nK * nT);
  double **y1 = unpackMatrix(Y1, nG, nK * nT);
  double **b = unpackMatrix(beta, nG, nK);
  double **a = unpackMatrix(alpha, nG, nK);
  double **prior = unpackMatrix(priorScale, nK, nK);
  double *lam = copyVector(lambda, nG);
  double *r0 = vector(nK), *r1 = vector(nK), *bg = vector(nK), *mg = vector(nK);
  double **rss = squareMatrix(nK), **outer0 = squareMatrix(nK);
  double **outer1 = squareMatrix(nK), **outerSum = squareMatrix(nK);
  double **H = squareMatrix(nK), **Hinv = squareMatrix(nK);
  double **result = newMatrix(nG * nK, nK);
  int df = static_cast<int>(
      nu0 + static_cast<double>(2 * static_cast<std::int64_t>(nT)));

  for (std::size_t g = 0; g < nG; g++) {
    for (std::size_t r = 0; r < nK; r++)
      for (std::size_t c = 0; c < nK; c++) rss[r][c] = 0.0;
    for (std::size_t t = 0; t < nT; t++) {
      for (std::size_t k = 0; k < nK; k++) {
        std::size_t col = offsets[k] + t;
        bg[k] = b[g][k];
        mg[k] = b[g][k] + a[g][k];
        r0[k] = y0[g][col] - bg[k];
        r1[k] = y1[g][col] - mg[k];
      }
      for (std::size_t r = 0; r < nK; r++)
        for (std::size_t c = 0; c < nK; c++) {
          outer0[r][c] = r0[r] * r0[c];
          outer1[r][c] = r1[r] * r1[c];
          outerSum[r][c] = outer0[r][c] + outer1[r][c];
          rss[r][c] = rss[r][c] + outerSum[r][c];
        }
    }
    for (std::size_t r = 0; r < nK; r++)
      for (std::size_t c = 0; c < nK; c++) {
        rss[r][c] = rss[r][c] * lam[g];
        H[r][c] = rss[r][c] + prior[r][c];
      }
    MatInv(H, K, Hinv);
    // With scale H^-1 the inverse of the Wishart draw is IW(df, H), the full
    // conditional under an inverse-Wishart prior.
    double **scale = squareMatrix(nK), **wishart = squareMatrix(nK);
    copySquare(Hinv, nK, scale);
    Crwish(df, *K, scale, wishart);
    MatInv(wishart, K, unitBlock(result, g, nK));
  }
  packMatrix(result, nG * nK, nK, S);
}

}  // extern "C"

namespace {

// The spike-and-slab draw shared by conditionalALLAlfa and conditionalNPAlfa:
// the known part of unit g's mean is beta_g, plus shift_g when shift is given.
void spikeAndSlab(int *G, int *K, int *T, int *offsets, double *lambda,
                  double *Y1, double *beta, double *shift, double *S,
                  double *SigmaAlpha, double *slabWeight, double *slabProb,
                  double *alpha) {
  if (*K < 1) return;
  std::size_t nG = count(*G), nK = count(*K), nT = count(*T);
  double prob = *slabProb;
  double **y1 = unpackMatrix(Y1, nG, nK * nT);
  double **b = unpackMatrix(beta, nG, nK);
  double **sh = shift ? unpackMatrix(shift, nG, nK) : nullptr;
  double **stack = unpackMatrix(S, nG * nK, nK);
  double **slab = unpackMatrix(SigmaAlpha, nK, nK);
  double *lam = copyVector(lambda, nG);
  double *weight = copyVector(slabWeight, nG);
  double **v1a = squareMatrix(nK), **v1b = squareMatrix(nK);
  double **v0a = squareMatrix(nK), **v0b = squareMatrix(nK);
  double **Swork = squareMatrix(nK), **slabWork = squareMatrix(nK);
  double **Sinv = squareMatrix(nK), **slabInv = squareMatrix(nK);
  double **precision = squareMatrix(nK), **cov = squareMatrix(nK);
  double **product = squareMatrix(nK);
  double *known = vector(nK), *resid = vector(nK), *sum = vector(nK);
  double *v = vector(nK), *mean = vector(nK), *zeros = vector(nK);
  double **draw = newMatrix(1, nK);
  double **result = newMatrix(nG, nK);
  double nTd = static_cast<double>(nT);
  for (std::size_t k = 0; k < nK; k++) zeros[k] = 0.0;

  for (std::size_t g = 0; g < nG; g++) {
    double lg = lam[g];
    double **Sg = unitBlock(stack, g, nK);
    copySquare(Sg, nK, Swork);
    copySquare(slab, nK, slabWork);
    for (std::size_t k = 0; k < nK; k++) {
      sum[k] = 0.0;
      known[k] = sh ? b[g][k] + sh[g][k] : b[g][k];
    }
    double L1 = 0.0, L0 = 0.0;
    for (std::size_t t = 0; t < nT; t++) {
      for (std::size_t k = 0; k < nK; k++) {
        resid[k] = y1[g][offsets[k] + t] - known[k];
        sum[k] = sum[k] + resid[k];
      }
      // Cdmnorm destroys both matrices, so every replicate gets fresh copies.
      for (std::size_t i = 0; i < nK; i++)
        for (std::size_t j = 0; j < nK; j++) {
          double spike = Sg[i][j] / lg;
          v1a[i][j] = v1b[i][j] = spike + slab[i][j];
          v0a[i][j] = v0b[i][j] = spike;
        }
      double d1 = Cdmnorm(K, resid, zeros, v1a, v1b);
      double d0 = Cdmnorm(K, resid, zeros, v0a, v0b);
      L1 = L1 + d1;
      L0 = L0 + d0;
    }
    double p = prob * weight[g];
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
    MatInv(Swork, K, Sinv);
    MatInv(slabWork, K, slabInv);
    double c = nTd * lg;
    for (std::size_t i = 0; i < nK; i++)
      for (std::size_t j = 0; j < nK; j++)
        precision[i][j] = slabInv[i][j] + c * Sinv[i][j];
    MatInv(precision, K, cov);
    posteriorMean(cov, Sinv, sum, lg, nK, product, v, mean);
    double u = uniformDraw();
    if (q > u) {
      mvnDraw(*K, mean, cov, draw);
      for (std::size_t k = 0; k < nK; k++) result[g][k] = draw[0][k];
    } else {
      for (std::size_t k = 0; k < nK; k++) result[g][k] = 0.0;
    }
  }
  packMatrix(result, nG, nK, alpha);
}

}  // namespace

extern "C" {

void conditionalALLAlfa(int *G, int *K, int *T, int *offsets, double *lambda,
                        double *Y1, double *beta, double *S,
                        double *SigmaAlpha, double *slabWeight,
                        double *slabProb, double *alpha) {
  spikeAndSlab(G, K, T, offsets, lambda, Y1, beta, nullptr, S, SigmaAlpha,
               slabWeight, slabProb, alpha);
}

void conditionalNPAlfa(int *G, int *K, int *T, int *offsets, double *lambda,
                       double *Y1, double *beta, double *shift, double *S,
                       double *SigmaAlpha, double *slabWeight,
                       double *slabProb, double *alpha) {
  spikeAndSlab(G, K, T, offsets, lambda, Y1, beta, shift, S, SigmaAlpha,
               slabWeight, slabProb, alpha);
}

}  // extern "C"

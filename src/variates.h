// Random variates and densities: multivariate normal and Wishart draws, and
// the multivariate normal log density.
//
// Every exported draw sits in its own GetRNGstate/PutRNGstate brackets, so it
// must be called while the caller holds no bracket open.
#ifndef OSTRABIN_VARIATES_H
#define OSTRABIN_VARIATES_H

#include "frame.h"
#include "linalg.h"

extern "C" {

/**
 * n independent draws from N(mean, Sigma) into the rows of out (n x K).
 * The n*K standard normals are laid out column by column: the first n are
 * coordinate 0 of draws 0..n-1.  Sigma is replaced by its Cholesky factor.
 */
void Crmnorm(int n, int K, double *mean, double **Sigma, double **out);

/**
 * One Wishart(df, scale) draw into out (K x K) by the Bartlett construction:
 * K chi-squares, then K(K-1)/2 normals.  scale is replaced by its Cholesky
 * factor.  The caller keeps df >= K.
 */
void Crwish(int df, int K, double **scale, double **out);

/**
 * One inverse-Wishart draw into out: the inverse of a Wishart(df, scale^-1)
 * draw.  scale is left holding LU factors.
 */
void Criwish(int df, int *K, double **scale, double **out);

/**
 * @return log N(x; mean, Sigma).  Sigma and SigmaCopy must be two separate
 *         copies of the same covariance; both are destroyed.
 */
double Cdmnorm(int *K, double *x, double *mean, double **Sigma,
               double **SigmaCopy);

}  // extern "C"

/**
 * One draw from N(mean, Sigma) into out[0][0..K-1] with K standard normals in
 * a bracket of its own; Sigma is replaced by its Cholesky factor.  out may
 * share storage with mean.
 */
void mvnDraw(int K, double *mean, double **Sigma, double **out);

// Loop forms for the samplers: the same draws and arithmetic as above, with
// scratch passed in and R's generator state already loaded by the caller
// (GetRNGstate), so that a unit loop neither allocates nor saves and reloads
// the state around every draw.  Nothing in them can raise an R error.

/** Loads R's generator state at the first load() and saves it at save(). */
class LoadedGenerator {
 public:
  void load() {
    if (!loaded_) GetRNGstate();
    loaded_ = true;
  }
  void save() {
    if (loaded_) PutRNGstate();
    loaded_ = false;
  }

 private:
  bool loaded_ = false;
};

/** One N(mean, sd) variate (Rf_rnorm) with the state loaded. */
double normalVariate(double mean, double sd);

/** One uniform variate on (0, 1) (Rf_runif) with the state loaded. */
double uniformVariate();

struct NormalDrawWork {
  double *normals;
  double *product;
  double *diag;
};

/** Scratch for normalDrawLoaded() of dimension K. */
NormalDrawWork newNormalDrawWork(std::size_t K);

/** mvnDraw into out[0..K-1] with the generator state loaded. */
void normalDrawLoaded(int K, const double *mean, double **Sigma, double *out,
                      const NormalDrawWork &work);

struct WishartWork {
  double **bartlett;
  double **product;
  double *diag;
};

/** Scratch for wishartDrawLoaded() of order K. */
WishartWork newWishartWork(std::size_t K);

/** Crwish with the generator state loaded. */
void wishartDrawLoaded(int df, int K, double **scale, double **out,
                       const WishartWork &work);

// The log density in two steps, so that several points can be scored against
// one covariance: factorDensity() inverts Sigma and takes log|det Sigma| from
// the QR factor of SigmaCopy; densityAt() evaluates at a point.  Together they
// do exactly the arithmetic of Cdmnorm.

struct DensityWork {
  InverseWork inverse;
  double *householder;  // c of MatQRdcmp, not read
  double *rDiagonal;    // d of MatQRdcmp
  double *diff;
  double *product;
};

/** Scratch for densities of dimension K. */
DensityWork newDensityWork(std::size_t K);

/**
 * @param precision K x K, out: Sigma^-1
 * @return log|det Sigma|; Sigma and SigmaCopy are destroyed
 */
double factorDensity(int K, double **Sigma, double **SigmaCopy,
                     double **precision, const DensityWork &work);

/** log N(x; mean, Sigma) from the factors of factorDensity(). */
double densityAt(int K, const double *x, const double *mean,
                 double *const *precision, double logDet,
                 const DensityWork &work);

#endif

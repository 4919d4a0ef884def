// The helpers that several blocks share: dense K x K products, inverting
// and factoring up to four units' matrices at once (wide_kernels.h), the
// kernel scratch of a thread, and where a block's draw() takes a unit's
// variates from.  The unit loops are templates on the order K (withOrder in
// linalg.h).
#ifndef OSTRABIN_BLOCK_SHARED_H
#define OSTRABIN_BLOCK_SHARED_H

#include <cmath>
#include <cstdint>

#include "block_data.h"
#include "linalg.h"
#include "variates.h"
#include "wide_kernels.h"

// Block g of a stack of K x K matrices (S_g of the (G*K) x K covariance
// stack), into a dense K x K matrix.
template <class Order>
void unitCovariance(const ColumnMajor &stack, std::size_t g, Order K, double *out) {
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


inline double *newSquare(std::size_t K) { return newVector(K * K); }

/**
 * The kernel scratch of one thread.  With several threads it is carved from
 * one R_alloc block in pieces of whole cache lines, so that no two threads
 * ever write to the same line; alone, each piece is an R_alloc block of its
 * own exact size, as the memory checkers of the test stages expect.
 */
class Arena {
 public:
  Arena(std::size_t K, bool shared) {
    if (!shared) return;
    std::size_t doubles = kWideLanes * (16 * (K * K + 8) + 40 * (K + 8)) +
                          wideInverseScratch(K) + 24;
    double *block = newVector(doubles);
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block) + 8 * sizeof(double);
    at = (at + 63) & ~static_cast<std::uintptr_t>(63);
    next_ = reinterpret_cast<double *>(at);
  }
  double *doubles(std::size_t n) {
    if (next_ == nullptr) return newVector(n);
    double *p = next_;
    next_ += (n + 7) / 8 * 8;
    return p;
  }
  int *ints(std::size_t n) {
    if (next_ == nullptr) return newIntVector(n);
    return reinterpret_cast<int *>(doubles((n + 1) / 2));
  }
  double *square(std::size_t K) { return doubles(K * K); }
  InverseWork inverse(std::size_t K) {
    return InverseWork{ints(K), doubles(K), ints(K)};
  }
  DensityWork density(std::size_t K) {
    return DensityWork{inverse(K), doubles(K), doubles(K), doubles(K),
                       doubles(K), doubles(K)};
  }

 private:
  double *next_ = nullptr;
};

/** Up to kWideLanes consecutive units of a batch, and their slots. */
struct UnitGroup {
  std::size_t first;
  int count;
  double *slot[kWideLanes];
};

/** The scratch of one thread: a block's Scratch for each unit of a group,
 *  and the wide kernels' own. */
template <class Scratch>
struct GroupScratch {
  Scratch unit[kWideLanes];
  double *wide;
};

/**
 * inv[w] = a[w]^-1 for w < count: the four together where the wide kernels
 * run (a is then left as it was), else one after the other (a[w] left
 * holding its factors).  Either way the bits of invertDense.
 */
template <class Order>
void invertGroup(Order K, double *const *a, double *const *inv, int count,
                 const InverseWork &inverse, double *wide) {
  if (count > 1 && wideKernelsOn()) {
    invertFour(K, a, inv, count, wide);
    return;
  }
  for (int w = 0; w < count; w++) invertDense(a[w], K, inv[w], inverse);
}

/**
 * a[w] replaced by its Cholesky factor (choleskyDense) for w < count: the
 * four together where the wide kernels run.  diag holds K doubles.
 */
template <class Order>
void choleskyGroup(Order K, double *const *a, int count, double *diag, double *wide) {
  if (count > 1 && wideKernelsOn()) {
    choleskyFour(K, a, count, wide);
    return;
  }
  for (int w = 0; w < count; w++) choleskyDense(a[w], K, diag);
}

/**
 * d[w] = the diagonal of R in the QR factor of a[w] (qrDense), for w <
 * count: the four together where the wide kernels run (a left as it was),
 * else one after the other (a[w] destroyed).
 */
template <class Order>
void qrDiagonalGroup(Order K, double *const *a, double *const *d, int count,
                     const DensityWork &work, double *wide) {
  if (count > 1 && wideKernelsOn()) {
    rDiagonalFour(K, a, d, count, wide);
    return;
  }
  for (int w = 0; w < count; w++) qrDense(a[w], K, work.householder, d[w], work.dots);
}

// n standard normals into x on R's thread, or only their probabilities
// when the normals are formed later, off R's thread (deferred).
template <class Order>
void drawNormals(Order n, double *x, bool deferred) {
  if (deferred) {
    for (int i = 0; i < n; i++) x[i] = normalProbability();
  } else {
    for (int i = 0; i < n; i++) x[i] = normalVariate(0.0, 1.0);
  }
}

/**
 * Probabilities turned into the normals they stand for (standardNormalAt),
 * in place: each add()ed entry by the next flush() at the latest, four at a
 * time where the wide kernels run.  The same bits either way.
 */
class ProbabilitiesToNormals {
 public:
  void add(double *x) {
    at_[n_++] = x;
    if (n_ == kWideLanes) flush();
  }
  void flush() {
    if (n_ > 1 && wideKernelsOn()) {
      normalsFour(at_, n_);
    } else {
      for (int w = 0; w < n_; w++) *at_[w] = standardNormalAt(*at_[w]);
    }
    n_ = 0;
  }

 private:
  double *at_[kWideLanes];
  int n_ = 0;
};

// The normals of n probabilities x[0], x[stride], ..., in place.
inline void normalsFromProbabilities(int n, double *x, int stride = 1) {
  ProbabilitiesToNormals normals;
  for (int i = 0; i < n; i++) normals.add(x + i * stride);
  normals.flush();
}

// Where a block's draw() takes a unit's variates from: R's generator, on R's
// thread with its state loaded (normals, or their probabilities where they
// are deferred), or the unit's own counter-based stream, on any thread.

struct RVariates {
  bool deferNormals;
  double normal(double mean, double sd) { return normalVariate(mean, sd); }
  double uniform() { return uniformVariate(); }
  void normals(int n, double *x) { drawNormals(n, x, deferNormals); }
  void bartlett(int df, int K, double *B) {
    bartlettDiagonal(df, K, B);
    if (deferNormals) {
      bartlettProbabilities(K, B);
    } else {
      bartlettNormals(K, B);
    }
  }
};

struct CounterVariates {
  UnitStream stream;
  // Rf_rnorm's rule for its arguments, without its warning.
  double normal(double mean, double sd) {
    if (std::isnan(mean) || !std::isfinite(sd) || sd < 0.0) return NAN;
    if (sd == 0.0 || !std::isfinite(mean)) return mean;
    return mean + sd * stream.normal();
  }
  double uniform() { return stream.uniform(); }
  // Each normal is the inverse of one uniform (UnitStream::normal): the
  // uniforms are drawn in order, and turned into normals four at a time.
  void normals(int n, double *x) {
    for (int i = 0; i < n; i++) x[i] = stream.uniform();
    normalsFromProbabilities(n, x);
  }
  // The Bartlett factor in the order of bartlettDiagonal, bartlettNormals.
  void bartlett(int df, int K, double *B) {
    for (int i = 0; i < K * K; i++) B[i] = 0.0;
    chiSquareRoots(stream, df, K, B);
    ProbabilitiesToNormals normals;
    for (int j = 1; j < K; j++)
      for (int i = 0; i < j; i++) {
        B[i * K + j] = stream.uniform();
        normals.add(B + i * K + j);
      }
    normals.flush();
  }
};

// Whether unit g's row of a G x K draw is finite.
template <class Order>
bool rowFinite(const ColumnMajorOut &out, std::size_t g, Order K) {
  for (int k = 0; k < K; k++)
    if (!std::isfinite(out(g, k))) return false;
  return true;
}

// SigmaAlpha^-1, dense: the same for every unit of a spike-and-slab block,
// formed once per draw (the block's Shared).
struct SlabInverse {
  double *copy, *inverse;
  InverseWork work;
  explicit SlabInverse(std::size_t K)
      : copy(newSquare(K)), inverse(newSquare(K)), work(newInverseWork(K)) {}
  template <class Order>
  void invert(const ColumnMajor &slab, Order K) {
    unitCovariance(slab, 0, K, copy);
    invertDense(copy, K, inverse, work);
  }
};

// The shift-slab blocks' unit with alfa0_g integrated out
// (block_shift_slab.h): the log of the integral over alfa0_g of
// N(x; alfa0_g 1, M) up to a constant, from M (copied into work and
// factored there) and P = M^-1, and alfa0_g's mean and sd given x into
// moments[0..1] (diag, Px: K of scratch).
template <class Order>
double shiftIntegral(const double *x, const double *M, const double *P, Order K,
                     double *work, double *diag, double *Px, double *moments) {
  for (int i = 0; i < K * K; i++) work[i] = M[i];
  choleskyDense(work, K, diag);
  double logDet = 0.0;
  for (int i = 0; i < K; i++) logDet += std::log(diag[i]);
  logDet = 2.0 * logDet;
  double c = 0.0;
  for (int i = 0; i < K; i++) {
    double rowSum = 0.0;
    for (int j = 0; j < K; j++) rowSum += P[i * K + j];
    c += rowSum;
  }
  matVec(P, x, K, Px);
  double a = 0.0, quad = 0.0;
  for (int i = 0; i < K; i++) {
    a += Px[i];
    quad += x[i] * Px[i];
  }
  double ac = a / c;
  moments[0] = ac;
  moments[1] = std::sqrt(1.0 / c);
  return -0.5 * (logDet + std::log(c) + (quad - a * ac));
}

// The shift-slab blocks' draw of a unit: the choice (slot[0] its slab
// probability; slot[1] becomes 1 in the slab, 0 in the spike), alfa0_g from
// its mean and sd given the choice (slot[2..3] in the slab, slot[4..5] in
// the spike), and in the slab K normals for alpha_g into `normals`.
template <class Order, class Variates>
void drawShiftChoice(double *slot, Order K, double &alfa0, double *normals,
                     Variates &v) {
  double u = v.uniform();
  bool inSlab = slot[0] > u;
  slot[1] = inSlab ? 1.0 : 0.0;
  const double *m = inSlab ? slot + 2 : slot + 4;
  alfa0 = v.normal(m[0], m[1]);
  if (inSlab) v.normals(K, normals);
}

#endif

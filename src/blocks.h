// The Gibbs sampler's parameter blocks as the .C routines and the chain
// engine run them: the inputs of each block, and a BlockRunner that holds
// the blocks' workspace for one call and runs a block over all units, on R's
// thread alone or with worker threads for the arithmetic (runner.h).  The
// blocks themselves, with the model each draws from, are in block_kernels.h.
#ifndef OSTRABIN_BLOCKS_H
#define OSTRABIN_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame.h"
#include "variates.h"

// Log-odds beyond which the slab probability is taken as exactly 0 or 1.
constexpr double LOG_ODDS_LIMIT = 500.0;

/** A read-only R matrix, column-major: element (i, j) at j * rows + i. */
struct ColumnMajor {
  const double *x;
  std::size_t rows;
  double operator()(std::size_t i, std::size_t j) const { return x[j * rows + i]; }
};

/** A writable R matrix, column-major. */
struct ColumnMajorOut {
  double *x;
  std::size_t rows;
  double &operator()(std::size_t i, std::size_t j) const { return x[j * rows + i]; }
};

/**
 * A G x K matrix, optionally plus a G-vector added to every coordinate of its
 * unit (the effect alpha_g + alfa0_g 1 of the shift variant), formed entry by
 * entry as R's alpha + alfa0 would form it.
 */
struct UnitMatrix {
  ColumnMajor m;
  const double *perUnit = nullptr;
  double operator()(std::size_t g, std::size_t k) const {
    return perUnit ? m(g, k) + perUnit[g] : m(g, k);
  }
};

/**
 * The known second term of the mean in the alpha draw: none, a G x K matrix
 * (conditionalNPAlfa's shift) or a G-vector on every coordinate (alfa0_g 1).
 */
struct KnownShift {
  const double *x = nullptr;
  std::size_t rows = 0;
  bool perUnit = false;
  explicit operator bool() const { return x != nullptr; }
  double operator()(std::size_t g, std::size_t k) const {
    return perUnit ? x[g] : x[k * rows + g];
  }
};

/** What every block reads: sizes, layout and the data. */
struct UnitData {
  std::size_t G, K, T;
  const int *offsets;
  const double *lambda;
  ColumnMajor y0, y1;
};

inline UnitData unitData(int *G, int *K, int *T, int *offsets, double *lambda,
                         double *Y0, double *Y1) {
  std::size_t nG = count(*G), nK = count(*K), nT = count(*T);
  return UnitData{nG, nK, nT, offsets, lambda, ColumnMajor{Y0, nG},
                  ColumnMajor{Y1, nG}};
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

// 2T as an integer, without overflow for any T that R can pass.
inline double twiceAsDouble(std::size_t T) {
  return static_cast<double>(2 * static_cast<std::int64_t>(T));
}

struct BetaInputs {
  UnitData d;
  UnitMatrix effect;
  ColumnMajor stack;
  ColumnMajorOut out;  // G x K
  // S_g^-1 of every unit (K x K, dense, unit after unit) as the alpha block
  // formed it from the same S_g, or null: then it is formed here.
  const double *stackInverse = nullptr;
};

struct CovarianceInputs {
  UnitData d;
  ColumnMajor beta;
  UnitMatrix effect;
  ColumnMajor prior;
  int df;              // trunc(priorDf + 2T)
  ColumnMajorOut out;  // (G*K) x K stack
};

struct ShiftInputs {
  UnitData d;
  ColumnMajor beta, alpha, stack;
  double *out;  // G doubles
};

struct AlphaInputs {
  UnitData d;
  Evidence evidence;
  ColumnMajor beta;
  KnownShift shift;
  ColumnMajor stack;
  const double *SigmaAlpha;  // K x K, column-major
  const double *slabWeight;
  double slabProb;
  ColumnMajorOut out;  // G x K
  // Where to keep every unit's S_g^-1 for the next beta draw, or null.
  double *stackInverse = nullptr;
  // Where to write every unit's slab probability q_g, or null: the q_g the
  // draw uses, except below the log-odds clamp, where it is the logistic of
  // the log-odds itself (tiny, but not 0).
  double *probability = nullptr;
};

/**
 * The counter-based streams of one sweep (variates.h): the chain's key, the
 * sweep's number (1 for the first) and the global index of the first unit
 * drawn (a shard's offset), so that unit g of the call draws from the
 * stream of unit offset + g.
 */
struct UnitStreams {
  StreamKey key;
  std::uint32_t sweep;
  std::size_t offset;
};

/** The blocks of one run, drawn in this order; the absent (null) left out.
 *  Their variates come from R's generator, or from `streams` if given. */
struct BlockDraws {
  const BetaInputs *beta = nullptr;
  const CovarianceInputs *covariance = nullptr;
  const ShiftInputs *shift = nullptr;
  const AlphaInputs *alpha = nullptr;
  const UnitStreams *streams = nullptr;
};

// The numbers of the four blocks also tell their counter-based streams apart.
enum class DrawnBlock { Beta = 0, Covariance = 1, Shift = 2, Alpha = 3, None };

class UnitJob;
class WorkerPool;

/**
 * The workspace of every block for dimension K and `threads` threads, taken
 * from R_alloc when it is made, and the generator state the blocks draw
 * from (loaded at the first variate or by loadGenerator(), saved by
 * saveGenerator()).  The worker threads start at the first draw(), before
 * its first variate, and stop with stopWorkers() or the runner; a thread
 * the system refuses makes draw() throw ThreadStartError (runner.h) with
 * none of them left running.  Or the runner borrows a running pool of
 * `threads` threads (usePool()), which outlives it.  Made and used on R's
 * thread only.
 */
class BlockRunner {
 public:
  /**
   * For up to G units at a time (the slots' size, with workers).
   * normalsByInversion: R makes its normals by inversion (normal.kind
   * "Inversion"), so that workers may form them from R's uniforms.
   */
  BlockRunner(std::size_t K, int threads, std::size_t G,
              bool normalsByInversion = false);
  ~BlockRunner();
  /**
   * Draws the blocks for all units, every variate of a block before the
   * first of the next, and stops after the first block with a non-finite
   * entry in its draw, which it returns (None when every draw is finite).
   * `after`, if given, runs last, once every block is drawn and finite, on
   * the same batches of units (batchUnits() each).
   */
  DrawnBlock draw(const BlockDraws &blocks, UnitJob *after = nullptr);
  void beta(const BetaInputs &in);
  void covariance(const CovarianceInputs &in);
  void shift(const ShiftInputs &in);
  void alpha(const AlphaInputs &in);
  /** Draws with `pool` (of the runner's threads) rather than its own. */
  void usePool(WorkerPool *pool);
  /** Units per batch of the blocks' jobs. */
  std::size_t batchUnits() const { return batch_; }
  /** Loads R's generator state now rather than at the first variate. */
  void loadGenerator();
  /** Stops and joins the worker threads, if any are running. */
  void stopWorkers();
  void saveGenerator();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::size_t batch_;
};

#endif

// The Gibbs sampler's parameter blocks as the .C routines and the chain
// engine run them: a BlockRunner holds the blocks' workspace for one call
// and runs them over all units, on R's thread alone or with worker threads
// for the arithmetic (runner.h).  The blocks are those of block_list.h,
// each with its inputs and model in block_<name>.h and its kernel in
// block_<name>.cpp; what they share is in block_shared.h and block_job.h.
#ifndef OSTRABIN_BLOCKS_H
#define OSTRABIN_BLOCKS_H

#include <cstddef>
#include <memory>

#include "block_data.h"
#include "block_list.h"

/** The blocks of one run, drawn in the list's order; the absent (null) left
 *  out.  Their variates come from R's generator, or from `streams` if given. */
struct BlockDraws {
#define OSTRABIN_BLOCK_INPUT(Id, Inputs, member, name, shape, shiftOnly) \
  const Inputs *member = nullptr;
  OSTRABIN_BLOCKS(OSTRABIN_BLOCK_INPUT)
#undef OSTRABIN_BLOCK_INPUT
  const UnitStreams *streams = nullptr;
};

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
  /** Draws one block alone: beta(in), covariance(in), shift(in), alpha(in). */
#define OSTRABIN_BLOCK_ALONE(Id, Inputs, member, name, shape, shiftOnly) \
  void member(const Inputs &in);
  OSTRABIN_BLOCKS(OSTRABIN_BLOCK_ALONE)
#undef OSTRABIN_BLOCK_ALONE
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

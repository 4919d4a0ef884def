// What the number of threads decides, in one place.  With one thread the
// blocks run on R's thread alone, group after group of kWideLanes units;
// with more, threads - 1 worker threads share the arithmetic (runner.h) and
// everything below changes with them.
#ifndef OSTRABIN_THREAD_POLICY_H
#define OSTRABIN_THREAD_POLICY_H

#include <cstddef>

class ThreadPolicy {
 public:
  /** For `asked` threads: fewer than one (or NA) is one. */
  explicit ThreadPolicy(int asked) : threads_(asked < 1 ? 1 : asked) {}
  int threads() const { return threads_; }
  /** Whether worker threads run beside R's: a pool is started or used. */
  bool workers() const { return threads_ > 1; }
  /** The worker threads beside R's. */
  int workerCount() const { return threads_ - 1; }
  /** Units per batch of a block's job: a few hundred microseconds of
   *  arithmetic with workers, one group of units alone. */
  std::size_t batchUnits(std::size_t K) const;
  /** The batches of a block in flight at once (its slots), for units of
   *  `slotSize` doubles each: one alone. */
  std::size_t slotBatches(std::size_t slotSize, std::size_t batch,
                          std::size_t G) const;
  /** Whether the threads' kernel scratch is carved from one block in whole
   *  cache lines (with workers), rather than a block per piece. */
  bool sharedScratch() const { return workers(); }
  /** Whether R's thread draws only the uniforms behind the normals and the
   *  workers form the normals, where that gives R's own bits. */
  bool defersNormals(bool normalsByInversion) const;
  /** Units per batch of the running sums: the blocks' batches with
   *  workers, one batch of all units alone. */
  std::size_t sumsBatchUnits(std::size_t blockBatch, std::size_t G) const;

 private:
  int threads_;
};

#endif

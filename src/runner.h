// Running a block's units: each unit's work is split into the arithmetic
// before its variates (prepare), the variates themselves (draw) and the
// arithmetic that turns them into the unit's draw (finish).  prepare and
// finish touch neither R nor its generator, so they may run on worker
// threads; draw always runs on R's thread, batch after batch and unit after
// unit, so the stream of variates is the same for any number of threads.
#ifndef OSTRABIN_RUNNER_H
#define OSTRABIN_RUNNER_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "frame.h"

/** The units of one block, cut into batches. */
class UnitJob {
 public:
  virtual ~UnitJob() = default;
  /** Number of batches. */
  virtual std::size_t batches() const = 0;
  /** Arithmetic of batch b before its variates; thread is 0..threads-1. */
  virtual void prepare(std::size_t b, int thread) = 0;
  /** The variates of batch b, on R's thread. */
  virtual void draw(std::size_t b) = 0;
  /** Arithmetic of batch b after its variates. */
  virtual void finish(std::size_t b, int thread) = 0;
};

/**
 * threads - 1 worker threads beside R's.  run() hands a job to them: batches
 * are prepared ahead of the draws, at most `ring` batches in flight (the
 * job's workspace holds that many), and finished behind them, while R's
 * thread draws the variates in batch order.  The draws are the one part
 * that cannot be shared, so R's thread only prepares the batch it is to
 * draw next, when no worker has taken it yet, and helps to finish once
 * every batch is drawn.  Workers never call R.
 */
class WorkerPool {
 public:
  WorkerPool(int threads, std::size_t ring);
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  std::size_t ring() const { return ring_; }
  void run(UnitJob &job);

 private:
  bool claimFinish(std::size_t &b);
  bool claimPrepare(std::size_t &b);
  void work(int thread);

  std::size_t ring_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  // Workers wait for a task; R's thread waits for the batch it draws next,
  // or for the last batch to be finished.  Each side is woken only when
  // something it waits for has happened.
  std::condition_variable workerWake_, mainWake_;
  bool stopping_ = false;
  UnitJob *job_ = nullptr;
  std::size_t batches_ = 0, nextPrepare_ = 0, drawn_ = 0, nextFinish_ = 0,
              finishedCount_ = 0;
  std::vector<char> prepared_, finished_;
};

/**
 * Runs a job: on one thread, batch after batch (prepare, draw, finish); with a
 * pool, on its threads.
 */
void runJob(UnitJob &job, WorkerPool *pool);

#endif

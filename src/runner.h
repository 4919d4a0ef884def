// Running a block's units: each unit's work is split into the arithmetic
// before its variates (prepare), the variates themselves (draw) and the
// arithmetic that turns them into the unit's draw (finish).  prepare and
// finish touch neither R nor its generator, so they may run on worker
// threads; draw always runs on R's thread, batch after batch and unit after
// unit, so the stream of variates is the same for any number of threads.
// A job whose units draw from streams of their own (variates.h) draws them
// in prepare and has nothing for R's thread: its batches count as drawn as
// soon as they are prepared, and R's thread works on them like a worker.
//
// Several jobs run as the stages of one run, in order: every variate of a
// stage is drawn before the first of the next, and a stage that is not
// accepted (UnitJob::complete) ends the run before the next stage draws.
// The arithmetic of a batch may depend on the same batch of the stage
// before (the same units, one block earlier), never on other batches, so
// workers prepare a stage's batches as soon as the stage before has
// finished them, while R's thread still draws the earlier stage.
#ifndef OSTRABIN_RUNNER_H
#define OSTRABIN_RUNNER_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "frame.h"

/** The units of one block, cut into batches. */
class UnitJob {
 public:
  virtual ~UnitJob() = default;
  /** Number of batches; the stages of one run have the same number. */
  virtual std::size_t batches() const = 0;
  /** How many batches may be prepared and not yet finished at once. */
  virtual std::size_t slots() const { return batches(); }
  /** Arithmetic of batch b before its variates; thread is 0..threads-1. */
  virtual void prepare(std::size_t b, int thread) = 0;
  /** The variates of batch b, on R's thread. */
  virtual void draw(std::size_t b) = 0;
  /** Whether draw() takes variates on R's thread (else it does nothing). */
  virtual bool drawsOnMainThread() const { return true; }
  /** Arithmetic of batch b after its variates. */
  virtual void finish(std::size_t b, int thread) = 0;
  /** On R's thread once every batch is finished: false ends the run. */
  virtual bool complete() { return true; }
};

/** The most stages one run may have. */
constexpr std::size_t MAX_STAGES = 5;

/**
 * A worker thread that could not be started (the system refused it, most
 * often at its limit of processes and threads per user).  WorkerPool's
 * constructor throws it only once every worker it did start is stopped and
 * joined.
 */
class ThreadStartError : public std::runtime_error {
 public:
  ThreadStartError(int started, int wanted, const char *reason);
  /** Worker threads that had started (all now joined). */
  int started() const { return started_; }
  /** Worker threads asked for: threads - 1. */
  int wanted() const { return wanted_; }
  /** The system's reason, as std::thread reported it. */
  const char *reason() const { return reason_; }

 private:
  int started_, wanted_;
  char reason_[160];
};

/**
 * For tests: from now on at most n more worker threads start in this
 * process; a pool that needs another fails as if the system had refused it.
 * n < 0 lifts the limit (the default).  Returns the setting it replaces
 * (what was left of it).
 */
long limitThreadStarts(long n);

/**
 * threads - 1 worker threads beside R's.  run() hands the stages of a run
 * to them: batches are prepared ahead of the draws, at most a stage's
 * slots() batches in flight (its workspace holds that many), and
 * finished behind them, while R's thread draws the variates in stage and
 * batch order.  The draws are the one part that cannot be shared, so R's
 * thread prepares only when the batch it is to draw next is not ready (it
 * then takes the stage's next unclaimed batch, needed soon after), and
 * helps to finish a stage once all of it is drawn.  Workers never call R.
 */
class WorkerPool {
 public:
  /** Starts the workers, or throws ThreadStartError with none left running. */
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  /** Runs n stages; returns how many were drawn and accepted. */
  std::size_t run(UnitJob *const *jobs, std::size_t n);

 private:
  struct Stage {
    UnitJob *job = nullptr;
    bool serial = true;  // job->drawsOnMainThread()
    std::size_t slots = 0, nextPrepare = 0, drawn = 0, nextFinish = 0,
                finishedCount = 0;
    std::vector<char> prepared, finished;
  };
  void markDrawn(std::size_t s);
  bool workOnce(std::unique_lock<std::mutex> &lock, int thread);
  void runFree(std::size_t s, std::unique_lock<std::mutex> &lock);
  bool claimFinish(std::size_t &s, std::size_t &b);
  bool claimPrepare(std::size_t &s, std::size_t &b);
  bool canPrepare(std::size_t s) const;
  void prepared(std::size_t s, std::size_t b);
  void finished(std::size_t s, std::size_t b);
  void changed();
  bool awaitChange(std::unique_lock<std::mutex> &lock);
  void waitMain(std::unique_lock<std::mutex> &lock);
  void waitWorker(std::unique_lock<std::mutex> &lock);
  void work(int thread);
  void stopWorkers();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  // Workers wait for a task; R's thread waits for the batch it draws next,
  // for the last batch of a stage to be finished, or for the tasks in
  // flight when a run ends early.  Every change of the run's state, made
  // with the mutex held, advances `changes_`: a thread that waits watches
  // it for a while before it sleeps, since waking a sleeping thread costs
  // more than the short gaps between batches.  Sleepers are woken only
  // when there are some.
  std::condition_variable workerWake_, mainWake_;
  std::atomic<unsigned> changes_{0};
  bool stopping_ = false, mainWaiting_ = false, halted_ = false;
  int sleepingWorkers_ = 0;
  std::array<Stage, MAX_STAGES> stages_;
  std::size_t nStages_ = 0, batches_ = 0, inFlight_ = 0;
  // The stage R's thread is on: every stage before it accepted.
  std::size_t current_ = 0;
};

/**
 * Runs the stages of a run: on one thread, stage after stage and batch after
 * batch (prepare, draw, finish); with a pool, on its threads.  Returns how
 * many stages were drawn and accepted.
 */
std::size_t runJobs(UnitJob *const *jobs, std::size_t n, WorkerPool *pool);

#endif

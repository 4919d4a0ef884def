#include "runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "thread_policy.h"

ThreadStartError::ThreadStartError(int started, int wanted, const char *reason)
    : std::runtime_error("a worker thread could not be started"),
      started_(started), wanted_(wanted) {
  std::snprintf(reason_, sizeof reason_, "%s", reason);
}

namespace {

// Worker threads that may still start (limitThreadStarts); -1: no limit.
std::atomic<long> startsLeft{-1};

// Takes one start from the limit, or refuses it as the system would.
void takeThreadStart() {
  long left = startsLeft.load();
  while (left >= 0) {
    if (left == 0)
      throw std::system_error(
          std::make_error_code(std::errc::resource_unavailable_try_again));
    if (startsLeft.compare_exchange_weak(left, left - 1)) return;
  }
}

}  // namespace

long limitThreadStarts(long n) { return startsLeft.exchange(n < 0 ? -1 : n); }

// A thread the system refuses leaves the pool unmade: the workers already
// running are stopped and joined before the constructor throws, so that
// none outlives it (a std::thread destroyed unjoined would end the process).
WorkerPool::WorkerPool(int threads) {
  int wanted = ThreadPolicy(threads).workerCount();
  try {
    workers_.reserve(static_cast<std::size_t>(wanted));
    for (int t = 1; t < threads; t++) {
      takeThreadStart();
      workers_.emplace_back(&WorkerPool::work, this, t);
    }
  } catch (const std::system_error &e) {
    int started = static_cast<int>(workers_.size());
    stopWorkers();
    throw ThreadStartError(started, wanted, e.what());
  } catch (...) {
    stopWorkers();
    throw;
  }
}

WorkerPool::~WorkerPool() { stopWorkers(); }

void WorkerPool::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed();
  }
  workerWake_.notify_all();
  for (auto &w : workers_) w.join();
  workers_.clear();
}

// The claims and the two records run with the mutex held.  Finishing comes
// first: it frees the workspace, and the inputs, that later batches need.
bool WorkerPool::claimFinish(std::size_t &s, std::size_t &b) {
  for (s = 0; s < nStages_; s++) {
    Stage &st = stages_[s];
    if (st.nextFinish < st.drawn) {
      b = st.nextFinish++;
      inFlight_++;
      return true;
    }
  }
  return false;
}

// Batch b of stage s may be prepared once its slot is free (batch b - slots
// finished) and the stage before has finished the same units.
bool WorkerPool::canPrepare(std::size_t s) const {
  const Stage &st = stages_[s];
  std::size_t b = st.nextPrepare;
  if (halted_ || b >= batches_) return false;
  if (b >= st.slots && !st.finished[b - st.slots]) return false;
  return s == 0 || stages_[s - 1].finished[b];
}

bool WorkerPool::claimPrepare(std::size_t &s, std::size_t &b) {
  for (s = 0; s < nStages_; s++) {
    if (canPrepare(s)) {
      b = stages_[s].nextPrepare++;
      inFlight_++;
      return true;
    }
  }
  return false;
}

// With the mutex held: wakes whoever sleeps.
void WorkerPool::changed() {
  changes_.fetch_add(1, std::memory_order_release);
  if (mainWaiting_) mainWake_.notify_one();
  if (sleepingWorkers_ > 0) workerWake_.notify_one();
}

void WorkerPool::prepared(std::size_t s, std::size_t b) {
  stages_[s].prepared[b] = 1;
  if (!stages_[s].serial && s == current_) markDrawn(s);
  inFlight_--;
  changed();
}

// A stage without variates on R's thread, once it is the current one: its
// batches are drawn as far as they are prepared, in order.
void WorkerPool::markDrawn(std::size_t s) {
  Stage &st = stages_[s];
  while (st.drawn < batches_ && st.prepared[st.drawn]) st.drawn++;
}

void WorkerPool::finished(std::size_t s, std::size_t b) {
  stages_[s].finished[b] = 1;
  stages_[s].finishedCount++;
  inFlight_--;
  changed();
}

// Watches for a change of the run's state for up to about 200 microseconds
// with the mutex released.  Returns with it held: true if the state changed.
bool WorkerPool::awaitChange(std::unique_lock<std::mutex> &lock) {
  unsigned seen = changes_.load(std::memory_order_relaxed);
  lock.unlock();
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  for (unsigned i = 1; changes_.load(std::memory_order_acquire) == seen; i++)
    if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
  lock.lock();
  return changes_.load(std::memory_order_relaxed) != seen;
}

void WorkerPool::waitMain(std::unique_lock<std::mutex> &lock) {
  if (awaitChange(lock)) return;
  mainWaiting_ = true;
  mainWake_.wait(lock);
  mainWaiting_ = false;
}

void WorkerPool::waitWorker(std::unique_lock<std::mutex> &lock) {
  if (awaitChange(lock)) return;
  sleepingWorkers_++;
  workerWake_.wait(lock);
  sleepingWorkers_--;
}

// One task, finishing before preparing, with the mutex held on entry and
// return; false if there was none.
bool WorkerPool::workOnce(std::unique_lock<std::mutex> &lock, int thread) {
  std::size_t s, b;
  if (claimFinish(s, b)) {
    UnitJob *job = stages_[s].job;
    lock.unlock();
    job->finish(b, thread);
    lock.lock();
    finished(s, b);
    return true;
  }
  if (claimPrepare(s, b)) {
    UnitJob *job = stages_[s].job;
    lock.unlock();
    job->prepare(b, thread);
    lock.lock();
    prepared(s, b);
    return true;
  }
  return false;
}

void WorkerPool::work(int thread) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!workOnce(lock, thread)) waitWorker(lock);
  }
}

// R's thread on stage s, which has nothing for it to draw: a worker until
// the stage is finished.
void WorkerPool::runFree(std::size_t s, std::unique_lock<std::mutex> &lock) {
  markDrawn(s);
  changed();
  while (stages_[s].finishedCount < batches_)
    if (!workOnce(lock, 0)) waitMain(lock);
}

std::size_t WorkerPool::run(UnitJob *const *jobs, std::size_t n) {
  if (n > MAX_STAGES) n = MAX_STAGES;
  std::unique_lock<std::mutex> lock(mutex_);
  batches_ = n > 0 ? jobs[0]->batches() : 0;
  for (std::size_t s = 0; s < n; s++) {
    Stage &st = stages_[s];
    st.job = jobs[s];
    st.serial = jobs[s]->drawsOnMainThread();
    st.slots = std::max<std::size_t>(jobs[s]->slots(), 1);
    st.nextPrepare = st.drawn = st.nextFinish = st.finishedCount = 0;
    st.prepared.assign(batches_, 0);
    st.finished.assign(batches_, 0);
  }
  halted_ = false;
  current_ = 0;
  nStages_ = n;
  changed();
  workerWake_.notify_all();
  std::size_t accepted = 0;
  // R's thread is thread 0 of every job.
  for (std::size_t s = 0; s < n; s++) {
    Stage &st = stages_[s];
    current_ = s;
    if (!st.serial) runFree(s, lock);
    for (std::size_t d = st.drawn; d < batches_; d++) {
      while (!st.prepared[d]) {
        // Rather than wait, R's thread prepares the stage's next batch:
        // batches are claimed in order, so it is needed soon.
        if (canPrepare(s)) {
          std::size_t b = st.nextPrepare++;
          inFlight_++;
          lock.unlock();
          st.job->prepare(b, 0);
          lock.lock();
          prepared(s, b);
        } else {
          waitMain(lock);
        }
      }
      lock.unlock();
      st.job->draw(d);
      lock.lock();
      st.drawn = d + 1;
      changed();
    }
    while (st.finishedCount < batches_) {
      std::size_t fs, b;
      if (claimFinish(fs, b)) {
        lock.unlock();
        stages_[fs].job->finish(b, 0);
        lock.lock();
        finished(fs, b);
      } else {
        waitMain(lock);
      }
    }
    lock.unlock();
    bool ok = st.job->complete();
    lock.lock();
    if (!ok) break;
    accepted++;
  }
  // A run that ends early waits for the later stages' prepares in flight.
  halted_ = true;
  changed();
  while (inFlight_ > 0) waitMain(lock);
  nStages_ = 0;
  return accepted;
}

std::size_t runJobs(UnitJob *const *jobs, std::size_t n, WorkerPool *pool) {
  if (pool != nullptr && ThreadPolicy(pool->threads()).workers()) return pool->run(jobs, n);
  for (std::size_t s = 0; s < n; s++) {
    UnitJob &job = *jobs[s];
    for (std::size_t b = 0; b < job.batches(); b++) {
      job.prepare(b, 0);
      job.draw(b);
      job.finish(b, 0);
    }
    if (!job.complete()) return s;
  }
  return n;
}

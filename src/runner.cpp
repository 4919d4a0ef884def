#include "runner.h"

WorkerPool::WorkerPool(int threads, std::size_t ring) : ring_(ring < 2 ? 2 : ring) {
  for (int t = 1; t < threads; t++) workers_.emplace_back(&WorkerPool::work, this, t);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workerWake_.notify_all();
  for (auto &w : workers_) w.join();
}

// Both claims run with the mutex held.  Finishing comes first: it frees the
// workspace that later batches need.
bool WorkerPool::claimFinish(std::size_t &b) {
  if (job_ == nullptr || nextFinish_ >= drawn_) return false;
  b = nextFinish_++;
  return true;
}

bool WorkerPool::claimPrepare(std::size_t &b) {
  if (job_ == nullptr || nextPrepare_ >= batches_) return false;
  if (nextPrepare_ >= ring_ && !finished_[nextPrepare_ - ring_]) return false;
  b = nextPrepare_++;
  return true;
}

void WorkerPool::work(int thread) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    std::size_t b;
    if (claimFinish(b)) {
      UnitJob *job = job_;
      lock.unlock();
      job->finish(b, thread);
      lock.lock();
      finished_[b] = 1;
      if (++finishedCount_ == batches_) mainWake_.notify_one();
      // The freed workspace may let another worker prepare.
      workerWake_.notify_one();
    } else if (claimPrepare(b)) {
      UnitJob *job = job_;
      lock.unlock();
      job->prepare(b, thread);
      lock.lock();
      prepared_[b] = 1;
      if (b == drawn_) mainWake_.notify_one();
    } else {
      workerWake_.wait(lock);
    }
  }
}

void WorkerPool::run(UnitJob &job) {
  std::unique_lock<std::mutex> lock(mutex_);
  batches_ = job.batches();
  nextPrepare_ = drawn_ = nextFinish_ = finishedCount_ = 0;
  prepared_.assign(batches_, 0);
  finished_.assign(batches_, 0);
  job_ = &job;
  workerWake_.notify_all();
  // R's thread is thread 0 of the job.
  for (std::size_t d = 0; d < batches_; d++) {
    std::size_t b;
    while (!prepared_[d]) {
      if (nextPrepare_ == d && claimPrepare(b)) {
        lock.unlock();
        job.prepare(b, 0);
        lock.lock();
        prepared_[b] = 1;
      } else {
        mainWake_.wait(lock);
      }
    }
    lock.unlock();
    job.draw(d);
    lock.lock();
    drawn_ = d + 1;
    workerWake_.notify_one();
  }
  while (finishedCount_ < batches_) {
    std::size_t b;
    if (claimFinish(b)) {
      lock.unlock();
      job.finish(b, 0);
      lock.lock();
      finished_[b] = 1;
      finishedCount_++;
    } else {
      mainWake_.wait(lock);
    }
  }
  job_ = nullptr;
}

void runJob(UnitJob &job, WorkerPool *pool) {
  if (pool != nullptr && pool->threads() > 1) {
    pool->run(job);
    return;
  }
  for (std::size_t b = 0; b < job.batches(); b++) {
    job.prepare(b, 0);
    job.draw(b);
    job.finish(b, 0);
  }
}

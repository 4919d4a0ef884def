// The worker pool's schedule: whatever the threads do, every batch is
// prepared only once its slot is free and the stage before has finished the
// same units, drawn on the calling thread in stage and batch order after it
// is prepared, and finished after it is drawn; a stage that is not accepted
// ends the run before the next one draws.  A pool whose threads the system
// will not all start throws, with every thread it did start joined.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runner.h"

namespace {

struct Schedule {
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> faults{0};
  std::vector<std::pair<int, std::size_t>> draws;  // (stage, batch), caller only
};

class RecordingJob : public UnitJob {
 public:
  RecordingJob(Schedule &log, int stage, std::size_t batches, std::size_t slots,
               const RecordingJob *before, bool accept = true)
      : log_(log), stage_(stage), batches_(batches), slots_(slots),
        before_(before), accept_(accept), prepared_(batches), drawn_(batches),
        finished_(batches) {}

  std::size_t batches() const override { return batches_; }
  std::size_t slots() const override { return slots_; }
  void prepare(std::size_t b, int) override {
    bool slotFree = b < slots_ || finished_[b - slots_].load();
    bool inputReady = before_ == nullptr || before_->finished_[b].load();
    if (!slotFree || !inputReady || prepared_[b].exchange(true)) log_.faults++;
    busy();
  }
  void draw(std::size_t b) override {
    if (std::this_thread::get_id() != log_.caller || !prepared_[b].load())
      log_.faults++;
    log_.draws.emplace_back(stage_, b);
    drawn_[b] = true;
  }
  void finish(std::size_t b, int) override {
    if (!drawn_[b].load() || finished_[b].exchange(true)) log_.faults++;
    busy();
  }
  bool complete() override { return accept_; }

  std::size_t count(const std::vector<std::atomic<bool>> &flags) const {
    std::size_t n = 0;
    for (const auto &f : flags) n += f.load();
    return n;
  }
  std::size_t preparedCount() const { return count(prepared_); }
  std::size_t finishedCount() const { return count(finished_); }

 private:
  // A little work, so that the threads' claims interleave.
  static void busy() {
    volatile double x = 1.0;
    for (int i = 0; i < 2000; i++) x = x * 1.0000001;
  }

  Schedule &log_;
  int stage_;
  std::size_t batches_, slots_;
  const RecordingJob *before_;
  bool accept_;
  std::vector<std::atomic<bool>> prepared_, drawn_, finished_;
};

std::vector<std::pair<int, std::size_t>> inOrder(int stages, std::size_t batches) {
  std::vector<std::pair<int, std::size_t>> out;
  for (int s = 0; s < stages; s++)
    for (std::size_t b = 0; b < batches; b++) out.emplace_back(s, b);
  return out;
}

TEST(WorkerPoolTest, KeepsEveryStageWithinItsSlotsAndDrawsInOrder) {
  const std::size_t batches = 60;
  for (int threads : {2, 3, 8}) {
    WorkerPool pool(threads);
    for (int run = 0; run < 3; run++) {
      Schedule log;
      // Slots from fewer than the batches in flight to all of them.
      std::vector<std::unique_ptr<RecordingJob>> jobs;
      std::size_t slots[] = {2, 5, batches, 1};
      for (int s = 0; s < 4; s++)
        jobs.emplace_back(new RecordingJob(log, s, batches, slots[s],
                                           s ? jobs[s - 1].get() : nullptr));
      UnitJob *list[] = {jobs[0].get(), jobs[1].get(), jobs[2].get(), jobs[3].get()};
      EXPECT_EQ(pool.run(list, 4), 4u) << threads << " threads";
      EXPECT_EQ(log.faults.load(), 0) << threads << " threads";
      EXPECT_EQ(log.draws, inOrder(4, batches)) << threads << " threads";
      for (const auto &j : jobs) EXPECT_EQ(j->finishedCount(), batches);
    }
  }
}

TEST(WorkerPoolTest, AStageNotAcceptedEndsTheRunBeforeTheNextDraws) {
  const std::size_t batches = 40;
  WorkerPool pool(4);
  Schedule log;
  RecordingJob first(log, 0, batches, 3, nullptr);
  RecordingJob second(log, 1, batches, batches, &first, false);
  RecordingJob third(log, 2, batches, batches, &second);
  UnitJob *list[] = {&first, &second, &third};
  EXPECT_EQ(pool.run(list, 3), 1u);
  EXPECT_EQ(log.faults.load(), 0);
  EXPECT_EQ(log.draws, inOrder(2, batches));
  // The third stage may have been prepared (no variates), never drawn or
  // finished; after run() returns no task is left in flight.
  std::size_t prepared = third.preparedCount();
  EXPECT_EQ(third.finishedCount(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(third.preparedCount(), prepared);
  EXPECT_EQ(second.finishedCount(), batches);
}

// The threads of this process (Linux), or -1 where that is not known.
int processThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The thread count of the process once the threads that were stopped have
// gone: a joined thread may take a moment to leave the process's list.
int settledThreads(int expected) {
  int n = processThreads();
  for (int i = 0; i < 200 && n != expected; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = processThreads();
  }
  return n;
}

TEST(WorkerPoolTest, AThreadTheSystemRefusesLeavesNoneRunning) {
  struct Case {
    long limit;
    int threads;
  };
  const Case cases[] = {{0, 2}, {0, 8}, {1, 2}, {3, 4}, {3, 8}, {7, 64}};
  int before = processThreads();
  for (const Case &c : cases) {
    limitThreadStarts(c.limit);
    int wanted = c.threads - 1;
    bool refused = c.limit < wanted;
    try {
      WorkerPool pool(c.threads);
      EXPECT_FALSE(refused) << c.threads << " threads, limit " << c.limit;
      EXPECT_EQ(pool.threads(), c.threads);
    } catch (const ThreadStartError &e) {
      EXPECT_TRUE(refused) << c.threads << " threads, limit " << c.limit;
      EXPECT_EQ(e.started(), static_cast<int>(c.limit));
      EXPECT_EQ(e.wanted(), wanted);
      EXPECT_STREQ(e.reason(), std::system_error(std::make_error_code(
          std::errc::resource_unavailable_try_again)).what());
    }
    limitThreadStarts(-1);
    if (before > 0) EXPECT_EQ(settledThreads(before), before) << c.threads;
  }
  // Nothing of the refused pools lingers: a pool made now runs as any other.
  WorkerPool pool(4);
  Schedule log;
  RecordingJob first(log, 0, 30, 3, nullptr);
  RecordingJob second(log, 1, 30, 30, &first);
  UnitJob *list[] = {&first, &second};
  EXPECT_EQ(pool.run(list, 2), 2u);
  EXPECT_EQ(log.faults.load(), 0);
  EXPECT_EQ(log.draws, inOrder(2, 30));
}

TEST(WorkerPoolTest, TheStartLimitCountsEveryPoolsThreads) {
  // Seven starts: two pools of four threads take six, the third pool's
  // second worker is refused.
  EXPECT_EQ(limitThreadStarts(7), -1);
  { WorkerPool a(4); }
  { WorkerPool b(4); }
  try {
    WorkerPool c(4);
    ADD_FAILURE() << "the third pool started all its threads";
  } catch (const ThreadStartError &e) {
    EXPECT_EQ(e.started(), 1);
  }
  EXPECT_EQ(limitThreadStarts(-1), 0);
}

}  // namespace

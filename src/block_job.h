// A block run over all units as a job of the runner (runner.h): its
// workspace, its units cut into batches, and the stage that holds both for
// one BlockRunner.  A block is a template on the order K with
//   Scratch, slotSize(K), newScratch(K, arena)   its per-thread scratch and
//                                                its per-unit slot
//   Shared                                       its memory for what it
//                                                forms once per draw, made
//                                                once per runner (NoShared:
//                                                none)
//   make(K, inputs, deferNormals, shared)        the block for one draw
//   prepare(group, scratch), draw(g, slot, variates), finish(group, scratch)
//   finite(g)                                    the three steps, and the
//                                                check of a unit's draw
//   deferNormals                                 whether draw() takes the
//                                                normals' probabilities only
// (block_shift.cpp is the smallest complete one).
#ifndef OSTRABIN_BLOCK_JOB_H
#define OSTRABIN_BLOCK_JOB_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "block_list.h"
#include "block_shared.h"
#include "runner.h"
#include "thread_policy.h"

/** What a block's stage is made for: order K, the threads, units per batch
 *  and at most G units a draw. */
struct StagePlan {
  std::size_t K;
  ThreadPolicy threads;
  std::size_t batch, G;
  DrawnBlock kind;  // also tells the block's counter-based streams apart
};

/** The Shared of a block that keeps no memory beyond its scratch. */
struct NoShared {
  explicit NoShared(std::size_t) {}
};

/**
 * The workspace of a block for one call: slots for `ring` batches of
 * `batch` units, and kernel scratch for every thread.  Made on R's thread,
 * before any unit runs.
 */
template <class Block>
struct BlockWork {
  std::size_t K, batch, ring, slotSize;
  double *slots;
  std::vector<GroupScratch<typename Block::Scratch>> scratch;

  explicit BlockWork(const StagePlan &plan)
      : K(plan.K), batch(plan.batch),
        ring(plan.threads.slotBatches(Block::slotSize(K), batch, plan.G)),
        slotSize(Block::slotSize(K)) {
    slots = newVector(ring * batch * slotSize);
    for (int t = 0; t < plan.threads.threads(); t++) {
      Arena arena(K, plan.threads.sharedScratch());
      GroupScratch<typename Block::Scratch> s;
      for (auto &unit : s.unit) unit = Block::newScratch(K, arena);
      s.wide = arena.doubles(wideInverseScratch(K));
      scratch.push_back(s);
    }
  }
};

/**
 * A block's units as a job: batch b holds units b*batch .. (b+1)*batch - 1.
 * It is complete when every unit's draw is finite.  Its variates come from
 * R's generator, drawn on R's thread, or, given `streams`, from each unit's
 * counter-based stream, drawn where the unit is prepared.
 */
template <class Block>
class BlockJob : public UnitJob {
 public:
  BlockJob(const Block &block, BlockWork<Block> &work, std::size_t G,
           LoadedGenerator &rng, const UnitStreams *streams = nullptr,
           DrawnBlock kind = DrawnBlock::None)
      : block_(block), work_(work), G_(G), rng_(rng), streams_(streams),
        kind_(streamNumber(kind)) {}

  std::size_t batches() const override {
    return (G_ + work_.batch - 1) / work_.batch;
  }
  std::size_t slots() const override { return work_.ring; }
  bool drawsOnMainThread() const override { return streams_ == nullptr; }
  void prepare(std::size_t b, int thread) override {
    const auto &scratch = work_.scratch[thread];
    forGroups(b, [&](const UnitGroup &u) {
      block_.prepare(u, scratch);
      if (streams_ == nullptr) return;
      for (int w = 0; w < u.count; w++) {
        std::size_t g = u.first + w;
        CounterVariates v{UnitStream(streams_->key, streams_->sweep, kind_,
                                     static_cast<std::uint32_t>(streams_->offset + g))};
        block_.draw(g, u.slot[w], v);
      }
    });
  }
  void draw(std::size_t b) override {
    if (streams_ != nullptr) return;
    rng_.load();
    RVariates v{block_.deferNormals};
    forUnits(b, [&](std::size_t g, double *slot) { block_.draw(g, slot, v); });
  }
  void finish(std::size_t b, int thread) override {
    const auto &scratch = work_.scratch[thread];
    bool finite = true;
    forGroups(b, [&](const UnitGroup &u) {
      block_.finish(u, scratch);
      for (int w = 0; w < u.count; w++) finite = block_.finite(u.first + w) && finite;
    });
    if (!finite) finite_.store(false, std::memory_order_relaxed);
  }
  bool complete() override { return finite_.load(std::memory_order_relaxed); }

 private:
  template <class F>
  void forGroups(std::size_t b, F f) {
    double *base = work_.slots + (b % work_.ring) * work_.batch * work_.slotSize;
    std::size_t first = b * work_.batch, last = first + work_.batch;
    if (last > G_) last = G_;
    for (std::size_t g = first; g < last; g += kWideLanes) {
      UnitGroup u;
      u.first = g;
      u.count = static_cast<int>(std::min<std::size_t>(kWideLanes, last - g));
      for (int w = 0; w < u.count; w++)
        u.slot[w] = base + (g - first + w) * work_.slotSize;
      f(u);
    }
  }
  template <class F>
  void forUnits(std::size_t b, F f) {
    double *base = work_.slots + (b % work_.ring) * work_.batch * work_.slotSize;
    std::size_t first = b * work_.batch, last = first + work_.batch;
    if (last > G_) last = G_;
    for (std::size_t g = first; g < last; g++)
      f(g, base + (g - first) * work_.slotSize);
  }

  const Block &block_;
  BlockWork<Block> &work_;
  std::size_t G_;
  LoadedGenerator &rng_;
  const UnitStreams *streams_;
  std::uint32_t kind_;
  std::atomic<bool> finite_{true};
};

/** What one draw of a block needs beside its inputs. */
struct DrawSetup {
  LoadedGenerator &rng;
  const UnitStreams *streams;  // or null: R's generator
  bool deferNormals;
};

/**
 * A block's workspace for one BlockRunner, and its job for each draw.  Made
 * and used on R's thread; the job runs on the runner's threads.
 */
template <class Inputs>
class BlockStage {
 public:
  virtual ~BlockStage() = default;
  /** The block's job over the units of `in`, valid until the next call. */
  virtual UnitJob &job(const Inputs &in, const DrawSetup &setup) = 0;
};

/** The stage of the block whose inputs are Inputs, one for each block of
 *  the list (defined in the block's own block_<member>.cpp). */
template <class Inputs>
std::unique_ptr<BlockStage<Inputs>> newStage(const StagePlan &plan);

#define OSTRABIN_BLOCK_STAGE(Id, Inputs, member, name, shape, shiftOnly) \
  template <>                                                          \
  std::unique_ptr<BlockStage<Inputs>> newStage<Inputs>(const StagePlan &plan);
OSTRABIN_BLOCKS(OSTRABIN_BLOCK_STAGE)
#undef OSTRABIN_BLOCK_STAGE

template <class Block, class Order, class Inputs>
class OrderStage : public BlockStage<Inputs> {
 public:
  OrderStage(Order K, const StagePlan &plan)
      : K_(K), work_(plan), shared_(plan.K), kind_(plan.kind) {}
  UnitJob &job(const Inputs &in, const DrawSetup &setup) override {
    job_.reset();
    block_.emplace(Block::make(K_, in, setup.deferNormals, shared_));
    job_.emplace(*block_, work_, in.d.G, setup.rng, setup.streams, kind_);
    return *job_;
  }

 private:
  Order K_;
  BlockWork<Block> work_;
  typename Block::Shared shared_;
  DrawnBlock kind_;
  std::optional<Block> block_;
  std::optional<BlockJob<Block>> job_;
};

/** The stage of Block<Order> for the plan's order K. */
template <template <class> class Block, class Inputs>
std::unique_ptr<BlockStage<Inputs>> stageOf(const StagePlan &plan) {
  std::unique_ptr<BlockStage<Inputs>> stage;
  withOrder(static_cast<int>(plan.K), [&](auto order) {
    using Order = decltype(order);
    stage.reset(new OrderStage<Block<Order>, Order, Inputs>(order, plan));
  });
  return stage;
}

#endif

// BlockRunner: a stage of every block of block_list.h, run in the list's
// order.

#include "blocks.h"

#include "block_job.h"
#include "thread_policy.h"

struct BlockRunner::Impl {
  ThreadPolicy threads;
  bool deferNormals;
#define OSTRABIN_BLOCK_STAGE(Id, Inputs, member, name, shape, shiftOnly) \
  std::unique_ptr<BlockStage<Inputs>> member;
  OSTRABIN_BLOCKS(OSTRABIN_BLOCK_STAGE)
#undef OSTRABIN_BLOCK_STAGE
  LoadedGenerator rng;
  WorkerPool *borrowed = nullptr;
  // Last, so that the workers stop before the workspace they use goes.
  std::unique_ptr<WorkerPool> pool;

  Impl(std::size_t K, ThreadPolicy threads, std::size_t batch, std::size_t G,
       bool deferNormals)
      : threads(threads), deferNormals(deferNormals) {
#define OSTRABIN_BLOCK_STAGE(Id, Inputs, member, name, shape, shiftOnly) \
  member = newStage<Inputs>(StagePlan{K, threads, batch, G, DrawnBlock::Id});
    OSTRABIN_BLOCKS(OSTRABIN_BLOCK_STAGE)
#undef OSTRABIN_BLOCK_STAGE
  }

  DrawnBlock draw(const BlockDraws &in, UnitJob *after) {
    // The workers start before anything is drawn: a thread the system
    // refuses ends the call with the generator untouched.
    if (threads.workers() && !pool && !borrowed)
      pool.reset(new WorkerPool(threads.threads()));
    // R's normals may be deferred to the workers; the streams' never are.
    DrawSetup setup{rng, in.streams, deferNormals && in.streams == nullptr};
    UnitJob *jobs[MAX_STAGES];
    DrawnBlock kinds[MAX_STAGES];
    std::size_t n = 0;
#define OSTRABIN_BLOCK_JOB(Id, Inputs, member, name, shape, shiftOnly) \
  if (in.member) {                                              \
    jobs[n] = &member->job(*in.member, setup);                  \
    kinds[n++] = DrawnBlock::Id;                                \
  }
    OSTRABIN_BLOCKS(OSTRABIN_BLOCK_JOB)
#undef OSTRABIN_BLOCK_JOB
    std::size_t blocks = n;
    if (after != nullptr) jobs[n++] = after;
    std::size_t accepted = runJobs(jobs, n, borrowed ? borrowed : pool.get());
    return accepted < blocks ? kinds[accepted] : DrawnBlock::None;
  }
};

BlockRunner::BlockRunner(std::size_t K, int threads, std::size_t G,
                         bool normalsByInversion) {
  ThreadPolicy policy(threads);
  batch_ = policy.batchUnits(K);
  impl_.reset(new Impl(K, policy, batch_, G, policy.defersNormals(normalsByInversion)));
}

// Defined here, where Impl is complete; the header only declares it, and unique_ptr needs the full
// type to delete it.
BlockRunner::~BlockRunner() = default;

DrawnBlock BlockRunner::draw(const BlockDraws &blocks, UnitJob *after) {
  return impl_->draw(blocks, after);
}

#define OSTRABIN_BLOCK_ALONE(Id, Inputs, member, name, shape, shiftOnly) \
  void BlockRunner::member(const Inputs &in) {                    \
    BlockDraws b;                                                 \
    b.member = &in;                                               \
    draw(b);                                                      \
  }
OSTRABIN_BLOCKS(OSTRABIN_BLOCK_ALONE)
#undef OSTRABIN_BLOCK_ALONE

void BlockRunner::usePool(WorkerPool *pool) { impl_->borrowed = pool; }

void BlockRunner::loadGenerator() { impl_->rng.load(); }

void BlockRunner::stopWorkers() { impl_->pool.reset(); }

// One call after the last draw covers all blocks, as they share the generator.
void BlockRunner::saveGenerator() { impl_->rng.save(); }

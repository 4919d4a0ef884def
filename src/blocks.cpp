// The blocks of block_kernels.h instantiated once for every order, behind
// BlockRunner.

#include "blocks.h"

#include <optional>

#include "block_kernels.h"

struct BlockRunner::Impl {
  virtual ~Impl() = default;
  virtual DrawnBlock draw(const BlockDraws &in, UnitJob *after) = 0;
  virtual void stopWorkers() = 0;
  LoadedGenerator rng;
  WorkerPool *borrowed = nullptr;
};

namespace {

template <class Order>
struct OrderRunner : BlockRunner::Impl {
  Order K;
  int threads;
  BlockWork<BetaBlock<Order>> betaWork;
  BlockWork<CovarianceBlock<Order>> covarianceWork;
  BlockWork<ShiftBlock<Order>> shiftWork;
  BlockWork<SpikeSlabBlock<Order>> alphaWork;
  double *slabCopy, *slabInv;  // SigmaAlpha and its inverse, dense
  InverseWork inverse;
  bool deferNormals;
  // Last, so that the workers stop before the workspace they use goes.
  std::unique_ptr<WorkerPool> pool;

  OrderRunner(Order order, std::size_t n, int threads, std::size_t batch,
              std::size_t G, bool deferNormals)
      : K(order),
        threads(threads),
        betaWork(n, threads, batch, G),
        covarianceWork(n, threads, batch, G),
        shiftWork(n, threads, batch, G),
        alphaWork(n, threads, batch, G),
        slabCopy(newSquare(n)),
        slabInv(newSquare(n)),
        inverse(newInverseWork(n)),
        deferNormals(deferNormals) {}

  void stopWorkers() override { pool.reset(); }

  DrawnBlock draw(const BlockDraws &in, UnitJob *after) override {
    // The workers start before anything is drawn: a thread the system
    // refuses ends the call with the generator untouched.
    if (threads > 1 && !pool && !borrowed) pool.reset(new WorkerPool(threads));
    // R's normals may be deferred to the workers; the streams' never are.
    const UnitStreams *streams = in.streams;
    bool defer = deferNormals && streams == nullptr;
    UnitJob *jobs[MAX_STAGES];
    DrawnBlock kinds[MAX_STAGES];
    std::size_t n = 0;
    std::optional<BetaBlock<Order>> beta;
    std::optional<CovarianceBlock<Order>> covariance;
    std::optional<ShiftBlock<Order>> shift;
    std::optional<SpikeSlabBlock<Order>> alpha;
    std::optional<BlockJob<BetaBlock<Order>>> betaJob;
    std::optional<BlockJob<CovarianceBlock<Order>>> covarianceJob;
    std::optional<BlockJob<ShiftBlock<Order>>> shiftJob;
    std::optional<BlockJob<SpikeSlabBlock<Order>>> alphaJob;
    if (in.beta) {
      const BetaInputs &b = *in.beta;
      beta.emplace(BetaBlock<Order>{K, b.d, b.effect, b.stack, b.out,
                                    b.stackInverse, defer});
      betaJob.emplace(*beta, betaWork, b.d.G, rng, streams, DrawnBlock::Beta);
      jobs[n] = &*betaJob;
      kinds[n++] = DrawnBlock::Beta;
    }
    if (in.covariance) {
      const CovarianceInputs &c = *in.covariance;
      covariance.emplace(CovarianceBlock<Order>{K, c.d, c.beta, c.effect,
                                                c.prior, c.df, c.out, defer});
      covarianceJob.emplace(*covariance, covarianceWork, c.d.G, rng, streams,
                            DrawnBlock::Covariance);
      jobs[n] = &*covarianceJob;
      kinds[n++] = DrawnBlock::Covariance;
    }
    if (in.shift) {
      const ShiftInputs &s = *in.shift;
      shift.emplace(ShiftBlock<Order>{K, s.d, s.beta, s.alpha, s.stack, s.out});
      shiftJob.emplace(*shift, shiftWork, s.d.G, rng, streams, DrawnBlock::Shift);
      jobs[n] = &*shiftJob;
      kinds[n++] = DrawnBlock::Shift;
    }
    if (in.alpha) {
      const AlphaInputs &a = *in.alpha;
      // SigmaAlpha^-1 is the same for every unit: formed once per draw.
      ColumnMajor slab{a.SigmaAlpha, a.d.K};
      unitCovariance(slab, 0, K, slabCopy);
      invertDense(slabCopy, K, slabInv, inverse);
      alpha.emplace(SpikeSlabBlock<Order>{K, a.d, a.evidence, a.beta, a.shift,
                                          a.stack, slab, slabInv,
                                          a.slabWeight, a.slabProb, a.out,
                                          a.stackInverse, defer,
                                          a.probability});
      alphaJob.emplace(*alpha, alphaWork, a.d.G, rng, streams, DrawnBlock::Alpha);
      jobs[n] = &*alphaJob;
      kinds[n++] = DrawnBlock::Alpha;
    }
    std::size_t blocks = n;
    if (after != nullptr) jobs[n++] = after;
    std::size_t accepted = runJobs(jobs, n, borrowed ? borrowed : pool.get());
    return accepted < blocks ? kinds[accepted] : DrawnBlock::None;
  }
};

}  // namespace

BlockRunner::BlockRunner(std::size_t K, int threads, std::size_t G,
                         bool normalsByInversion) {
  if (threads < 1) threads = 1;
  // With workers, R's thread draws only the uniforms behind the normals and
  // the workers turn them into normals, where that gives R's own bits.
  bool defer = threads > 1 && normalsByInversion && inversionAgrees();
  // Alone, batches of a group: prepared, drawn and finished in turn.
  batch_ = threads > 1 ? ::batchUnits(K) : kWideLanes;
  withOrder(static_cast<int>(K), [&](auto order) {
    impl_.reset(new OrderRunner<decltype(order)>(order, K, threads, batch_, G, defer));
  });
}

BlockRunner::~BlockRunner() = default;

DrawnBlock BlockRunner::draw(const BlockDraws &blocks, UnitJob *after) {
  return impl_->draw(blocks, after);
}

void BlockRunner::beta(const BetaInputs &in) {
  BlockDraws b;
  b.beta = &in;
  draw(b);
}

void BlockRunner::covariance(const CovarianceInputs &in) {
  BlockDraws b;
  b.covariance = &in;
  draw(b);
}

void BlockRunner::shift(const ShiftInputs &in) {
  BlockDraws b;
  b.shift = &in;
  draw(b);
}

void BlockRunner::alpha(const AlphaInputs &in) {
  BlockDraws b;
  b.alpha = &in;
  draw(b);
}

void BlockRunner::usePool(WorkerPool *pool) { impl_->borrowed = pool; }

void BlockRunner::loadGenerator() { impl_->rng.load(); }

void BlockRunner::stopWorkers() { impl_->stopWorkers(); }

void BlockRunner::saveGenerator() { impl_->rng.save(); }

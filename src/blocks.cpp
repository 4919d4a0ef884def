// The blocks of block_kernels.h instantiated once for every order, behind
// BlockRunner.

#include "blocks.h"

#include "block_kernels.h"

struct BlockRunner::Impl {
  virtual ~Impl() = default;
  virtual void beta(const BetaInputs &in) = 0;
  virtual void covariance(const CovarianceInputs &in) = 0;
  virtual void shift(const ShiftInputs &in) = 0;
  virtual void alpha(const AlphaInputs &in) = 0;
  LoadedGenerator rng;
};

namespace {

template <class Order>
struct OrderRunner : BlockRunner::Impl {
  Order K;
  std::unique_ptr<WorkerPool> pool;
  BlockWork<BetaBlock<Order>> betaWork;
  BlockWork<CovarianceBlock<Order>> covarianceWork;
  BlockWork<ShiftBlock<Order>> shiftWork;
  BlockWork<SpikeSlabBlock<Order>> alphaWork;
  double *slabCopy, *slabInv;  // SigmaAlpha and its inverse, dense
  InverseWork inverse;

  OrderRunner(Order order, std::size_t n, int threads, std::size_t ring,
              std::size_t batch)
      : K(order),
        pool(threads > 1 ? new WorkerPool(threads, ring) : nullptr),
        betaWork(n, threads, ring, batch),
        covarianceWork(n, threads, ring, batch),
        shiftWork(n, threads, ring, batch),
        alphaWork(n, threads, ring, batch),
        slabCopy(newSquare(n)),
        slabInv(newSquare(n)),
        inverse(newInverseWork(n)) {}

  void beta(const BetaInputs &in) override {
    BetaBlock<Order> b{K, in.d, in.effect, in.stack, in.out};
    runBlock(b, betaWork, in.d.G, rng, pool.get());
  }
  void covariance(const CovarianceInputs &in) override {
    CovarianceBlock<Order> b{K, in.d, in.beta, in.effect, in.prior, in.df, in.out};
    runBlock(b, covarianceWork, in.d.G, rng, pool.get());
  }
  void shift(const ShiftInputs &in) override {
    ShiftBlock<Order> b{K, in.d, in.beta, in.alpha, in.stack, in.out};
    runBlock(b, shiftWork, in.d.G, rng, pool.get());
  }
  void alpha(const AlphaInputs &in) override {
    // SigmaAlpha^-1 is the same for every unit: formed once per draw.
    ColumnMajor slab{in.SigmaAlpha, in.d.K};
    unitCovariance(slab, 0, K, slabCopy);
    invertDense(slabCopy, K, slabInv, inverse);
    SpikeSlabBlock<Order> b{K, in.d, in.evidence, in.beta, in.shift, in.stack,
                            slab, slabInv, in.slabWeight, in.slabProb, in.out};
    runBlock(b, alphaWork, in.d.G, rng, pool.get());
  }
};

}  // namespace

BlockRunner::BlockRunner(std::size_t K, int threads) {
  if (threads < 1) threads = 1;
  std::size_t ring = static_cast<std::size_t>(2 * threads + 2);
  std::size_t batch = threads > 1 ? batchUnits(K) : 1;
  withOrder(static_cast<int>(K), [&](auto order) {
    impl_.reset(new OrderRunner<decltype(order)>(order, K, threads,
                                                 threads > 1 ? ring : 1, batch));
  });
}

BlockRunner::~BlockRunner() = default;

void BlockRunner::beta(const BetaInputs &in) { impl_->beta(in); }
void BlockRunner::covariance(const CovarianceInputs &in) { impl_->covariance(in); }
void BlockRunner::shift(const ShiftInputs &in) { impl_->shift(in); }
void BlockRunner::alpha(const AlphaInputs &in) { impl_->alpha(in); }
void BlockRunner::saveGenerator() { impl_->rng.save(); }

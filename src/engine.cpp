// The chain engine: whole Gibbs sweeps of one chain in one .Call, with the
// unit arithmetic of each block on several threads (blocks.h, runner.h).
//
// A chain is an R list made by the driver (R/chain.R), checked and read by
// chain.h, and changed here in place: its data (read, never copied), its
// state and a second set of state vectors for the sweep under way, the
// running sums, the preallocated kept draws and their positions, and the
// counters of iterations and kept draws.  A sweep draws, for all units, in
// the order of block_list.h
//   effect: beta | alpha, S;  S | beta, alpha;  alpha | beta, S
//   shift:  beta | alpha + alfa0;  S | beta, alpha + alfa0;
//           alfa0 | beta, alpha, S;  alpha | beta, alfa0, S
//     (jointly scored: alfa0 and alpha together | beta, S; block_shift_slab.h)
//   jointly scored, beta integrated out of the effect step:
//     effect: alpha | S;  beta | alpha, S;  S | beta, alpha
//             (block_integrated_slab.h)
//     shift:  alfa0 and alpha together | S;  beta | alpha + alfa0, S;
//             S | beta, alpha + alfa0  (block_integrated_shift_slab.h)
// into the second set, checks each block's draw, and commits: the two sets
// are exchanged, the sums take the new state and a kept iteration is
// written.  So the chain's state is always that of a whole iteration, and a
// non-finite draw stops the chain before its iteration is committed.
//
// Nothing here allocates per sweep: the blocks' workspace is taken once per
// call from R_alloc.  With worker threads, a sweep is one run of the
// runner (runner.h): the blocks are its stages, and the running sums its
// last, added by the workers once every block's draw is finite.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "blocks.h"
#include "chain.h"
#include "engine.h"
#include "guard.h"
#include "hyperparameters.h"
#include "runner.h"
#include "shift_slab_covariance.h"
#include "thread_policy.h"
#include "threads.h"

namespace {

// The blocks of the sweep under way draw from the units' own streams, where
// the chain has them.
void useStreams(const Chain &c, BlockDraws &draws, UnitStreams &streams) {
  if (!c.counterStreams) return;
  streams = c.streams;
  streams.sweep = static_cast<std::uint32_t>(c.counters[0] + 1);
  draws.streams = &streams;
}

// The alpha block of a sweep inverts every unit's S_g, and the beta block of
// the next sweep would invert the same S_g again.  From K = 6 on, where an
// inversion costs more than a unit's share of the sweep's other work, the
// alpha block keeps the inverses on the chain (G K^2 doubles), in its
// attribute "inverses" = list(S, x): x holds the inverses for the units of
// the S vector S.  The beta block reads them while the chain's state holds
// that same vector.  Holding on to it makes R copy the vector before any
// change made from R, and the engine writes an S vector only as the S
// block's draw of a sweep, which records the vector anew, or through
// ostrabinBlock, which forgets it.  A chain that draws its sweeps into the
// state itself has one S vector: the inverses recorded for it are those of
// its values as the last sweep left them, since the beta block reads a
// unit's inverse before the S and alpha blocks of the sweep replace it,
// and a sweep that does not complete ends the chain.  Below K = 6 the
// second inversion costs little, and the memory is left to the chain.
constexpr std::size_t kInverseCacheFromK = 6;

SEXP inversesSymbol() { return Rf_install("inverses"); }

// The inverses for the sweep under way: those of the state's S if known
// (else null), and where the alpha block keeps those of the S it draws
// (null without the cache).
struct Inverses {
  const double *current;
  double *next;
};

// The chain's attribute "inverses", made if it has none; R_NilValue below
// K = 6.  Made before any worker thread starts.
SEXP inverseCache(const Chain &c) {
  if (c.d.K < kInverseCacheFromK) return R_NilValue;
  std::size_t n = c.d.G * c.d.K * c.d.K;
  SEXP kept = Rf_getAttrib(c.list, inversesSymbol());
  if (kept == R_NilValue) {
    kept = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(kept, 1, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
    Rf_setAttrib(c.list, inversesSymbol(), kept);
    UNPROTECT(1);
  }
  return kept;
}

// kept: the chain's inverseCache().  Allocates nothing.
Inverses sweepInverses(const Chain &c, SEXP kept) {
  if (kept == R_NilValue) return Inverses{nullptr, nullptr};
  SEXP stateS = element(c.state, "S"), nextS = element(c.next, "S");
  double *x = REAL(VECTOR_ELT(kept, 1));
  bool known = VECTOR_ELT(kept, 0) == stateS && (stateS != nextS || c.inPlace);
  SET_VECTOR_ELT(kept, 0, nextS);
  return Inverses{known ? x : nullptr, x};
}

// Whether R's next normal variates come by inversion: the normal kind that
// .Random.seed carries (its first entry holds the kinds, the normal one in
// its hundreds), which GetRNGstate() will take up.  Without a seed it is not
// known, and taken as not.
bool normalsByInversion() {
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed"));
  if (seed == R_UnboundValue || TYPEOF(seed) != INTSXP || Rf_xlength(seed) < 1)
    return false;
  return (INTEGER(seed)[0] / 100) % 100 == INVERSION;
}

void forgetInverses(const Chain &c) {
  SEXP kept = Rf_getAttrib(c.list, inversesSymbol());
  if (kept != R_NilValue) SET_VECTOR_ELT(kept, 0, R_NilValue);
}

// Units of a block's draw with a non-finite entry: rows g of a G-row matrix
// or vector, or blocks g of the (G*K) x K stack.
std::vector<int> nonFiniteUnits(const double *x, std::size_t G, std::size_t K,
                                DrawnBlock block) {
  std::vector<int> units;
  StateShape shape = kBlocks[static_cast<std::size_t>(block)].shape;
  bool stack = shape == StateShape::Stack;
  std::size_t width = shape == StateShape::Vector ? 1 : (stack ? K * K : K);
  for (std::size_t g = 0; g < G; g++) {
    bool bad = false;
    for (std::size_t v = 0; v < width && !bad; v++) {
      std::size_t at = stack
                           ? (v % K) * G * K + g * K + v / K
                           : v * G + g;
      bad = !std::isfinite(x[at]);
    }
    if (bad) units.push_back(static_cast<int>(g + 1));
  }
  return units;
}

// A jointly scored shift chain draws alfa0 and alpha together, and
// SigmaAlpha with the slab units' alfa0 and alpha (shift_slab_covariance.h).
bool shiftSlab(const Chain &c) { return c.shift && c.joint; }

// The inputs of every block of the sweep under way, read from the chain:
// each block reads the state and the blocks drawn before it, and draws into
// the chain's second set.
struct SweepInputs {
#define OSTRABIN_BLOCK_INPUTS(Id, Inputs, member, name, shape, shiftOnly) Inputs member;
  OSTRABIN_BLOCKS(OSTRABIN_BLOCK_INPUTS)
#undef OSTRABIN_BLOCK_INPUTS
};

SweepInputs sweepInputs(const Chain &c) {
  const UnitData &d = c.d;
  const double *SigmaAlpha = realOf(c.hyper, "SigmaAlpha");
  double slabProb = realOf(c.hyper, "slabProb")[0];
  std::size_t G = d.G;
  // Drawn before beta, the integrated blocks' alpha and alfa0 are the
  // sweep's.
  SEXP effects = c.integrated ? c.next : c.state;
  ColumnMajor alpha{realOf(effects, "alpha"), G};
  const double *alfa0 = c.shift ? realOf(effects, "alfa0") : nullptr;
  ColumnMajor beta{realOf(c.next, "beta"), G};
  ColumnMajor stack{realOf(c.next, "S"), G * d.K};
  KnownShift known;
  if (c.shift) known = KnownShift{realOf(c.next, "alfa0"), G, true};
  SweepInputs in{};
  in.beta = BetaInputs{d, UnitMatrix{alpha, alfa0},
                       ColumnMajor{realOf(c.state, "S"), G * d.K},
                       ColumnMajorOut{realOf(c.next, "beta"), G}};
  in.covariance = CovarianceInputs{d, beta, UnitMatrix{alpha, alfa0},
                                   ColumnMajor{c.priorScale, d.K}, c.df,
                                   ColumnMajorOut{realOf(c.next, "S"), G * d.K}};
  in.shift = ShiftInputs{d, beta, alpha, stack,
                         c.shift ? realOf(c.next, "alfa0") : nullptr};
  in.alpha = AlphaInputs{d, c.joint ? Evidence::Joint : Evidence::PerReplicate,
                         beta, known, stack, SigmaAlpha, c.slabWeight, slabProb,
                         ColumnMajorOut{realOf(c.next, "alpha"), G}};
  in.integratedSlab = IntegratedSlabInputs{
      d, ColumnMajor{realOf(c.state, "S"), G * d.K}, SigmaAlpha, c.slabWeight,
      slabProb, ColumnMajorOut{realOf(c.next, "alpha"), G}};
  in.integratedShiftSlab = IntegratedShiftSlabInputs{
      d, ColumnMajor{realOf(c.state, "S"), G * d.K}, SigmaAlpha, c.slabWeight,
      slabProb, ColumnMajorOut{realOf(c.next, "alpha"), G},
      c.shift ? realOf(c.next, "alfa0") : nullptr};
  in.shiftSlab = ShiftSlabInputs{d, beta, stack, SigmaAlpha, c.slabWeight, slabProb,
                                 ColumnMajorOut{realOf(c.next, "alpha"), G},
                                 c.shift ? realOf(c.next, "alfa0") : nullptr};
  return in;
}

// The blocks of a whole sweep, or of one block alone, in the driver's order.
BlockDraws sweepDraws(const Chain &c, const SweepInputs &in, DrawnBlock only) {
  BlockDraws b;
  bool all = only == DrawnBlock::None;
#define OSTRABIN_BLOCK_DRAWN(Id, Inputs, member, name, shape, shiftOnly) \
  if (only == DrawnBlock::Id || (all && drawnIn(DrawnBlock::Id, c.shift, c.joint, c.integrated))) \
    b.member = &in.member;
  OSTRABIN_BLOCKS(OSTRABIN_BLOCK_DRAWN)
#undef OSTRABIN_BLOCK_DRAWN
  return b;
}

void exchange(SEXP a, SEXP b, const char *name) {
  R_xlen_t i = elementIndex(a, name), j = elementIndex(b, name);
  SEXP x = PROTECT(VECTOR_ELT(a, i));
  SET_VECTOR_ELT(a, i, VECTOR_ELT(b, j));
  SET_VECTOR_ELT(b, j, x);
  UNPROTECT(1);
}

// A step of R's thread between a sweep's blocks and its running sums:
// false keeps the sums from being added.
class BeforeSums {
 public:
  virtual ~BeforeSums() = default;
  virtual bool run() = 0;
};

// Adds the draws of the sweep under way (still the chain's second set) to
// the running sums, unit by unit, and forms each unit's inclusion indicator
// (1 for a unit in the slab) for the kept draws.  The slab probabilities
// q_g of the sweep go into their sum and into the sum of the batch under
// way; a sweep that ends a batch adds the batch's square to the squares of
// the batches before it and starts the next batch at 0.  Every entry of
// the sums takes its own terms in the same order whichever thread adds them.  The
// step `before`, if any, runs on R's thread as the first batch is drawn,
// after every block and before any batch is added (runner.h: a stage's
// batch is finished only once drawn).
class SumsJob : public UnitJob {
 public:
  SumsJob(const Chain &c, double *included, std::size_t batch,
          BeforeSums *before = nullptr)
      : G_(c.d.G), K_(c.d.K), batch_(batch), shift_(c.shift),
        alpha_(realOf(c.next, "alpha")), beta_(realOf(c.next, "beta")),
        S_(realOf(c.next, "S")), alfa0_(c.shift ? realOf(c.next, "alfa0") : nullptr),
        inclusion_(realOf(c.sums, "inclusion")),
        effectNorm_(realOf(c.sums, "effectNorm")),
        alphaSum_(realOf(c.sums, "alpha")), alpha2Sum_(realOf(c.sums, "alpha2")),
        betaSum_(realOf(c.sums, "beta")), beta2Sum_(realOf(c.sums, "beta2")),
        SSum_(realOf(c.sums, "S")),
        alfa0Sum_(c.shift ? realOf(c.sums, "alfa0") : nullptr),
        alfa02Sum_(c.shift ? realOf(c.sums, "alfa02") : nullptr),
        included_(included), probability_(c.probability),
        probabilitySum_(realOf(c.sums, "inclusionProb")),
        batchSum_(realOf(c.sums, "inclusionProbBatch")),
        batchSquares_(realOf(c.sums, "inclusionProbBatch2")),
        endsBatch_((c.counters[0] + 1 - c.burnin) % c.batchLength == 0),
        before_(before) {}

  std::size_t batches() const override { return (G_ + batch_ - 1) / batch_; }
  void prepare(std::size_t, int) override {}
  void draw(std::size_t b) override {
    if (b == 0 && before_ != nullptr) skip_ = !before_->run();
  }
  void finish(std::size_t b, int) override {
    if (skip_) return;
    std::size_t first = b * batch_, last = first + batch_;
    if (last > G_) last = G_;
    for (std::size_t g = first; g < last; g++) {
      bool in = false;
      double squares = 0.0;
      for (std::size_t k = 0; k < K_; k++) {
        double a = alpha_[k * G_ + g];
        in = in || a != 0.0;
        squares += a * a;
      }
      included_[g] = in ? 1.0 : 0.0;
      inclusion_[g] += included_[g];
      effectNorm_[g] += std::sqrt(squares);
      probabilitySum_[g] += probability_[g];
      batchSum_[g] += probability_[g];
      if (endsBatch_) {
        batchSquares_[g] += batchSum_[g] * batchSum_[g];
        batchSum_[g] = 0.0;
      }
    }
    for (std::size_t k = 0; k < K_; k++) {
      std::size_t at = k * G_;
      addTo(alphaSum_ + at, alpha_ + at, first, last, false);
      addTo(alpha2Sum_ + at, alpha_ + at, first, last, true);
      addTo(betaSum_ + at, beta_ + at, first, last, false);
      addTo(beta2Sum_ + at, beta_ + at, first, last, true);
    }
    // S_g sits in rows g*K .. g*K + K - 1 of each column of the stack; the
    // sums keep its upper triangle, a column per entry r <= c.
    std::size_t j = 0;
    for (std::size_t col = 0; col < K_; col++)
      for (std::size_t row = 0; row <= col; row++, j++) {
        double *sum = SSum_ + j * G_;
        const double *x = S_ + col * G_ * K_ + row;
        for (std::size_t g = first; g < last; g++) sum[g] = sum[g] + x[g * K_];
      }
    if (shift_) {
      addTo(alfa0Sum_, alfa0_, first, last, false);
      addTo(alfa02Sum_, alfa0_, first, last, true);
    }
  }

 private:
  static void addTo(double *s, const double *x, std::size_t from, std::size_t to,
                    bool squares) {
    if (squares)
      for (std::size_t i = from; i < to; i++) s[i] = s[i] + x[i] * x[i];
    else
      for (std::size_t i = from; i < to; i++) s[i] = s[i] + x[i];
  }

  std::size_t G_, K_, batch_;
  bool shift_;
  const double *alpha_, *beta_, *S_, *alfa0_;
  double *inclusion_, *effectNorm_, *alphaSum_, *alpha2Sum_, *betaSum_,
      *beta2Sum_, *SSum_, *alfa0Sum_, *alfa02Sum_;
  double *included_;
  const double *probability_;
  double *probabilitySum_, *batchSum_, *batchSquares_;
  bool endsBatch_;
  BeforeSums *before_;
  bool skip_ = false;
};

bool summed(const Chain &c) { return c.counters[0] + 1 > c.burnin; }

/** The hyperparameters a sweep drew (K x K SigmaAlpha, column-major). */
struct HyperDraw {
  double slabProb;
  const double *SigmaAlpha;
};

// The sweep's hyperparameters become the chain's and, after burn-in, join
// its sums, as R adds them: slabProb, slabProb^2 (x * x), SigmaAlpha entry
// by entry.
void commitHyper(const Chain &c, const HyperDraw &h, bool sum) {
  std::size_t KK = c.d.K * c.d.K;
  realOf(c.hyper, "slabProb")[0] = h.slabProb;
  double *SA = realOf(c.hyper, "SigmaAlpha");
  if (SA != h.SigmaAlpha) std::copy(h.SigmaAlpha, h.SigmaAlpha + KK, SA);
  if (!sum) return;
  realOf(c.hyperSums, "slabProb")[0] += h.slabProb;
  realOf(c.hyperSums, "slabProb2")[0] += h.slabProb * h.slabProb;
  double *SASum = realOf(c.hyperSums, "SigmaAlpha");
  for (std::size_t i = 0; i < KK; i++) SASum[i] = SASum[i] + SA[i];
}

// A kept block's values: the state's, the inclusion indicators or a
// hyperparameter's.
const double *keptSource(const Chain &c, const char *name, const double *included) {
  if (std::strcmp(name, "inclusion") == 0) return included;
  if (isHyper(name)) return realOf(c.hyper, name);
  return realOf(c.state, name);
}

// Makes the sweep under way the chain's state once its sums are added
// (SumsJob, after burn-in): exchanges the two sets, takes the sweep's
// hyperparameters (hyper, when the chain learns them) and writes a kept
// iteration.
void completeCommit(const Chain &c, const double *included, const HyperDraw *hyper) {
  for (std::size_t b = 0; b < kBlockCount; b++)
    if (ownsState(static_cast<DrawnBlock>(b)) && (!kBlocks[b].shiftOnly || c.shift))
      exchange(c.state, c.next, kBlocks[b].name);
  int it = ++c.counters[0];
  if (hyper != nullptr) commitHyper(c, *hyper, it > c.burnin);
  if (it <= c.burnin) return;
  realOf(c.sums, "n")[0] += 1.0;
  if ((it - c.burnin) % c.thin != 0) return;
  int j = c.counters[1]++;
  SEXP names = Rf_getAttrib(c.draws, R_NamesSymbol);
  for (R_xlen_t b = 0; b < Rf_xlength(c.draws); b++) {
    const char *name = CHAR(STRING_ELT(names, b));
    double *out = REAL(VECTOR_ELT(c.draws, b));
    SEXP index = element(c.kept, name);
    const int *at = INTEGER(index);
    R_xlen_t n = Rf_xlength(index);
    const double *value = keptSource(c, name, included);
    for (R_xlen_t v = 0; v < n; v++)
      out[static_cast<std::size_t>(v) * c.nKept + j] = value[at[v] - 1];
  }
}

// The units of a non-finite draw (none for a hyperparameter) with the
// block's name as attribute "block".
SEXP failureOf(const char *block, const std::vector<int> &units) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(units.size())));
  for (std::size_t i = 0; i < units.size(); i++) INTEGER(out)[i] = units[i];
  SEXP name = PROTECT(Rf_mkString(block));
  Rf_setAttrib(out, Rf_install("block"), name);
  UNPROTECT(2);
  return out;
}

bool allFinite(const std::vector<double> &x) {
  for (double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

// The learned hyperparameters' step of every sweep of a call, on R's thread
// between the sweep's blocks and its running sums (or its commit): the slab
// units gathered from the sweep's alpha, and the draws' scratch, made once
// per call.
class HyperStep : public BeforeSums {
 public:
  explicit HyperStep(const Chain &c)
      : c_(c), gather_(c.d.G, c.d.K), work_(c.d.K),
        weights_(slabWeights(c.slabWeight, c.d.G)), SigmaAlpha_(c.d.K * c.d.K) {
    if (shiftSlab(c) && c.prior.SigmaAlpha)
      shiftWork_.reset(new ShiftSlabCovarianceWork(c.d.G, c.d.K));
  }

  /** As a sweep begins: its step has not run. */
  void startSweep() { ran_ = false; }
  bool ran() const { return ran_; }
  /**
   * Draws the learned hyperparameters given the sweep under way, once per
   * sweep: true if every draw is usable.  ok() is false where R's steps
   * would raise an error (message()); otherwise notFinite() names the first
   * learned draw that is not finite, or is null.
   */
  bool run() override {
    ran_ = true;
    ok_ = draw();
    return ok_ && notFinite_ == nullptr;
  }
  bool ok() const { return ok_; }
  const HyperDraw &drawn() const { return drawn_; }
  const char *notFinite() const { return notFinite_; }
  const char *message() const { return message_; }

 private:
  // slabProb, then SigmaAlpha, as R draws them.
  bool draw() {
    const Hyperprior &p = c_.prior;
    SlabUnits slab = gather_.gather(realOf(c_.next, "alpha"));
    double slabProb = realOf(c_.hyper, "slabProb")[0];
    const double *SA = realOf(c_.hyper, "SigmaAlpha");
    std::copy(SA, SA + SigmaAlpha_.size(), SigmaAlpha_.begin());
    if (p.slabProb) slabProb = drawSlabProb(slab, weights_, p.a, p.b, slabProb);
    if (p.SigmaAlpha && shiftSlab(c_)) {
      shiftWork_->draw(realOf(c_.next, "alpha"), realOf(c_.next, "alfa0"), p.df,
                       p.scale, SigmaAlpha_.data());
    } else if (p.SigmaAlpha &&
               !work_.draw(slab, p.df, p.scale, SigmaAlpha_.data(), message_,
                           sizeof message_)) {
      return false;
    }
    drawn_ = HyperDraw{slabProb, SigmaAlpha_.data()};
    notFinite_ = p.slabProb && !std::isfinite(slabProb) ? hyperNames[0]
                 : p.SigmaAlpha && !allFinite(SigmaAlpha_) ? hyperNames[1]
                                                           : nullptr;
    return true;
  }

  const Chain &c_;
  SlabGather gather_;
  SigmaAlphaWork work_;
  std::unique_ptr<ShiftSlabCovarianceWork> shiftWork_;  // shift_slab_covariance.h
  SlabWeights weights_;
  std::vector<double> SigmaAlpha_;
  HyperDraw drawn_{0.0, nullptr};
  const char *notFinite_ = nullptr;
  bool ran_ = false, ok_ = false;
  char message_[256] = "";
};

// Everything that may raise an R error (the chain's checks, the cache's
// allocation, loading the generator state) comes before the workers start
// at the first draw, and saving the state after they have stopped: an R
// error never leaves a thread running (a round's shared pool only waits,
// idle, for the next call).  An error of the hyperparameter step is handed
// back as its message, for the caller to raise.
SEXP runSweeps(const Chain &c, int n, double seconds, ThreadPolicy threads) {
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  // An integrated block, drawn first, forms the inverses of the S the beta
  // block draws with next, in the same sweep: from K = 6 on it keeps them
  // for it, in memory of the call.
  SEXP cache = c.integrated ? R_NilValue : inverseCache(c);
  double *sweepInverse = c.integrated && c.d.K >= kInverseCacheFromK
                             ? newVector(c.d.G * c.d.K * c.d.K)
                             : nullptr;
  WorkerPool *pool = roundPool(c.pool, threads);
  std::unique_ptr<BlockRunner> runner(
      new BlockRunner(c.d.K, threads.threads(), c.d.G, normalsByInversion()));
  runner->usePool(pool);
  std::unique_ptr<HyperStep> hyper(c.learning() ? new HyperStep(c) : nullptr);
  // Every sweep draws variates: the state is loaded as the first draw
  // would load it.
  if ((c.d.G > 0 || hyper) && n > 0) runner->loadGenerator();
  double *included = c.included;
  // With workers the sums are a stage of the sweep's run, on the blocks'
  // batches; alone, one batch of all units.
  std::size_t sumsBatch = threads.sumsBatchUnits(runner->batchUnits(), c.d.G);
  int done = 0;
  const char *failed = nullptr;
  std::vector<int> bad;
  bool stepFailed = false;
  for (int s = 0; s < n; s++) {
    SweepInputs in = sweepInputs(c);
    Inverses inverses = sweepInverses(c, cache);
    in.beta.stackInverse = inverses.current;
    in.alpha.stackInverse = inverses.next;
    in.alpha.probability = c.probability;
    in.shiftSlab.stackInverse = inverses.next;
    in.shiftSlab.probability = c.probability;
    in.integratedSlab.probability = c.probability;
    in.integratedShiftSlab.probability = c.probability;
    if (sweepInverse) {
      in.integratedSlab.stackInverse = sweepInverse;
      in.integratedShiftSlab.stackInverse = sweepInverse;
      in.beta.stackInverse = sweepInverse;
    }
    // Learned hyperparameters come between the blocks and the sums: a sweep
    // whose hyperparameters fail is not committed and adds nothing.
    if (hyper) hyper->startSweep();
    SumsJob sums(c, included, sumsBatch, hyper.get());
    BlockDraws draws = sweepDraws(c, in, DrawnBlock::None);
    UnitStreams streams;
    useStreams(c, draws, streams);
    DrawnBlock block = runner->draw(draws, summed(c) ? &sums : nullptr);
    if (block != DrawnBlock::None) {
      failed = blockName(block);
      bad = nonFiniteUnits(realOf(c.next, failed), c.d.G, c.d.K, block);
      break;
    }
    if (hyper) {
      // Without sums (in burn-in, or with no unit to add) the step runs here.
      if (!hyper->ran()) hyper->run();
      if (!hyper->ok()) {
        stepFailed = true;
        break;
      }
      if ((failed = hyper->notFinite()) != nullptr) break;
    }
    completeCommit(c, included, hyper ? &hyper->drawn() : nullptr);
    done++;
    std::chrono::duration<double> elapsed = Clock::now() - started;
    if (elapsed.count() >= seconds) break;
  }
  runner->stopWorkers();
  runner->saveGenerator();
  runner.reset();
  SEXP failure = PROTECT(failed == nullptr ? R_NilValue : failureOf(failed, bad));
  SEXP error = PROTECT(stepFailed ? Rf_mkString(hyper->message()) : R_NilValue);
  const char *names[] = {"done", "failure", "error"};
  SEXP values[] = {PROTECT(Rf_ScalarInteger(done)), failure, error};
  SEXP out = namedList(3, names, values);
  UNPROTECT(3);
  return out;
}

// The block of that name that the chain draws.
DrawnBlock blockOf(const Chain &c, SEXP name) {
  const char *s = CHAR(STRING_ELT(name, 0));
  for (std::size_t b = 0; b < kBlockCount; b++) {
    DrawnBlock block = static_cast<DrawnBlock>(b);
    if (std::strcmp(s, kBlocks[b].name) == 0 &&
        drawnIn(block, c.shift, c.joint, c.integrated))
      return block;
  }
  // A block alone may be drawn in a chain whose sweeps leave it out.
  for (std::size_t b = 0; b < kBlockCount; b++)
    if (std::strcmp(s, kBlocks[b].name) == 0) return static_cast<DrawnBlock>(b);
  Rf_error("unknown block '%s'", s);
}

}  // namespace

extern "C" {

SEXP ostrabinSweeps(SEXP chain, SEXP sweeps, SEXP seconds, SEXP threads) {
  return guarded([&] {
    Chain c = readChain(chain);
    int n = Rf_asInteger(sweeps);
    return runSweeps(c, n, Rf_asReal(seconds), ThreadPolicy(Rf_asInteger(threads)));
  });
}

SEXP ostrabinBlock(SEXP chain, SEXP block, SEXP threads) {
  return guarded([&] {
    Chain c = readChain(chain);
    ThreadPolicy policy(Rf_asInteger(threads));
    DrawnBlock b = blockOf(c, block);
    forgetInverses(c);
    SweepInputs in = sweepInputs(c);
    in.alpha.probability = c.probability;
    in.shiftSlab.probability = c.probability;
    in.integratedSlab.probability = c.probability;
    in.integratedShiftSlab.probability = c.probability;
    bool inversion = normalsByInversion();
    {
      // As in runSweeps: no R error while the workers run.
      BlockRunner runner(c.d.K, policy.threads(), c.d.G, inversion);
      if (c.d.G > 0) runner.loadGenerator();
      BlockDraws draws = sweepDraws(c, in, b);
      UnitStreams streams;
      useStreams(c, draws, streams);
      runner.draw(draws);
      runner.stopWorkers();
      runner.saveGenerator();
    }
    return R_NilValue;
  });
}

SEXP ostrabinCommit(SEXP chain, SEXP hyper) {
  return guarded([&] {
    Chain c = readChain(chain);
    HyperDraw drawn{0.0, nullptr};
    if (c.learning()) {
      if (TYPEOF(hyper) != VECSXP) Rf_error("a chain that learns needs its hyperparameters");
      drawn.slabProb = Rf_asReal(typedElement(hyper, "slabProb", REALSXP, 1));
      drawn.SigmaAlpha = REAL(typedElement(hyper, "SigmaAlpha", REALSXP,
                                           static_cast<R_xlen_t>(c.d.K * c.d.K)));
    }
    if (summed(c)) {
      SumsJob sums(c, c.included, std::max<std::size_t>(c.d.G, 1));
      UnitJob *jobs[] = {&sums};
      runJobs(jobs, 1, nullptr);
    }
    completeCommit(c, c.included, c.learning() ? &drawn : nullptr);
    return R_NilValue;
  });
}

}  // extern "C"

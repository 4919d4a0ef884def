// The chain engine: whole Gibbs sweeps of one chain in one .Call, with the
// unit arithmetic of each block on several threads (blocks.h, runner.h).
//
// A chain is an R list made by the driver (R/chain.R) and changed here in
// place: its data (read, never copied), its state and a second set of state
// vectors for the sweep under way, the running sums, the preallocated kept
// draws and their positions, and the counters of iterations and kept draws.
// A sweep draws, for all units, in the driver's block order
//   effect: beta | alpha, S;  S | beta, alpha;  alpha | beta, S
//   shift:  beta | alpha + alfa0;  S | beta, alpha + alfa0;
//           alfa0 | beta, alpha, S;  alpha | beta, alfa0, S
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
#include <cstdio>
#include <cstring>
#include <memory>

#include <vector>

#include "blocks.h"
#include "engine.h"
#include "guard.h"
#include "hyperparameters.h"
#include "runner.h"
#include "wide_kernels.h"

namespace {

R_xlen_t elementIndex(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); i++)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return i;
  Rf_error("chain has no element '%s'", name);
}

SEXP element(SEXP list, const char *name) {
  return VECTOR_ELT(list, elementIndex(list, name));
}

double *realOf(SEXP list, const char *name) { return REAL(element(list, name)); }

enum Block { BETA, COVARIANCE, SHIFT, ALPHA, NO_BLOCK };
const char *blockNames[] = {"beta", "S", "alfa0", "alpha"};

// Everything a call needs, read from the chain list on R's thread.
struct Chain {
  SEXP list, state, next;
  UnitData d;
  bool shift, joint;
  bool inPlace;  // the sweep is drawn into the state itself: next is state
  int df, burnin, thin;
  const double *priorScale, *slabWeight;
  int *counters;  // iteration, kept draws
  int nKept;
  SEXP sums, draws, kept;
  double *included;  // G: each unit's inclusion indicator of the last sweep
  double *probability;  // G: each unit's slab probability q_g of the last sweep
  int batchLength;  // sweeps after burn-in per batch of the sums of q_g
  // list(slabProb, SigmaAlpha): the values the sweep under way draws with;
  // where learned, the commit replaces them by the sweep's own draws and
  // adds them to hyperSums, list(slabProb, slabProb2, SigmaAlpha).
  SEXP hyper, hyperSums;
  Hyperprior prior;
  bool learning() const { return prior.slabProb || prior.SigmaAlpha; }
  bool counterStreams;  // the units draw from their own streams
  UnitStreams streams;  // their key and offset; the sweep set per sweep
};

const char *hyperNames[] = {"slabProb", "SigmaAlpha"};

bool isHyper(const char *name) {
  return std::strcmp(name, hyperNames[0]) == 0 || std::strcmp(name, hyperNames[1]) == 0;
}

// The element `name` of a list, which must be a vector of R type `type`
// (and, given `length`, of that length).
SEXP typedElement(SEXP list, const char *name, SEXPTYPE type, R_xlen_t length = -1) {
  SEXP x = element(list, name);
  if (TYPEOF(x) != static_cast<int>(type))
    Rf_error("chain element '%s' must be of type %s", name, Rf_type2char(type));
  if (length >= 0 && Rf_xlength(x) != length)
    Rf_error("chain element '%s' must have length %lld", name,
             static_cast<long long>(length));
  return x;
}

// Every element a call reads by name, present and of its type: once this
// has passed, nothing the call looks up can raise an R error, and none is
// raised while worker threads run.
void checkChain(const Chain &c) {
  const char *blocks[] = {"beta", "alpha", "S", "alfa0"};
  int nBlocks = c.shift ? 4 : 3;
  for (int b = 0; b < nBlocks; b++) {
    typedElement(c.state, blocks[b], REALSXP);
    typedElement(c.next, blocks[b], REALSXP);
  }
  const char *sums[] = {"n", "inclusion", "effectNorm", "alpha", "alpha2", "beta",
                        "beta2", "S", "alfa0", "alfa02"};
  for (int i = 0; i < (c.shift ? 10 : 8); i++) typedElement(c.sums, sums[i], REALSXP);
  const char *probabilitySums[] = {"inclusionProb", "inclusionProbBatch",
                                   "inclusionProbBatch2"};
  for (const char *name : probabilitySums) typedElement(c.sums, name, REALSXP);
  typedElement(c.list, "probability", REALSXP);
  R_xlen_t KK = static_cast<R_xlen_t>(c.d.K * c.d.K);
  typedElement(c.hyper, "slabProb", REALSXP, 1);
  typedElement(c.hyper, "SigmaAlpha", REALSXP, KK);
  if (c.learning()) {
    typedElement(c.hyperSums, "slabProb", REALSXP, 1);
    typedElement(c.hyperSums, "slabProb2", REALSXP, 1);
    typedElement(c.hyperSums, "SigmaAlpha", REALSXP, KK);
  }
  if (TYPEOF(c.draws) != VECSXP || TYPEOF(c.kept) != VECSXP)
    Rf_error("chain elements 'draws' and 'kept' must be lists");
  SEXP names = Rf_getAttrib(c.draws, R_NamesSymbol);
  if (Rf_xlength(c.draws) > 0 && TYPEOF(names) != STRSXP)
    Rf_error("chain element 'draws' must be named");
  for (R_xlen_t b = 0; b < Rf_xlength(c.draws); b++) {
    const char *name = CHAR(STRING_ELT(names, b));
    if (TYPEOF(VECTOR_ELT(c.draws, b)) != REALSXP)
      Rf_error("kept draws '%s' must be of type double", name);
    typedElement(c.kept, name, INTSXP);
    if (isHyper(name)) continue;
    if (std::strcmp(name, "inclusion") != 0) typedElement(c.state, name, REALSXP);
  }
}

// Which hyperparameters the chain draws (its element "learn", a logical
// pair) and their prior (its element "hyperprior", read only then).
Hyperprior readHyperprior(SEXP chain) {
  Hyperprior p;
  SEXP learn = element(chain, "learn");
  if (TYPEOF(learn) != LGLSXP || Rf_xlength(learn) != 2)
    Rf_error("chain element 'learn' must be a logical pair");
  p.slabProb = LOGICAL(learn)[0] == TRUE;
  p.SigmaAlpha = LOGICAL(learn)[1] == TRUE;
  if (!p.slabProb && !p.SigmaAlpha) return p;
  SEXP prior = element(chain, "hyperprior");
  SEXP ab = typedElement(prior, "slabProb", REALSXP, 2);
  p.a = REAL(ab)[0];
  p.b = REAL(ab)[1];
  p.df = Rf_asReal(typedElement(prior, "SigmaAlphaDf", REALSXP, 1));
  p.scale = REAL(typedElement(prior, "SigmaAlphaScale", REALSXP));
  return p;
}

// The chain's element "streams": NULL for R's generator, or list(key, chain,
// offset) for the counter-based streams (variates.h): the key's two 32-bit
// words as doubles, the chain's number and the global index of its first
// unit.
void readStreams(SEXP chain, Chain &c) {
  c.counterStreams = false;
  SEXP names = Rf_getAttrib(chain, R_NamesSymbol);
  SEXP streams = R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(chain); i++)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), "streams") == 0)
      streams = VECTOR_ELT(chain, i);
  if (streams == R_NilValue) return;
  SEXP key = typedElement(streams, "key", REALSXP);
  SEXP number = typedElement(streams, "chain", INTSXP);
  SEXP offset = typedElement(streams, "offset", INTSXP);
  if (Rf_xlength(key) != 2 || Rf_xlength(number) != 1 || Rf_xlength(offset) != 1)
    Rf_error("chain element 'streams' must hold a key of 2 words, a chain and an offset");
  for (int i = 0; i < 2; i++) {
    double w = REAL(key)[i];
    if (!(w >= 0.0 && w < 4294967296.0) || w != std::floor(w))
      Rf_error("the streams' key must be two whole numbers in [0, 2^32)");
    c.streams.key.key[i] = static_cast<std::uint32_t>(w);
  }
  c.streams.key.chain = static_cast<std::uint32_t>(INTEGER(number)[0]);
  c.streams.offset = static_cast<std::size_t>(INTEGER(offset)[0]);
  c.counterStreams = true;
}

// The blocks of the sweep under way draw from the units' own streams, where
// the chain has them.
void useStreams(const Chain &c, BlockDraws &draws, UnitStreams &streams) {
  if (!c.counterStreams) return;
  streams = c.streams;
  streams.sweep = static_cast<std::uint32_t>(c.counters[0] + 1);
  draws.streams = &streams;
}

Chain readChain(SEXP chain) {
  Chain c;
  c.list = chain;
  SEXP data = element(chain, "data");
  c.d = unitData(INTEGER(element(data, "G")), INTEGER(element(data, "K")),
                 INTEGER(element(data, "T")), INTEGER(element(data, "offsets")),
                 REAL(element(data, "lambda")), REAL(element(data, "Y0")),
                 REAL(element(data, "Y1")));
  c.state = element(chain, "state");
  c.next = element(chain, "next");
  c.shift = Rf_asLogical(element(chain, "shift")) == TRUE;
  c.joint = Rf_asLogical(element(chain, "joint")) == TRUE;
  c.inPlace = Rf_asLogical(element(chain, "inPlace")) == TRUE;
  c.df = Rf_asInteger(element(chain, "df"));
  c.burnin = Rf_asInteger(element(chain, "burnin"));
  c.thin = Rf_asInteger(element(chain, "thin"));
  c.priorScale = realOf(chain, "priorScale");
  c.slabWeight = realOf(chain, "slabWeight");
  c.counters = INTEGER(element(chain, "counters"));
  c.nKept = Rf_asInteger(element(chain, "nKept"));
  c.sums = element(chain, "sums");
  c.draws = element(chain, "draws");
  c.kept = element(chain, "kept");
  c.included = realOf(chain, "included");
  c.hyper = element(chain, "hyper");
  c.hyperSums = element(chain, "hyperSums");
  c.prior = readHyperprior(chain);
  if (c.learning())
    typedElement(element(chain, "hyperprior"), "SigmaAlphaScale", REALSXP,
                 static_cast<R_xlen_t>(c.d.K * c.d.K));
  readStreams(chain, c);
  checkChain(c);
  c.probability = realOf(chain, "probability");
  c.batchLength = std::max(1, Rf_asInteger(element(chain, "batchLength")));
  return c;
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

// Units of a block's draw with a non-finite entry: rows g of a G-row matrix,
// or blocks g of the (G*K) x K stack.
std::vector<int> nonFiniteUnits(const double *x, std::size_t G, std::size_t K,
                                Block block) {
  std::vector<int> units;
  std::size_t width = block == SHIFT ? 1 : (block == COVARIANCE ? K * K : K);
  for (std::size_t g = 0; g < G; g++) {
    bool bad = false;
    for (std::size_t v = 0; v < width && !bad; v++) {
      std::size_t at = block == COVARIANCE
                           ? (v % K) * G * K + g * K + v / K
                           : v * G + g;
      bad = !std::isfinite(x[at]);
    }
    if (bad) units.push_back(static_cast<int>(g + 1));
  }
  return units;
}

const char *stateName(Block block) {
  return block == COVARIANCE ? "S" : blockNames[block];
}

// The inputs of every block of the sweep under way, read from the chain:
// each block reads the state and the blocks drawn before it, and draws into
// the chain's second set.
struct SweepInputs {
  BetaInputs beta;
  CovarianceInputs covariance;
  ShiftInputs shift;
  AlphaInputs alpha;
};

SweepInputs sweepInputs(const Chain &c) {
  const UnitData &d = c.d;
  const double *SigmaAlpha = realOf(c.hyper, "SigmaAlpha");
  double slabProb = realOf(c.hyper, "slabProb")[0];
  std::size_t G = d.G;
  ColumnMajor alpha{realOf(c.state, "alpha"), G};
  const double *alfa0 = c.shift ? realOf(c.state, "alfa0") : nullptr;
  ColumnMajor beta{realOf(c.next, "beta"), G};
  ColumnMajor stack{realOf(c.next, "S"), G * d.K};
  KnownShift known;
  if (c.shift) known = KnownShift{realOf(c.next, "alfa0"), G, true};
  return SweepInputs{
      BetaInputs{d, UnitMatrix{alpha, alfa0},
                 ColumnMajor{realOf(c.state, "S"), G * d.K},
                 ColumnMajorOut{realOf(c.next, "beta"), G}},
      CovarianceInputs{d, beta, UnitMatrix{alpha, alfa0},
                       ColumnMajor{c.priorScale, d.K}, c.df,
                       ColumnMajorOut{realOf(c.next, "S"), G * d.K}},
      ShiftInputs{d, beta, alpha, stack, c.shift ? realOf(c.next, "alfa0") : nullptr},
      AlphaInputs{d, c.joint ? Evidence::Joint : Evidence::PerReplicate, beta,
                  known, stack, SigmaAlpha, c.slabWeight, slabProb,
                  ColumnMajorOut{realOf(c.next, "alpha"), G}}};
}

// The blocks of a whole sweep, or of one block alone, in the driver's order.
BlockDraws sweepDraws(const Chain &c, const SweepInputs &in, Block only) {
  BlockDraws b;
  bool all = only == NO_BLOCK;
  if (all || only == BETA) b.beta = &in.beta;
  if (all || only == COVARIANCE) b.covariance = &in.covariance;
  if ((all && c.shift) || only == SHIFT) b.shift = &in.shift;
  if (all || only == ALPHA) b.alpha = &in.alpha;
  return b;
}

Block blockOf(DrawnBlock b) {
  switch (b) {
    case DrawnBlock::Beta: return BETA;
    case DrawnBlock::Covariance: return COVARIANCE;
    case DrawnBlock::Shift: return SHIFT;
    case DrawnBlock::Alpha: return ALPHA;
    case DrawnBlock::None: break;
  }
  return NO_BLOCK;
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
  const char *blocks[] = {"beta", "alpha", "S", "alfa0"};
  for (int b = 0; b < (c.shift ? 4 : 3); b++) exchange(c.state, c.next, blocks[b]);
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
        weights_(slabWeights(c.slabWeight, c.d.G)), SigmaAlpha_(c.d.K * c.d.K) {}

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
    if (p.SigmaAlpha &&
        !work_.draw(slab, p.df, p.scale, SigmaAlpha_.data(), message_, sizeof message_))
      return false;
    drawn_ = HyperDraw{slabProb, SigmaAlpha_.data()};
    notFinite_ = p.slabProb && !std::isfinite(slabProb) ? hyperNames[0]
                 : p.SigmaAlpha && !allFinite(SigmaAlpha_) ? hyperNames[1]
                                                           : nullptr;
    return true;
  }

  const Chain &c_;
  SlabGather gather_;
  SigmaAlphaWork work_;
  SlabWeights weights_;
  std::vector<double> SigmaAlpha_;
  HyperDraw drawn_{0.0, nullptr};
  const char *notFinite_ = nullptr;
  bool ran_ = false, ok_ = false;
  char message_[256] = "";
};

void deletePool(SEXP pointer) {
  delete static_cast<WorkerPool *>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

// The worker pool of `threads` threads that a round's calls share: the
// chain's element "pool", an external pointer (ostrabinThreadPool()), holds
// it from the first call that needs it on; without that element, null.  A
// thread the system refuses throws ThreadStartError with none left running.
WorkerPool *roundPool(SEXP chain, int threads) {
  SEXP names = Rf_getAttrib(chain, R_NamesSymbol);
  SEXP pointer = R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(chain); i++)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), "pool") == 0)
      pointer = VECTOR_ELT(chain, i);
  if (threads < 2 || TYPEOF(pointer) != EXTPTRSXP) return nullptr;
  auto *pool = static_cast<WorkerPool *>(R_ExternalPtrAddr(pointer));
  if (pool != nullptr && pool->threads() == threads) return pool;
  deletePool(pointer);
  pool = new WorkerPool(threads);
  R_SetExternalPtrAddr(pointer, pool);
  return pool;
}

// Everything that may raise an R error (the chain's checks, the cache's
// allocation, loading the generator state) comes before the workers start
// at the first draw, and saving the state after they have stopped: an R
// error never leaves a thread running (a round's shared pool only waits,
// idle, for the next call).  An error of the hyperparameter step is handed
// back as its message, for the caller to raise.
SEXP runSweeps(const Chain &c, int n, double seconds, int threads) {
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  SEXP cache = inverseCache(c);
  WorkerPool *pool = roundPool(c.list, threads);
  std::unique_ptr<BlockRunner> runner(
      new BlockRunner(c.d.K, threads, c.d.G, normalsByInversion()));
  runner->usePool(pool);
  std::unique_ptr<HyperStep> hyper(c.learning() ? new HyperStep(c) : nullptr);
  // Every sweep draws variates: the state is loaded as the first draw
  // would load it.
  if ((c.d.G > 0 || hyper) && n > 0) runner->loadGenerator();
  double *included = c.included;
  // With workers the sums are a stage of the sweep's run, on the blocks'
  // batches; alone, one batch of all units.
  std::size_t sumsBatch =
      threads > 1 ? runner->batchUnits() : std::max<std::size_t>(c.d.G, 1);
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
    // Learned hyperparameters come between the blocks and the sums: a sweep
    // whose hyperparameters fail is not committed and adds nothing.
    if (hyper) hyper->startSweep();
    SumsJob sums(c, included, sumsBatch, hyper.get());
    BlockDraws draws = sweepDraws(c, in, NO_BLOCK);
    UnitStreams streams;
    useStreams(c, draws, streams);
    Block block = blockOf(runner->draw(draws, summed(c) ? &sums : nullptr));
    if (block != NO_BLOCK) {
      failed = stateName(block);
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
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("done"));
  SET_STRING_ELT(names, 1, Rf_mkChar("failure"));
  SET_STRING_ELT(names, 2, Rf_mkChar("error"));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(done));
  SET_VECTOR_ELT(out, 1, failure);
  SET_VECTOR_ELT(out, 2, error);
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(4);
  return out;
}

Block blockOf(SEXP name) {
  const char *s = CHAR(STRING_ELT(name, 0));
  for (int b = 0; b < 4; b++)
    if (std::strcmp(s, stateName(static_cast<Block>(b))) == 0) return static_cast<Block>(b);
  Rf_error("unknown block '%s'", s);
}

}  // namespace

extern "C" {

SEXP ostrabinSweeps(SEXP chain, SEXP sweeps, SEXP seconds, SEXP threads) {
  return guarded([&] {
    Chain c = readChain(chain);
    int n = Rf_asInteger(sweeps), nThreads = Rf_asInteger(threads);
    if (nThreads < 1) nThreads = 1;
    return runSweeps(c, n, Rf_asReal(seconds), nThreads);
  });
}

SEXP ostrabinBlock(SEXP chain, SEXP block, SEXP threads) {
  return guarded([&] {
    Chain c = readChain(chain);
    int nThreads = Rf_asInteger(threads);
    if (nThreads < 1) nThreads = 1;
    Block b = blockOf(block);
    forgetInverses(c);
    SweepInputs in = sweepInputs(c);
    in.alpha.probability = c.probability;
    bool inversion = normalsByInversion();
    {
      // As in runSweeps: no R error while the workers run.
      BlockRunner runner(c.d.K, nThreads, c.d.G, inversion);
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

SEXP ostrabinSlabEffects(SEXP alpha, SEXP G, SEXP K) {
  R_xlen_t nG = Rf_asInteger(G), nK = Rf_asInteger(K);
  const double *a = REAL(alpha);
  auto inSlab = [&](R_xlen_t g) {
    for (R_xlen_t k = 0; k < nK; k++)
      if (a[k * nG + g] != 0.0) return true;
    return false;
  };
  R_xlen_t n = 0;
  for (R_xlen_t g = 0; g < nG; g++) n += inSlab(g);
  SEXP units = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP effects = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n),
                                        static_cast<int>(nK)));
  int *u = INTEGER(units);
  double *e = REAL(effects);
  for (R_xlen_t g = 0, i = 0; g < nG; g++) {
    if (!inSlab(g)) continue;
    u[i] = static_cast<int>(g + 1);
    for (R_xlen_t k = 0; k < nK; k++) e[k * n + i] = a[k * nG + g];
    i++;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, units);
  SET_VECTOR_ELT(out, 1, effects);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("units"));
  SET_STRING_ELT(names, 1, Rf_mkChar("effects"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(4);
  return out;
}

SEXP ostrabinThreadPool() {
  SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(pointer, deletePool, TRUE);
  UNPROTECT(1);
  return pointer;
}

SEXP ostrabinStopThreadPool(SEXP pointer) {
  if (TYPEOF(pointer) == EXTPTRSXP) deletePool(pointer);
  return R_NilValue;
}

SEXP ostrabinCovarianceMeans(SEXP triangleSum, SEXP n, SEXP G, SEXP K) {
  std::size_t nG = Rf_asInteger(G), nK = Rf_asInteger(K);
  double count = Rf_asReal(n);
  const double *sum = REAL(triangleSum);
  SEXP out = PROTECT(Rf_alloc3DArray(REALSXP, static_cast<int>(nK),
                                     static_cast<int>(nK), static_cast<int>(nG)));
  double *x = REAL(out);
  for (std::size_t g = 0; g < nG; g++) {
    double *Sg = x + g * nK * nK;
    std::size_t j = 0;
    for (std::size_t c = 0; c < nK; c++)
      for (std::size_t r = 0; r <= c; r++, j++)
        Sg[c * nK + r] = Sg[r * nK + c] = sum[j * nG + g] / count;
  }
  UNPROTECT(1);
  return out;
}

SEXP ostrabinStartThreads(SEXP threads) {
  return guarded([&] {
    int n = Rf_asInteger(threads);
    int wanted = n > 1 ? n - 1 : 0, started = wanted;
    char reason[160] = "";
    try {
      WorkerPool pool(n);
    } catch (const ThreadStartError &e) {
      started = e.started();
      std::snprintf(reason, sizeof reason, "%s", e.reason());
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(started));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(wanted));
    SET_VECTOR_ELT(out, 2, Rf_mkString(reason));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("started"));
    SET_STRING_ELT(names, 1, Rf_mkChar("wanted"));
    SET_STRING_ELT(names, 2, Rf_mkChar("reason"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
  });
}

SEXP ostrabinLimitThreadStarts(SEXP n) {
  int limit = Rf_asInteger(n);
  long was = limitThreadStarts(limit == NA_INTEGER ? -1 : limit);
  return Rf_ScalarInteger(static_cast<int>(was));
}

SEXP ostrabinWideKernels(SEXP on) {
  int want = Rf_asLogical(on);
  bool was = want == NA_LOGICAL ? wideKernelsOn() : setWideKernels(want == TRUE);
  return Rf_ScalarLogical(was ? TRUE : FALSE);
}

}  // extern "C"

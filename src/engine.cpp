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
// call from R_alloc.

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include <vector>

#include "blocks.h"
#include "engine.h"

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
  int df, burnin, thin;
  const double *priorScale, *slabWeight;
  int *counters;  // iteration, kept draws
  int nKept;
  SEXP sums, draws, kept;
};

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
  return c;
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

// Draws one block of the sweep under way into the chain's second set.
// Draws one block of the sweep under way into the chain's second set.
void drawBlock(const Chain &c, Block block, const double *SigmaAlpha,
               double slabProb, BlockRunner &runner) {
  const UnitData &d = c.d;
  std::size_t G = d.G;
  ColumnMajor alpha{realOf(c.state, "alpha"), G};
  const double *alfa0 = c.shift ? realOf(c.state, "alfa0") : nullptr;
  ColumnMajor beta{realOf(c.next, "beta"), G};
  ColumnMajor stack{realOf(c.next, "S"), G * d.K};
  switch (block) {
    case BETA:
      runner.beta(BetaInputs{d, UnitMatrix{alpha, alfa0},
                             ColumnMajor{realOf(c.state, "S"), G * d.K},
                             ColumnMajorOut{realOf(c.next, "beta"), G}});
      break;
    case COVARIANCE:
      runner.covariance(CovarianceInputs{
          d, beta, UnitMatrix{alpha, alfa0}, ColumnMajor{c.priorScale, d.K},
          c.df, ColumnMajorOut{realOf(c.next, "S"), G * d.K}});
      break;
    case SHIFT:
      runner.shift(ShiftInputs{d, beta, alpha, stack, realOf(c.next, "alfa0")});
      break;
    case ALPHA: {
      KnownShift known;
      if (c.shift) known = KnownShift{realOf(c.next, "alfa0"), G, true};
      runner.alpha(AlphaInputs{
          d, c.joint ? Evidence::Joint : Evidence::PerReplicate, beta, known,
          stack, SigmaAlpha, c.slabWeight, slabProb,
          ColumnMajorOut{realOf(c.next, "alpha"), G}});
      break;
    }
    case NO_BLOCK:
      break;
  }
}

void exchange(SEXP a, SEXP b, const char *name) {
  R_xlen_t i = elementIndex(a, name), j = elementIndex(b, name);
  SEXP x = PROTECT(VECTOR_ELT(a, i));
  SET_VECTOR_ELT(a, i, VECTOR_ELT(b, j));
  SET_VECTOR_ELT(b, j, x);
  UNPROTECT(1);
}

void addTo(SEXP sums, const char *name, const double *x, std::size_t n,
           bool squares) {
  double *s = realOf(sums, name);
  if (squares)
    for (std::size_t i = 0; i < n; i++) s[i] = s[i] + x[i] * x[i];
  else
    for (std::size_t i = 0; i < n; i++) s[i] = s[i] + x[i];
}

// Makes the sweep under way the chain's state: exchanges the two sets, adds
// the state to the running sums after burn-in, and writes a kept iteration.
void commit(const Chain &c) {
  const char *blocks[] = {"beta", "alpha", "S", "alfa0"};
  for (int b = 0; b < (c.shift ? 4 : 3); b++) exchange(c.state, c.next, blocks[b]);
  int it = ++c.counters[0];
  if (it <= c.burnin) return;
  std::size_t G = c.d.G, K = c.d.K;
  const double *alpha = realOf(c.state, "alpha");
  const double *beta = realOf(c.state, "beta");
  const double *S = realOf(c.state, "S");
  realOf(c.sums, "n")[0] += 1.0;
  double *inclusion = realOf(c.sums, "inclusion");
  double *effectNorm = realOf(c.sums, "effectNorm");
  std::vector<double> included(G);  // 1 for a unit in the slab
  for (std::size_t g = 0; g < G; g++) {
    bool in = false;
    double squares = 0.0;
    for (std::size_t k = 0; k < K; k++) {
      double a = alpha[k * G + g];
      in = in || a != 0.0;
      squares += a * a;
    }
    included[g] = in ? 1.0 : 0.0;
    inclusion[g] += included[g];
    effectNorm[g] += std::sqrt(squares);
  }
  addTo(c.sums, "alpha", alpha, G * K, false);
  addTo(c.sums, "alpha2", alpha, G * K, true);
  addTo(c.sums, "beta", beta, G * K, false);
  addTo(c.sums, "beta2", beta, G * K, true);
  addTo(c.sums, "S", S, G * K * K, false);
  if (c.shift) {
    const double *alfa0 = realOf(c.state, "alfa0");
    addTo(c.sums, "alfa0", alfa0, G, false);
    addTo(c.sums, "alfa02", alfa0, G, true);
  }
  if ((it - c.burnin) % c.thin != 0) return;
  int j = c.counters[1]++;
  SEXP names = Rf_getAttrib(c.draws, R_NamesSymbol);
  for (R_xlen_t b = 0; b < Rf_xlength(c.draws); b++) {
    const char *name = CHAR(STRING_ELT(names, b));
    double *out = REAL(VECTOR_ELT(c.draws, b));
    SEXP index = element(c.kept, name);
    const int *at = INTEGER(index);
    R_xlen_t n = Rf_xlength(index);
    const double *value = std::strcmp(name, "inclusion") == 0
                              ? included.data()
                              : realOf(c.state, name);
    for (R_xlen_t v = 0; v < n; v++)
      out[static_cast<std::size_t>(v) * c.nKept + j] = value[at[v] - 1];
  }
}

SEXP failureOf(Block block, const std::vector<int> &units) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(units.size())));
  for (std::size_t i = 0; i < units.size(); i++) INTEGER(out)[i] = units[i];
  SEXP name = PROTECT(Rf_mkString(stateName(block)));
  Rf_setAttrib(out, Rf_install("block"), name);
  UNPROTECT(2);
  return out;
}

SEXP runSweeps(const Chain &c, int n, double seconds, int threads,
               const double *SigmaAlpha, double slabProb, bool commitLast) {
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  std::unique_ptr<BlockRunner> runner(new BlockRunner(c.d.K, threads));
  Block order[] = {BETA, COVARIANCE, SHIFT, ALPHA};
  int done = 0;
  bool pending = false;
  Block failed = NO_BLOCK;
  std::vector<int> bad;
  for (int s = 0; s < n && failed == NO_BLOCK; s++) {
    for (Block block : order) {
      if (block == SHIFT && !c.shift) continue;
      drawBlock(c, block, SigmaAlpha, slabProb, *runner);
      bad = nonFiniteUnits(realOf(c.next, stateName(block)), c.d.G, c.d.K, block);
      if (!bad.empty()) {
        failed = block;
        break;
      }
    }
    if (failed != NO_BLOCK) break;
    if (s == n - 1 && !commitLast) {
      pending = true;
    } else {
      commit(c);
    }
    done++;
    std::chrono::duration<double> elapsed = Clock::now() - started;
    if (elapsed.count() >= seconds) break;
  }
  runner->saveGenerator();
  runner.reset();
  SEXP failure = PROTECT(failed == NO_BLOCK ? R_NilValue : failureOf(failed, bad));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("done"));
  SET_STRING_ELT(names, 1, Rf_mkChar("pending"));
  SET_STRING_ELT(names, 2, Rf_mkChar("failure"));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(done));
  SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(pending));
  SET_VECTOR_ELT(out, 2, failure);
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(3);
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

SEXP ostrabinSweeps(SEXP chain, SEXP sweeps, SEXP seconds, SEXP threads,
                    SEXP SigmaAlpha, SEXP slabProb, SEXP commitLast) {
  Chain c = readChain(chain);
  int n = Rf_asInteger(sweeps), nThreads = Rf_asInteger(threads);
  if (nThreads < 1) nThreads = 1;
  double limit = Rf_asReal(seconds), prob = Rf_asReal(slabProb);
  bool last = Rf_asLogical(commitLast) == TRUE;
  return runSweeps(c, n, limit, nThreads, REAL(SigmaAlpha), prob, last);
}

SEXP ostrabinBlock(SEXP chain, SEXP block, SEXP threads, SEXP SigmaAlpha,
                   SEXP slabProb) {
  Chain c = readChain(chain);
  int nThreads = Rf_asInteger(threads);
  if (nThreads < 1) nThreads = 1;
  Block b = blockOf(block);
  double prob = Rf_asReal(slabProb);
  {
    BlockRunner runner(c.d.K, nThreads);
    drawBlock(c, b, REAL(SigmaAlpha), prob, runner);
    runner.saveGenerator();
  }
  return R_NilValue;
}

SEXP ostrabinCommit(SEXP chain) {
  commit(readChain(chain));
  return R_NilValue;
}

}  // extern "C"

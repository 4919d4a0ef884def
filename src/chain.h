// The chain list that R (newChain() in R/chain.R) hands to the engine, and
// the engine changes in place: the contract of its elements (names, R types
// and lengths), checked by one function, and the chain as the engine reads
// it.
#ifndef OSTRABIN_CHAIN_H
#define OSTRABIN_CHAIN_H

#include "block_data.h"
#include "frame.h"
#include "hyperparameters.h"

/** The element `name` of a list; an R error if it has none. */
SEXP element(SEXP list, const char *name);
R_xlen_t elementIndex(SEXP list, const char *name);
double *realOf(SEXP list, const char *name);

/** The element `name` of a list, which must be a vector of R type `type`
 *  (and, given `length`, of that length). */
SEXP typedElement(SEXP list, const char *name, SEXPTYPE type, R_xlen_t length = -1);

/** The hyperparameters a chain may learn, as named in its lists. */
extern const char *const hyperNames[2];
bool isHyper(const char *name);

/** Everything an engine call needs, read from the chain list on R's thread. */
struct Chain {
  SEXP list, state, next;
  UnitData d;
  bool shift, joint;
  // Jointly scored: alpha (and alfa0) drawn with beta integrated out,
  // before beta (block_integrated_slab.h, block_integrated_shift_slab.h).
  bool integrated;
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
  SEXP pool;  // the holder of the round's worker pool (threads.h), or NULL
};

/**
 * Checks the chain list against the contract, then reads it.  Once this has
 * passed, nothing an engine call looks up can raise an R error, and none is
 * raised while worker threads run.
 */
Chain readChain(SEXP chain);

#endif

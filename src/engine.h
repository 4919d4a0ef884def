// The chain engine's .Call entry points (engine.cpp): whole sweeps of a
// chain, one block of the sweep under way, and its commit.
#ifndef OSTRABIN_ENGINE_H
#define OSTRABIN_ENGINE_H

#include "frame.h"

extern "C" {

/**
 * Runs up to `sweeps` whole sweeps of the chain, each with its learned
 * hyperparameters (the chain's "learn"), committing each, and returns early
 * once `seconds` have passed (after at least one sweep), at a non-finite
 * draw, or where the hyperparameters' steps in R would raise an error.
 * @return list(done, failure, error): sweeps committed, NULL or the 1-based
 *         units of a non-finite draw (none for a hyperparameter) with the
 *         block's name as attribute "block", and NULL or the error's message
 */
SEXP ostrabinSweeps(SEXP chain, SEXP sweeps, SEXP seconds, SEXP threads);

/** Draws one block of the sweep under way ("beta", "S", "alfa0", "alpha"). */
SEXP ostrabinBlock(SEXP chain, SEXP block, SEXP threads);

/**
 * Commits the sweep under way, with hyper = list(slabProb, SigmaAlpha), its
 * hyperparameters, where the chain learns them (else NULL).
 */
SEXP ostrabinCommit(SEXP chain, SEXP hyper);

}  // extern "C"

#endif

// The chain engine's .Call entry points (engine.cpp).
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

/**
 * An empty holder (an external pointer) for the worker pool that the
 * engine calls of one round share, as the chain's element "pool": the first
 * call with threads > 1 starts the pool in it, ostrabinStopThreadPool() or
 * the holder's finalizer stops and joins it.
 */
SEXP ostrabinThreadPool();

/** Stops and joins the pool a holder of ostrabinThreadPool() holds, if any. */
SEXP ostrabinStopThreadPool(SEXP pool);

/** Draws one block of the sweep under way ("beta", "S", "alfa0", "alpha"). */
SEXP ostrabinBlock(SEXP chain, SEXP block, SEXP threads);

/**
 * Commits the sweep under way, with hyper = list(slabProb, SigmaAlpha), its
 * hyperparameters, where the chain learns them (else NULL).
 */
SEXP ostrabinCommit(SEXP chain, SEXP hyper);

/**
 * The units in the slab: those whose row of the G x K matrix alpha is not
 * all zero, as list(units = their 1-based numbers, effects = their rows).
 */
SEXP ostrabinSlabEffects(SEXP alpha, SEXP G, SEXP K);

/**
 * The running sums of the upper triangles of the S_g over n iterations (a
 * G x K(K+1)/2 matrix, a column per entry r <= c in column order) as the
 * K x K x G array of the posterior means, each entry sum / n, symmetric.
 */
SEXP ostrabinCovarianceMeans(SEXP triangleSum, SEXP n, SEXP G, SEXP K);

/**
 * Starts the worker threads of `threads` threads and joins them again.
 * @return list(started, wanted, reason): the worker threads that started
 *         and those asked for (threads - 1), and the system's reason when
 *         it refused one ("" otherwise)
 */
SEXP ostrabinStartThreads(SEXP threads);

/**
 * For tests: lets at most n more worker threads start in this process
 * (limitThreadStarts in runner.h); n = NA or negative lifts the limit.
 * @return the setting replaced, -1 for none
 */
SEXP ostrabinLimitThreadStarts(SEXP n);

/**
 * Whether the blocks invert four units' matrices at once with the wide
 * kernels (x86-64 with AVX2; the same bits either way).  on = NA asks; TRUE
 * or FALSE switches them on (where the machine has them) or off.  Returns
 * the state before the call.
 */
SEXP ostrabinWideKernels(SEXP on);

}  // extern "C"

#endif

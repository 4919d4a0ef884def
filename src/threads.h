// The worker threads as R sees them: the pool that the engine calls of one
// round share, and the check that the threads start.
#ifndef OSTRABIN_THREADS_H
#define OSTRABIN_THREADS_H

#include "frame.h"
#include "thread_policy.h"

class WorkerPool;

/**
 * The worker pool that a round's calls share, held by `holder` (the chain's
 * element "pool", made by ostrabinThreadPool()) from the first call that
 * needs it on; null without workers or without a holder.  A thread the
 * system refuses throws ThreadStartError with none left running.
 */
WorkerPool *roundPool(SEXP holder, ThreadPolicy threads);

extern "C" {

/**
 * An empty holder (an external pointer) for the worker pool that the
 * engine calls of one round share, as the chain's element "pool": the first
 * call with workers starts the pool in it, ostrabinStopThreadPool() or the
 * holder's finalizer stops and joins it.
 */
SEXP ostrabinThreadPool();

/** Stops and joins the pool a holder of ostrabinThreadPool() holds, if any. */
SEXP ostrabinStopThreadPool(SEXP pool);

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

}  // extern "C"

#endif

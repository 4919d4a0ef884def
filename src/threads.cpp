/*
 * Keeps a worker pool behind an R external pointer so that successive calls reuse its threads. The
 * pool is replaced when the thread count changes, and replacement, explicit stop and finalizer all
 * end in the same deletion. A separate check starts a temporary pool and reports how many threads
 * came up.
 */
#include "threads.h"

#include <cstdio>

#include "guard.h"
#include "runner.h"

namespace {

// Clearing the address makes a repeated call harmless: the finalizer still runs after an explicit
// stop and then deletes null.
void deletePool(SEXP pointer) {
  delete static_cast<WorkerPool *>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

}  // namespace

WorkerPool *roundPool(SEXP holder, ThreadPolicy threads) {
  if (!threads.workers() || TYPEOF(holder) != EXTPTRSXP) return nullptr;
  auto *pool = static_cast<WorkerPool *>(R_ExternalPtrAddr(holder));
  if (pool != nullptr && pool->threads() == threads.threads()) return pool;
  // Emptying the holder first means a constructor that throws leaves it null, not pointing at a
  // deleted pool.
  deletePool(holder);
  pool = new WorkerPool(threads.threads());
  R_SetExternalPtrAddr(holder, pool);
  return pool;
}

extern "C" {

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

SEXP ostrabinStartThreads(SEXP threads) {
  return guarded([&] {
    int n = Rf_asInteger(threads);
    int wanted = ThreadPolicy(n).workerCount(), started = wanted;
    char reason[160] = "";
    try {
      // The pool is destroyed at the end of this scope, before the R allocations below, whose
      // errors could jump past its destructor.
      WorkerPool pool(n);
    } catch (const ThreadStartError &e) {
      started = e.started();
      std::snprintf(reason, sizeof reason, "%s", e.reason());
    }
    const char *names[] = {"started", "wanted", "reason"};
    SEXP values[] = {PROTECT(Rf_ScalarInteger(started)),
                     PROTECT(Rf_ScalarInteger(wanted)), PROTECT(Rf_mkString(reason))};
    SEXP out = namedList(3, names, values);
    UNPROTECT(3);
    return out;
  });
}

SEXP ostrabinLimitThreadStarts(SEXP n) {
  int limit = Rf_asInteger(n);
  long was = limitThreadStarts(limit == NA_INTEGER ? -1 : limit);
  return Rf_ScalarInteger(static_cast<int>(was));
}

}  // extern "C"

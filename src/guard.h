// Keeping C++ exceptions inside the library.  An exception that reached R
// (or a package calling through R_GetCCallable) from an extern "C" function
// would end the process, so every entry point whose body can throw (the
// .Call entries, the .C samplers and the exported alpha samplers) runs its
// body through guarded().  The other exported functions (frame.cpp,
// linalg.cpp, variates.cpp) do arithmetic on R_alloc storage only and throw
// nothing.
#ifndef OSTRABIN_GUARD_H
#define OSTRABIN_GUARD_H

#include <cstdio>
#include <exception>
#include <new>

#include "frame.h"
#include "runner.h"

/** The R error message for a worker thread that could not be started. */
inline void threadStartMessage(const ThreadStartError &e, char *out,
                               std::size_t size) {
  std::snprintf(out, size,
                "threads = %d: only %d of the %d worker threads it needs beside "
                "R's own could be started (%s)",
                e.wanted() + 1, e.started(), e.wanted(), e.reason());
}

/**
 * body()'s value.  An exception it throws becomes an R error, raised on R's
 * thread once the exception is handled and body's frames are gone with every
 * object in them (a worker pool's threads stopped and joined).
 */
template <class F>
auto guarded(F &&body) -> decltype(body()) {
  char message[512];
  try {
    return body();
  } catch (const ThreadStartError &e) {
    threadStartMessage(e, message, sizeof message);
  } catch (const std::bad_alloc &) {
    std::snprintf(message, sizeof message,
                  "Ostrabin's compiled code ran out of memory");
  } catch (const std::exception &e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    std::snprintf(message, sizeof message,
                  "an unknown exception in Ostrabin's compiled code");
  }
  Rf_error("%s", message);
}

#endif

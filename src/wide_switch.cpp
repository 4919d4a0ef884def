/*
 * Lets R read or flip the wide-kernel switch.
 */
#include "wide_switch.h"

#include "wide_kernels.h"

extern "C" {

SEXP ostrabinWideKernels(SEXP on) {
  int want = Rf_asLogical(on);
  // A zero-length argument also coerces to NA, so it only queries.
  bool was = want == NA_LOGICAL ? wideKernelsOn() : setWideKernels(want == TRUE);
  return Rf_ScalarLogical(was ? TRUE : FALSE);
}

}  // extern "C"

// The wide kernels (wide_kernels.h) switched from R.
#ifndef OSTRABIN_WIDE_SWITCH_H
#define OSTRABIN_WIDE_SWITCH_H

#include "frame.h"

extern "C" {

/**
 * Whether the blocks invert four units' matrices at once with the wide
 * kernels (x86-64 with AVX2; the same bits either way).  on = NA asks; TRUE
 * or FALSE switches them on (where the machine has them) or off.  Returns
 * the state before the call.
 */
SEXP ostrabinWideKernels(SEXP on);

}  // extern "C"

#endif

/*
 * Builds an R list describing the sampler's blocks, with a nested list of logical vectors telling
 * which kinds of chain draw each one. Every vector is indexed by the same block number, so
 * position b means one block throughout.
 */
#include "block_list.h"

namespace {

// list(effect, shift, jointShift, integratedEffect, integratedShift):
// whether each kind of chain draws each block (drawnIn()).
SEXP drawnInList() {
  const char *kinds[] = {"effect", "shift", "jointShift", "integratedEffect",
                         "integratedShift"};
  // Read by column together with kinds: k = 3, integratedEffect, has shift false, joint true,
  // integrated true. A new kind needs an entry in all four arrays and a larger 5 below.
  const bool shift[] = {false, true, true, false, true},
             joint[] = {false, false, true, true, true},
             integrated[] = {false, false, false, true, true};
  SEXP values[5];
  for (int k = 0; k < 5; k++) {
    values[k] = PROTECT(Rf_allocVector(LGLSXP, kBlockCount));
    for (std::size_t b = 0; b < kBlockCount; b++)
      LOGICAL(values[k])[b] =
          drawnIn(static_cast<DrawnBlock>(b), shift[k], joint[k], integrated[k])
              ? TRUE
              : FALSE;
  }
  SEXP out = namedList(5, kinds, values);
  // The list goes back unprotected, so the caller must protect it before allocating again.
  UNPROTECT(5);
  return out;
}

}  // namespace

extern "C" {

SEXP ostrabinBlocks() {
  SEXP names = PROTECT(Rf_allocVector(STRSXP, kBlockCount));
  SEXP shapes = PROTECT(Rf_allocVector(STRSXP, kBlockCount));
  SEXP shiftOnly = PROTECT(Rf_allocVector(LGLSXP, kBlockCount));
  // Indexed by the numeric value of a block's shape, so the order must match that enum.
  const char *shapeNames[] = {"matrix", "stack", "vector"};
  for (std::size_t b = 0; b < kBlockCount; b++) {
    SET_STRING_ELT(names, b, Rf_mkChar(kBlocks[b].name));
    SET_STRING_ELT(shapes, b,
                   Rf_mkChar(shapeNames[static_cast<int>(kBlocks[b].shape)]));
    LOGICAL(shiftOnly)[b] = kBlocks[b].shiftOnly ? TRUE : FALSE;
  }
  SEXP drawnIn = PROTECT(drawnInList());
  const char *fields[] = {"name", "shape", "shiftOnly", "drawnIn"};
  SEXP values[] = {names, shapes, shiftOnly, drawnIn};
  SEXP out = namedList(4, fields, values);
  UNPROTECT(4);
  return out;
}

}  // extern "C"

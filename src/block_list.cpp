#include "block_list.h"

extern "C" {

SEXP ostrabinBlocks() {
  SEXP names = PROTECT(Rf_allocVector(STRSXP, kBlockCount));
  SEXP shapes = PROTECT(Rf_allocVector(STRSXP, kBlockCount));
  SEXP shiftOnly = PROTECT(Rf_allocVector(LGLSXP, kBlockCount));
  const char *shapeNames[] = {"matrix", "stack", "vector"};
  for (std::size_t b = 0; b < kBlockCount; b++) {
    SET_STRING_ELT(names, b, Rf_mkChar(kBlocks[b].name));
    SET_STRING_ELT(shapes, b,
                   Rf_mkChar(shapeNames[static_cast<int>(kBlocks[b].shape)]));
    LOGICAL(shiftOnly)[b] = kBlocks[b].shiftOnly ? TRUE : FALSE;
  }
  const char *fields[] = {"name", "shape", "shiftOnly"};
  SEXP values[] = {names, shapes, shiftOnly};
  SEXP out = namedList(3, fields, values);
  UNPROTECT(3);
  return out;
}

}  // extern "C"

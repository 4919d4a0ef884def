#include "block_list.h"

extern "C" {

SEXP ostrabinBlocks() {
  SEXP names = PROTECT(Rf_allocVector(STRSXP, kBlockCount));
  SEXP shiftOnly = PROTECT(Rf_allocVector(LGLSXP, kBlockCount));
  for (std::size_t b = 0; b < kBlockCount; b++) {
    SET_STRING_ELT(names, b, Rf_mkChar(kBlockNames[b].name));
    LOGICAL(shiftOnly)[b] = kBlockNames[b].shiftOnly ? TRUE : FALSE;
  }
  const char *fields[] = {"name", "shiftOnly"};
  SEXP values[] = {names, shiftOnly};
  SEXP out = namedList(2, fields, values);
  UNPROTECT(2);
  return out;
}

}  // extern "C"

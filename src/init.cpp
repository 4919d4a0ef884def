// Registration with R: the .C samplers with their argument types, the .Call
// entry points (the chain engine, its list of blocks, the threads, the
// summaries, the wide kernels' switch, the hyperparameters' steps, the
// checkpoint files and the streams' variates), and the
// C-callables of the exported interface (inst/include/Ostrabin.h).

#include "block_list.h"
#include "checkpoint.h"
#include "engine.h"
#include "frame.h"
#include "hyperparameters.h"
#include "linalg.h"
#include "samplers.h"
#include "summaries.h"
#include "threads.h"
#include "variates.h"
#include "wide_switch.h"

extern "C" {

// Argument types for R's .C dispatch: R then refuses a call whose vectors
// have the wrong storage mode instead of letting a routine read ints as
// doubles.  Counts and offsets are integers; everything else is double.
static R_NativePrimitiveArgType sgTypes[] = {
    INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP};
static R_NativePrimitiveArgType betaTypes[] = {
    INTSXP, INTSXP, INTSXP, INTSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP};
static R_NativePrimitiveArgType alfa0Types[] = {
    INTSXP, INTSXP, INTSXP, INTSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP};
static R_NativePrimitiveArgType npAlfaTypes[] = {
    INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP};
static R_NativePrimitiveArgType allAlfaTypes[] = {
    INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP};

#define ENTRY(name, types) \
  { #name, (DL_FUNC) &name, sizeof(types) / sizeof(types[0]), types }

const R_CMethodDef cMethods[] = {
    ENTRY(conditionalSg, sgTypes),
    ENTRY(conditionalBeta, betaTypes),
    ENTRY(conditionalNPAlfa0, alfa0Types),
    ENTRY(conditionalNPAlfa, npAlfaTypes),
    ENTRY(conditionalALLAlfa, allAlfaTypes),
    ENTRY(conditionalNPAlfaJoint, npAlfaTypes),
    ENTRY(conditionalALLAlfaJoint, allAlfaTypes),
    {NULL, NULL, 0, NULL}};

#undef ENTRY

#define CALL_ENTRY(name, n) \
  { #name, (DL_FUNC) &name, n }

static const R_CallMethodDef callMethods[] = {
    CALL_ENTRY(ostrabinSweeps, 4),
    CALL_ENTRY(ostrabinBlock, 3),
    CALL_ENTRY(ostrabinCommit, 2),
    CALL_ENTRY(ostrabinBlocks, 0),
    CALL_ENTRY(ostrabinThreadPool, 0),
    CALL_ENTRY(ostrabinStopThreadPool, 1),
    CALL_ENTRY(ostrabinDrawSlabProb, 4),
    CALL_ENTRY(ostrabinDrawSigmaAlpha, 3),
    CALL_ENTRY(ostrabinSlabEffects, 3),
    CALL_ENTRY(ostrabinCovarianceMeans, 4),
    CALL_ENTRY(ostrabinWideKernels, 1),
    CALL_ENTRY(ostrabinStartThreads, 1),
    CALL_ENTRY(ostrabinLimitThreadStarts, 1),
    CALL_ENTRY(ostrabinHash, 1),
    CALL_ENTRY(ostrabinWriteFile, 2),
    CALL_ENTRY(ostrabinFileHash, 2),
    CALL_ENTRY(ostrabinSparse, 1),
    CALL_ENTRY(ostrabinStreamVariates, 8),
    {NULL, NULL, 0}};

#undef CALL_ENTRY

#define CALLABLE(name) R_RegisterCCallable("Ostrabin", #name, (DL_FUNC) &name)

void R_init_Ostrabin(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, callMethods, NULL, NULL);
  // Symbol lookup stays unrestricted (R's default, said explicitly here):
  // compiled code may also find the exported functions by name.
  R_useDynamicSymbols(dll, TRUE);
  CALLABLE(arrayInt1);
  CALLABLE(array1);
  CALLABLE(array2);
  CALLABLE(array2srce);
  CALLABLE(prodArray1);
  CALLABLE(array2toArray1);
  CALLABLE(array2toVec);
  CALLABLE(LUdcmp);
  CALLABLE(LUbksb);
  CALLABLE(MatInv);
  CALLABLE(MatChol);
  CALLABLE(MatQRdcmp);
  CALLABLE(SubMat);
  CALLABLE(MatSum);
  CALLABLE(MatRes);
  CALLABLE(MatTrans);
  CALLABLE(MatMult);
  CALLABLE(Crmnorm);
  CALLABLE(Crwish);
  CALLABLE(Criwish);
  CALLABLE(Cdmnorm);
  CALLABLE(conditionalALLAlfaJoint);
  CALLABLE(conditionalNPAlfaJoint);
}

#undef CALLABLE

}  // extern "C"

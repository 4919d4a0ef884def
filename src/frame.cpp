#include "frame.h"

#include "engine.h"

#include "linalg.h"
#include "samplers.h"
#include "variates.h"

extern "C" {

const double pi = 3.141592653589793;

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
    CALL_ENTRY(ostrabinSweeps, 7),
    CALL_ENTRY(ostrabinBlock, 5),
    CALL_ENTRY(ostrabinCommit, 1),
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

int *arrayInt1(int n) {
  return newIntVector(count(n));
}

double *array1(int n) { return newVector(count(n)); }

double **array2(int r, int c) { return newMatrix(count(r), count(c)); }

double **array2srce(double *src, int r, int c) {
  return unpackMatrix(src, count(r), count(c));
}

double prodArray1(double *a, double *b, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; i++) sum += b[i] * a[i];
  return sum;
}

void array2toArray1(double **M, double *v, int row, int n) {
  for (int i = 0; i < n; i++) v[i] = M[row][i];
}

void array2toVec(double **M, double *v, int r, int c) {
  std::size_t cols = count(c);
  for (std::size_t i = 0; i < count(r); i++)
    for (std::size_t j = 0; j < cols; j++) v[i * cols + j] = M[i][j];
}

}  // extern "C"

double **newMatrix(std::size_t rows, std::size_t cols) {
  double *block = newVector(rows * cols);
  double **M = reinterpret_cast<double **>(R_alloc(rows, sizeof(double *)));
  for (std::size_t i = 0; i < rows; i++) M[i] = block + i * cols;
  return M;
}

double **unpackMatrix(const double *src, std::size_t rows, std::size_t cols) {
  double **M = newMatrix(rows, cols);
  for (std::size_t j = 0; j < cols; j++)
    for (std::size_t i = 0; i < rows; i++) M[i][j] = src[j * rows + i];
  return M;
}

double *newVector(std::size_t n) {
  return reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
}

int *newIntVector(std::size_t n) {
  return reinterpret_cast<int *>(R_alloc(n, sizeof(int)));
}

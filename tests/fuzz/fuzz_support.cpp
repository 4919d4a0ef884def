/*
 * Runs one embedded R for the whole fuzzing process and turns each input into a seeded call of the
 * harness's runOne(). LLVMFuzzerInitialize has to come first, because it starts R and builds the
 * set.seed call that setSeed() reuses. Each input then spends its first two bytes on the seed and
 * leaves the rest for sizes and doubles. Guarded and Matrix find stray writes by comparing
 * sentinels, while the wrappers around R's generator write to the global rngLog between
 * startRecording() and stopRecording(). A failed check ends in fuzzFail(), which aborts the
 * process.
 */
#include "fuzz_support.h"

#include <R_ext/Random.h>
#include <Rembedded.h>
#define CSTACK_DEFNS  // R_CStackLimit
#include <Rinterface.h>
#include <Rmath.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <limits>

[[noreturn]] void fuzzFail(const char *file, int line, const std::string &what) {
  std::fprintf(stderr, "\n%s:%d: property violated: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// One byte is consumed for a span of up to 256 values and two for a larger one. For range(0, 8)
// the span is 9, so a byte of 20 gives 20 % 9 = 2. When hi <= lo nothing is consumed and lo is
// returned.
int Input::range(int lo, int hi) {
  if (hi <= lo) return lo;
  unsigned span = static_cast<unsigned>(hi - lo) + 1u;
  unsigned v = span > 256u ? (byte() | (static_cast<unsigned>(byte()) << 8)) : byte();
  return lo + static_cast<int>(v % span);
}

double Input::real() {
  static const double special[8] = {0.0,
                                    -0.0,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    1e300,
                                    1e-300,
                                    std::numeric_limits<double>::denorm_min()};
  // Of the 16 tags, 0 to 9 give a moderate value, 10 a positive one, 11 a special one and 12 to 15
  // raw bits. Exhausted input reads as tag 0 and then byte 0, so it yields 0.0.
  unsigned tag = byte() % 16u;
  if (tag < 10) return moderate();
  if (tag == 10) return positive();
  if (tag == 11) return special[byte() % 8u];
  std::uint64_t bits = 0;
  for (int k = 0; k < 8; k++) bits |= static_cast<std::uint64_t>(byte()) << (8 * k);
  double x = bitsToDouble(bits);
  return std::isnan(x) ? std::numeric_limits<double>::quiet_NaN() : x;
}

const std::uint64_t GUARD_BITS = UINT64_C(0x7ff4dead0000beef);
const std::uint64_t UNWRITTEN_BITS = UINT64_C(0x7ff45e4710ce0001);

double bitsToDouble(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

std::uint64_t doubleToBits(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof x);
  return bits;
}

std::string show(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (0x%016llx)", x,
                static_cast<unsigned long long>(doubleToBits(x)));
  return buf;
}

bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

namespace {

template <class T>
T guardValue();
template <>
double guardValue<double>() {
  return bitsToDouble(GUARD_BITS);
}
template <>
int guardValue<int>() {
  return 0x5eadbeef;
}
template <>
double *guardValue<double *>() {
  return reinterpret_cast<double *>(static_cast<std::uintptr_t>(0xdeadbeefdeadbee8ull));
}

}  // namespace

// For n = 3 the block has 11 slots, with the data in slots 4 to 6 and guards on both sides. The
// elements themselves stay uninitialised, so a caller must write them before reading. With n = 0
// the two guard runs are adjacent.
template <class T>
Guarded<T>::Guarded(std::size_t n) : n_(n) {
  base_ = static_cast<T *>(std::malloc((n + 2 * GUARD) * sizeof(T)));
  if (base_ == nullptr) fuzzFail(__FILE__, __LINE__, "out of memory");
  T g = guardValue<T>();
  for (std::size_t i = 0; i < GUARD; i++) {
    std::memcpy(base_ + i, &g, sizeof g);
    std::memcpy(base_ + GUARD + n + i, &g, sizeof g);
  }
}

template <class T>
bool Guarded<T>::intact() const {
  T g = guardValue<T>();
  for (std::size_t i = 0; i < GUARD; i++)
    if (std::memcmp(base_ + i, &g, sizeof g) != 0 ||
        std::memcmp(base_ + GUARD + n_ + i, &g, sizeof g) != 0)
      return false;
  return true;
}

// The member templates are defined in this source file, so other sources can link only against the
// types instantiated here. A new element type needs a guardValue specialisation as well as a line
// here.
template class Guarded<double>;
template class Guarded<int>;
template class Guarded<double *>;

Matrix::Matrix(std::size_t rows, std::size_t cols)
    : nrow_(rows), cols_(cols), block_(rows * cols), rows_(rows) {
  for (std::size_t i = 0; i < rows; i++) rows_[i] = block_.data() + i * cols;
}

bool Matrix::intact() const {
  if (!block_.intact() || !rows_.intact()) return false;
  for (std::size_t i = 0; i < nrow_; i++)
    if (rows_.data()[i] != block_.data() + i * cols_) return false;
  return true;
}

void Matrix::fill(double x) {
  for (std::size_t i = 0; i < block_.size(); i++) block_[i] = x;
}

std::vector<double> Matrix::values() const {
  return std::vector<double>(block_.data(), block_.data() + block_.size());
}

void Matrix::setValues(const std::vector<double> &v) {
  for (std::size_t i = 0; i < block_.size() && i < v.size(); i++) block_[i] = v[i];
}

void fillReal(Input &in, double *x, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) x[i] = in.real();
}

void fillDominant(Input &in, Matrix &A) {
  std::size_t N = A.rowCount();
  for (std::size_t i = 0; i < N; i++) {
    double off = 0.0;
    for (std::size_t j = 0; j < N; j++) {
      A.at(i, j) = in.moderate();
      if (j != i) off += std::fabs(A.at(i, j));
    }
    // The diagonal exceeds the sum of the other magnitudes by at least 1/16. Off-diagonal entries
    // 1.5 and -2 give off = 3.5, and a positive() of 0.5 makes the diagonal 4 or -4. The value
    // drawn for it in the loop is overwritten.
    A.at(i, i) = (in.oneIn(2) ? -1.0 : 1.0) * (off + in.positive());
  }
}

std::vector<double> spdFrom(Input &in, std::size_t n) {
  std::vector<double> B(n * n), A(n * n);
  for (double &b : B) b = in.moderate();
  for (std::size_t i = 0; i < n; i++)
    for (std::size_t j = 0; j < n; j++) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; k++) s += B[i * n + k] * B[j * n + k];
      // Adding n to the diagonal keeps the matrix positive definite even when B is singular:
      // exhausted input makes B zero and the result n I.
      A[i * n + j] = s + (i == j ? static_cast<double>(n) : 0.0);
    }
  return A;
}

// ---------------------------------------------------------------------------
// R's generator, as the library sees it.  These definitions in the binary
// take the place of libR's for every caller; each forwards to libR's own.

RngLog rngLog;
static bool recording = false;

void startRecording() {
  rngLog = RngLog();
  recording = true;
}

void stopRecording() { recording = false; }

bool rngLogBalanced() { return !rngLog.nested && !rngLog.outside && !rngLog.open; }

std::string drawsOnly() {
  std::string out;
  for (char e : rngLog.events)
    if (e != 'G' && e != 'P') out += e;
  return out;
}

template <class F>
static F next(const char *name) {
  // RTLD_NEXT searches the objects loaded after this one, so it skips the wrapper of the same
  // name. A direct call by name would recurse into the wrapper.
  void *f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) fuzzFail(__FILE__, __LINE__, std::string("no ") + name + " in libR");
  return reinterpret_cast<F>(f);
}

static double logDraw(char kind, double x) {
  if (recording) {
    // A misplaced draw is still logged and returned. The flag stays set until the next
    // startRecording(), so rngLogBalanced() reports it even if later brackets are correct.
    if (!rngLog.open) rngLog.outside = true;
    rngLog.events += kind;
    rngLog.values.push_back(x);
  }
  return x;
}

extern "C" {

void GetRNGstate(void) {
  static void (*real)(void) = next<void (*)(void)>("GetRNGstate");
  if (recording) {
    if (rngLog.open) rngLog.nested = true;
    rngLog.open = true;
    rngLog.events += 'G';
  }
  real();
}

void PutRNGstate(void) {
  static void (*real)(void) = next<void (*)(void)>("PutRNGstate");
  if (recording) {
    if (!rngLog.open) rngLog.outside = true;
    rngLog.open = false;
    rngLog.events += 'P';
  }
  real();
}

double Rf_rnorm(double mu, double sigma) {
  static double (*real)(double, double) = next<double (*)(double, double)>("Rf_rnorm");
  return logDraw('n', real(mu, sigma));
}

double Rf_runif(double a, double b) {
  static double (*real)(double, double) = next<double (*)(double, double)>("Rf_runif");
  return logDraw('u', real(a, b));
}

double Rf_rchisq(double df) {
  static double (*real)(double) = next<double (*)(double)>("Rf_rchisq");
  return logDraw('c', real(df));
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The embedded R.

static SEXP seedCall = nullptr;
static int currentSeed = 0;

int inputSeed() { return currentSeed; }

void setSeed(int seed) {
  // The new integer becomes part of the preserved call, which protects it from R's garbage
  // collector during evaluation.
  SETCADR(seedCall, Rf_ScalarInteger(seed));
  int failed = 0;
  R_tryEval(seedCall, R_GlobalEnv, &failed);
  if (failed) fuzzFail(__FILE__, __LINE__, "set.seed failed");
}

std::vector<int> randomSeed() {
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed"));
  if (seed == R_UnboundValue || TYPEOF(seed) != INTSXP) return {};
  return std::vector<int>(INTEGER(seed), INTEGER(seed) + XLENGTH(seed));
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *home = std::getenv("R_HOME");
  if (home == nullptr || *home == '\0') setenv("R_HOME", OSTRABIN_R_HOME, 1);
  // Without this a crash inside R would wait for an answer at "Selection:".
  R_SignalHandlers = 0;
  char name[] = "ostrabin-fuzz", vanilla[] = "--vanilla", silent[] = "--silent",
       noEcho[] = "--no-echo";
  char *rargv[] = {name, vanilla, silent, noEcho};
  // The signal handler switch must be cleared before this call, which reads it, and the stack
  // limit changed after it, since startup sets that limit itself.
  Rf_initEmbeddedR(4, rargv);
  // ASan's larger frames would trip R's own stack check; the fuzzer's
  // inputs never recurse in R.
  R_CStackLimit = static_cast<uintptr_t>(-1);
  seedCall = Rf_lang2(Rf_install("set.seed"), Rf_ScalarInteger(1));
  R_PreserveObject(seedCall);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  void *vmax = vmaxget();
  Input in(data, size);
  currentSeed = in.byte() | (in.byte() << 8);
  setSeed(currentSeed);
  // Scratch filling is switched off again here, so a fill byte chosen during one input cannot
  // carry over to the next.
  exact_alloc_fill(-1);
  runOne(in);
  stopRecording();
  vmaxset(vmax);
  return 0;
}

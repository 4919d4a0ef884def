// Shared support of the libFuzzer harnesses: an embedded R, a reader that
// turns the fuzzer's bytes into dimensions and doubles, guarded buffers, and
// a log of every call into R's generator.
//
// Each harness compiles the library sources directly and defines
// runOne(Input &); the LLVMFuzzerTestOneInput below wraps it in
// vmaxget/vmaxset so that R_alloc scratch is reclaimed after every input,
// as R does after a .C call.  The exact-size R_alloc (tools/sanitize) is
// linked in, so one-past-the-end accesses of scratch reach ASan at every size.
#ifndef OSTRABIN_FUZZ_SUPPORT_H
#define OSTRABIN_FUZZ_SUPPORT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"

// Stops the run with a message; libFuzzer saves the input as a crash.
[[noreturn]] void fuzzFail(const char *file, int line, const std::string &what);
#define FUZZ_CHECK(cond, what)                              \
  do {                                                      \
    if (!(cond)) fuzzFail(__FILE__, __LINE__, (what));      \
  } while (0)

/** Bytes of one fuzz input, read from the front; past the end every read is 0. */
class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}

  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

  /** An int in [lo, hi]. */
  int range(int lo, int hi);

  /** True with probability about 1/n. */
  bool oneIn(int n) { return n <= 1 || byte() % n == 0; }

  /**
   * A double: mostly small multiples of 1/8, sometimes a special value
   * (signed zeros, infinities, NaN, extremes, subnormals), sometimes any bit
   * pattern.  NaNs are always the default quiet NaN, so no input can carry
   * the patterns that mark guards and unwritten outputs.
   */
  double real();

  /** A finite double of moderate size: k/8 for k in [-128, 127]. */
  double moderate() { return static_cast<std::int8_t>(byte()) / 8.0; }

  /** A positive moderate double in [1/16, 16]. */
  double positive() { return (byte() + 1) / 16.0; }

 private:
  const std::uint8_t *p_, *end_;
};

/** Bit patterns that no computation or input produces (signalling NaNs). */
extern const std::uint64_t GUARD_BITS, UNWRITTEN_BITS;
double bitsToDouble(std::uint64_t bits);
std::uint64_t doubleToBits(double x);

/** True when a and b are the same double, bit for bit. */
inline bool sameBits(double a, double b) { return doubleToBits(a) == doubleToBits(b); }

/**
 * True when a and b are the same double, bit for bit, or both NaN: for two
 * computations of one result, since a compiler may swap the operands of a
 * product and of two NaN operands the first one's survives.
 */
inline bool sameResult(double a, double b) {
  return sameBits(a, b) || (std::isnan(a) && std::isnan(b));
}

/** x with 17 significant digits and its bit pattern, for messages. */
std::string show(double x);

/** True when a and b are equal values or both NaN (+0 and -0 are the same). */
bool sameValue(double a, double b);

/**
 * n elements inside one exact-size malloc, with guard elements on both
 * sides.  ASan watches the allocation's ends; intact() reports whether
 * anything wrote into the guards.
 */
template <class T>
class Guarded {
 public:
  static const std::size_t GUARD = 4;
  explicit Guarded(std::size_t n);
  ~Guarded() { std::free(base_); }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;

  T *data() { return base_ + GUARD; }
  const T *data() const { return base_ + GUARD; }
  T &operator[](std::size_t i) { return data()[i]; }
  std::size_t size() const { return n_; }
  bool intact() const;

 private:
  std::size_t n_;
  T *base_;
};

/** A row-pointer matrix (see frame.h) whose block and row array are guarded. */
class Matrix {
 public:
  Matrix(std::size_t rows, std::size_t cols);
  double **rows() { return rows_.data(); }
  double &at(std::size_t i, std::size_t j) { return block_[i * cols_ + j]; }
  double *block() { return block_.data(); }
  std::size_t size() const { return block_.size(); }
  std::size_t rowCount() const { return nrow_; }
  /** Guards intact and every row pointer still where it was set. */
  bool intact() const;
  void fill(double x);
  std::vector<double> values() const;
  void setValues(const std::vector<double> &v);

 private:
  std::size_t nrow_, cols_;
  Guarded<double> block_;
  Guarded<double *> rows_;
};

/** n doubles from in.real(). */
void fillReal(Input &in, double *x, std::size_t n);

/** A square A made strictly diagonally dominant, so it is well conditioned. */
void fillDominant(Input &in, Matrix &A);

/**
 * A symmetric positive definite n x n matrix, row-major: B B^T + n I with B
 * of moderate entries from the input.  Exactly symmetric: entries (i, j)
 * and (j, i) add the same products in the same order.
 */
std::vector<double> spdFrom(Input &in, std::size_t n);

/** Every call of R's generator made by the library, while recording. */
struct RngLog {
  std::string events;  // G = GetRNGstate, P = PutRNGstate, n/u/c = rnorm/runif/rchisq
  std::vector<double> values;  // what each draw returned
  bool nested = false;         // a GetRNGstate with the state already loaded
  bool outside = false;        // a draw, or a PutRNGstate, with no state loaded
  bool open = false;
};
extern RngLog rngLog;
void startRecording();
void stopRecording();
/** The log is well formed: no nesting, no draw outside a bracket, all closed. */
bool rngLogBalanced();
/** Events with the brackets removed: the draws in order. */
std::string drawsOnly();

/** set.seed(seed) through R, so the stream is R's own. */
void setSeed(int seed);
/** The seed the current input set before runOne() (its first two bytes). */
int inputSeed();
/** A copy of .Random.seed. */
std::vector<int> randomSeed();

/** From the exact allocator: fill every new R_alloc block with byte (-1: don't). */
extern "C" void exact_alloc_fill(int byte);

/** The body of a harness. */
void runOne(Input &in);

#endif

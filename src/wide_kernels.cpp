// The four-lane inverse of wide_kernels.h.  Only this file is compiled for
// AVX2, and nothing in it has external linkage but the entry points, which
// run its vector code only once the processor has been checked.  AVX2 alone
// brings no fused multiply-add, and contraction stays off as everywhere.
// kernels.h comes before the AVX2 region, so that its templates (FixedOrder,
// withOrder) are the ones every file compiles.
#include "wide_kernels.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "kernels.h"
#include "normal_quantile.h"
#include "variates.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSTRABIN_WIDE 1
#endif

#ifdef OSTRABIN_WIDE

#include <immintrin.h>

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC optimize("O3", "fp-contract=off")
#pragma GCC target("avx2")
#endif

namespace {

typedef double Lanes __attribute__((vector_size(32)));
typedef long long Mask __attribute__((vector_size(32)));

// Lane by lane: where m is set, a; elsewhere b.
inline Lanes pick(Mask m, Lanes a, Lanes b) {
  return (Lanes)((m & (Mask)a) | (~m & (Mask)b));
}
inline Mask pick(Mask m, Mask a, Mask b) { return (m & a) | (~m & b); }
inline Lanes magnitude(Lanes x) {
  const long long bits = 0x7fffffffffffffffLL;
  return (Lanes)((Mask)x & (Mask){bits, bits, bits, bits});
}
inline Lanes all(double x) { return (Lanes){x, x, x, x}; }
// The correctly rounded square root of each lane, as std::sqrt gives it
// (a negative lane gives the same default NaN).
inline Lanes root(Lanes x) { return __builtin_ia32_sqrtpd256(x); }
inline Mask all(long long x) { return (Mask){x, x, x, x}; }

// r[w] = the w-th entries of the four rows: a 4 x 4 transpose, in place.
inline void transposeFour(Lanes r[4]) {
  __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
  __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
  r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// a[e][w] = in[w][e] for e < size; lanes past count repeat the first matrix.
void gatherFour(const double *const *in, int count, int size, Lanes *a) {
  const double *from[4];
  for (int w = 0; w < 4; w++) from[w] = in[w < count ? w : 0];
  int e = 0;
  for (; e + 4 <= size; e += 4) {
    Lanes r[4];
    for (int w = 0; w < 4; w++) r[w] = _mm256_loadu_pd(from[w] + e);
    transposeFour(r);
    for (int k = 0; k < 4; k++) a[e + k] = r[k];
  }
  for (; e < size; e++)
    for (int w = 0; w < 4; w++) a[e][w] = from[w][e];
}

// out[w][e] = a[e][w] for e < size and w < count.
void scatterFour(const Lanes *a, int size, double *const *out, int count) {
  int e = 0;
  for (; e + 4 <= size; e += 4) {
    Lanes r[4];
    for (int k = 0; k < 4; k++) r[k] = a[e + k];
    transposeFour(r);
    for (int w = 0; w < count; w++) _mm256_storeu_pd(out[w] + e, r[w]);
  }
  for (; e < size; e++)
    for (int w = 0; w < count; w++) out[w][e] = a[e][w];
}

// luFactor of kernels.h on four matrices: a holds n x n Lanes, pivots and
// scale n each.  Where the pivot rows differ, each lane exchanges its own.
template <class Order>
void factorFour(Lanes *a, Order n, Mask *pivots, Lanes *scale) {
  const Lanes zero = all(0.0), one = all(1.0), tiny = all(1e-20);
  for (int i = 0; i < n; i++) {
    Lanes big = zero;
    for (int j = 0; j < n; j++) {
      Lanes v = magnitude(a[i * n + j]);
      big = pick(v > big, v, big);
    }
    scale[i] = one / big;
  }
  for (int j = 0; j < n; j++) {
    Lanes big = zero;
    Mask p = all(static_cast<long long>(j));
    for (int i = j; i < n; i++) {
      Lanes d = scale[i] * magnitude(a[i * n + j]);
      Mask take = d >= big;
      big = pick(take, d, big);
      p = pick(take, all(static_cast<long long>(i)), p);
    }
    pivots[j] = p;
    for (int w = 0; w < 4; w++) {
      int pw = static_cast<int>(p[w]);
      if (pw == j) continue;
      for (int k = 0; k < n; k++) {
        double t = a[pw * n + k][w];
        a[pw * n + k][w] = a[j * n + k][w];
        a[j * n + k][w] = t;
      }
      scale[pw][w] = scale[j][w];
    }
    Lanes pivot = a[j * n + j];
    a[j * n + j] = pivot = pick(pivot == zero, tiny, pivot);
    if (j < n - 1) {
      Lanes r = one / pivot;
      for (int i = j + 1; i < n; i++) a[i * n + j] *= r;
    }
    for (int i = j + 1; i < n; i++) {
      Lanes l = a[i * n + j];
      for (int c = j + 1; c < n; c++) a[i * n + c] -= l * a[j * n + c];
    }
  }
}

// invertFactored of kernels.h on four matrices.  unitRows holds 4n ints and
// rowCopy n doubles.
template <class Order>
void invertFactoredFour(const Lanes *lu, Order n, const Mask *pivots,
                        int *unitRows, double *rowCopy, Lanes *inv) {
  bool permuted = false;
  for (int w = 0; w < 4; w++)
    for (int j = 0; j < n; j++) {
      int pos = j, row = n - 1;
      for (int i = 0; i < n; i++) {
        if (pivots[i][w] == pos) {
          row = i;
          break;
        }
        if (pos == i) pos = static_cast<int>(pivots[i][w]);
      }
      unitRows[w * n + j] = row;
      permuted = permuted || row != j;
    }
  const Lanes zero = all(0.0), one = all(1.0);
  for (int i = 0; i < n; i++) {
    Lanes *row = inv + i * n;
    const Lanes *l = lu + i * n;
    for (int c = 0; c < n; c++) row[c] = zero;
    for (int m = 0; m < i; m++) {
      const Lanes *above = inv + m * n;
      for (int c = 0; c <= m; c++) row[c] -= l[m] * above[c];
    }
    row[i] = one;
  }
  for (int i = n - 1; i >= 0; i--) {
    Lanes *row = inv + i * n;
    const Lanes *u = lu + i * n;
    for (int m = i + 1; m < n; m++) {
      const Lanes *below = inv + m * n;
      for (int c = 0; c < n; c++) row[c] -= u[m] * below[c];
    }
    Lanes d = u[i];
    for (int c = 0; c < n; c++) row[c] /= d;
  }
  if (!permuted) return;
  for (int i = 0; i < n; i++) {
    Lanes *row = inv + i * n;
    for (int w = 0; w < 4; w++) {
      for (int c = 0; c < n; c++) rowCopy[c] = row[c][w];
      for (int j = 0; j < n; j++) row[j][w] = rowCopy[unitRows[w * n + j]];
    }
  }
}

// householderStep of kernels.h on four matrices; a lane whose column is
// zero from row i down keeps its matrix and gets c = d = 0.  column holds n
// Lanes of scratch.
template <class Order>
void householderFour(Lanes *a, Order n, int i, Lanes *c, Lanes *d, Lanes *dots,
                     Lanes *column) {
  const Lanes zero = all(0.0);
  Lanes scale = zero;
  for (int k = i; k < n; k++) {
    Lanes v = magnitude(a[k * n + i]);
    scale = pick(scale > v, scale, v);
  }
  Mask skip = scale == zero;
  for (int k = i; k < n; k++) column[k] = a[k * n + i] / scale;
  Lanes sum = zero;
  for (int k = i; k < n; k++) sum += column[k] * column[k];
  Lanes norm;
  for (int w = 0; w < 4; w++) norm[w] = __builtin_sqrt(sum[w]);
  norm = magnitude(norm);
  Lanes sigma = pick(column[i] >= zero, norm, -norm);
  column[i] += sigma;
  Lanes ci = sigma * column[i];
  c[i] = pick(skip, zero, ci);
  d[i] = pick(skip, zero, -scale * sigma);
  for (int j = i + 1; j < n; j++) {
    Lanes t = zero;
    for (int k = i; k < n; k++) t += column[k] * a[k * n + j];
    dots[j] = t / ci;
  }
  for (int k = i; k < n; k++) {
    a[k * n + i] = pick(skip, a[k * n + i], column[k]);
    for (int j = i + 1; j < n; j++)
      a[k * n + j] = pick(skip, a[k * n + j], a[k * n + j] - column[k] * dots[j]);
  }
}

template <class Order>
void rDiagonalFourOf(Order n, const double *const *in, double *const *out,
                     int count, Lanes *work) {
  Lanes *a = work, *c = a + n * n, *d = c + n, *dots = d + n, *column = dots + n;
  gatherFour(in, count, n * n, a);
  for (int i = 0; i < n - 1; i++) householderFour(a, n, i, c, d, dots, column);
  d[n - 1] = a[(n - 1) * n + (n - 1)];
  for (int w = 0; w < count; w++)
    for (int k = 0; k < n; k++) out[w][k] = d[k][w];
}

template <class Order>
void invertFourOf(Order n, const double *const *in, double *const *out,
                  int count, Lanes *work) {
  Lanes *a = work, *inv = a + n * n, *scale = inv + n * n;
  Mask *pivots = reinterpret_cast<Mask *>(scale + n);
  double *rowCopy = reinterpret_cast<double *>(pivots + n);
  int *unitRows = reinterpret_cast<int *>(rowCopy + n);
  // Lanes past count repeat the first matrix; their results are dropped.
  gatherFour(in, count, n * n, a);
  factorFour(a, n, pivots, scale);
  invertFactoredFour(a, n, pivots, unitRows, rowCopy, inv);
  scatterFour(inv, n * n, out, count);
}

// choleskyDense of kernels.h on four matrices, in place; diag holds n Lanes.
template <class Order>
void choleskyFourOf(Order n, double *const *a, int count, Lanes *work) {
  Lanes *m = work, *diag = m + n * n;
  gatherFour(a, count, n * n, m);
  for (int i = 0; i < n; i++) {
    const Lanes *rowI = m + i * n;
    Lanes s = rowI[i];
    for (int k = i - 1; k >= 0; k--) s -= rowI[k] * rowI[k];
    diag[i] = root(s);
    for (int j = i + 1; j < n; j++) {
      Lanes t = rowI[j];
      for (int k = i - 1; k >= 0; k--) t -= rowI[k] * m[j * n + k];
      m[j * n + i] = t / diag[i];
    }
  }
  const Lanes zero = all(0.0);
  for (int i = 0; i < n; i++) {
    m[i * n + i] = diag[i];
    for (int j = i + 1; j < n; j++) m[i * n + j] = zero;
  }
  scatterFour(m, n * n, a, count);
}

// philox4x32 (variates.h) of the counters (counter[0] + b, counter[1],
// counter[2], counter[3]), b = 0..3, one in each lane: each 32-bit word in
// the low half of a 64-bit lane, the products 32 x 32 to 64 bits.
void philoxFourOf(const std::uint32_t counter[4], const std::uint32_t key[2],
                  std::uint32_t out[16]) {
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFFLL);
  const __m256i m0 = _mm256_set1_epi64x(0xD2511F53LL), m1 = _mm256_set1_epi64x(0xCD9E8D57LL);
  __m256i c0 = _mm256_set_epi64x(static_cast<std::uint32_t>(counter[0] + 3u),
                                 static_cast<std::uint32_t>(counter[0] + 2u),
                                 static_cast<std::uint32_t>(counter[0] + 1u), counter[0]);
  __m256i c1 = _mm256_set1_epi64x(counter[1]), c2 = _mm256_set1_epi64x(counter[2]),
          c3 = _mm256_set1_epi64x(counter[3]);
  std::uint32_t k0 = key[0], k1 = key[1];
  for (int round = 0; round < 10; round++) {
    if (round > 0) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    __m256i p0 = _mm256_mul_epu32(c0, m0), p1 = _mm256_mul_epu32(c2, m1);
    __m256i next0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(p1, 32), c1),
                                     _mm256_set1_epi64x(k0));
    __m256i next2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(p0, 32), c3),
                                     _mm256_set1_epi64x(k1));
    c1 = _mm256_and_si256(p1, low);
    c3 = _mm256_and_si256(p0, low);
    c0 = next0;
    c2 = next2;
  }
  alignas(32) long long w0[4], w1[4], w2[4], w3[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(w0), c0);
  _mm256_store_si256(reinterpret_cast<__m256i *>(w1), c1);
  _mm256_store_si256(reinterpret_cast<__m256i *>(w2), c2);
  _mm256_store_si256(reinterpret_cast<__m256i *>(w3), c3);
  for (int b = 0; b < 4; b++) {
    out[4 * b] = static_cast<std::uint32_t>(w0[b]);
    out[4 * b + 1] = static_cast<std::uint32_t>(w1[b]);
    out[4 * b + 2] = static_cast<std::uint32_t>(w2[b]);
    out[4 * b + 3] = static_cast<std::uint32_t>(w3[b]);
  }
}

// Horner's rule of normal_quantile.h in four lanes.
Lanes numeratorFour(Lanes r, const double (&c)[8]) {
  Lanes n = r * all(c[7]) + all(c[6]);
  for (int i = 5; i >= 0; i--) n = n * r + all(c[i]);
  return n;
}

Lanes denominatorFour(Lanes r, const double (&c)[7]) {
  Lanes d = r * all(c[6]) + all(c[5]);
  for (int i = 4; i >= 0; i--) d = d * r + all(c[i]);
  return d * r + all(1.0);
}

// standardNormalAt on four probabilities, every branch in the lanes (the
// tails' logarithms one lane at a time, by std::log); 0, 1, NaN and what lies
// outside (0, 1) one at a time.
void normalsFourOf(double *const *at, int count) {
  Lanes p;
  for (int w = 0; w < 4; w++) p[w] = *at[w < count ? w : 0];
  Lanes q = p - all(0.5);
  Mask central = magnitude(q) <= all(kCentralHalfWidth);
  Mask inside = (p > all(0.0)) & (p < all(1.0));
  Lanes r = all(kCentralR) - q * q;
  Lanes value = q * numeratorFour(r, kCentralNum) / denominatorFour(r, kCentralDen);
  // 1 - p formed as 0.5 - p + 0.5; a lane outside the tails takes log = -1.
  Lanes tailP = pick(q > all(0.0), all(0.5) - p + all(0.5), p), logs = all(-1.0);
  bool tails = false;
  for (int w = 0; w < 4; w++)
    if (inside[w] && !central[w]) {
      logs[w] = std::log(tailP[w]);
      tails = true;
    }
  if (tails) {
    Lanes t = root(-logs);
    Mask near = t <= all(5.0);
    Lanes rn = t + all(-1.6);
    Lanes tail = numeratorFour(rn, kNearNum) / denominatorFour(rn, kNearDen);
    if (!(near[0] && near[1] && near[2] && near[3])) {
      Lanes rf = t + all(-5.0);
      tail = pick(near, tail, numeratorFour(rf, kFarNum) / denominatorFour(rf, kFarDen));
    }
    tail = pick(q < all(0.0), -tail, tail);
    value = pick(central, value, tail);
  }
  value = all(0.0) + all(1.0) * value;
  for (int w = 0; w < count; w++)
    *at[w] = inside[w] ? value[w] : standardNormalAt(p[w]);
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

bool machineHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace

#endif  // OSTRABIN_WIDE

namespace {

bool wideOnMachine() {
#ifdef OSTRABIN_WIDE
  static const bool has = machineHasAvx2();
  return has;
#else
  return false;
#endif
}

std::atomic<bool> wideWanted{true};

}  // namespace

bool wideKernelsOn() {
  return wideOnMachine() && wideWanted.load(std::memory_order_relaxed);
}

bool setWideKernels(bool on) {
  bool was = wideKernelsOn();
  wideWanted.store(on, std::memory_order_relaxed);
  return was;
}

// The inverse's two n x n blocks of Lanes, n scales and n pivots, n
// doubles, 4n ints (more than the QR's n x n block and 4n Lanes), and room
// to align the start to 32 bytes.
std::size_t wideInverseScratch(std::size_t K) {
  return 4 * (2 * K * K + 2 * K) + K + 2 * K + 4;
}

#ifdef OSTRABIN_WIDE
namespace {

Lanes *aligned(double *scratch) {
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(scratch);
  return reinterpret_cast<Lanes *>((at + 31) & ~static_cast<std::uintptr_t>(31));
}

}  // namespace
#endif

void invertFour(int K, const double *const *in, double *const *out, int count,
                double *scratch) {
#ifdef OSTRABIN_WIDE
  withOrder(K, [&](auto n) { invertFourOf(n, in, out, count, aligned(scratch)); });
#else
  (void)K, (void)in, (void)out, (void)count, (void)scratch;
#endif
}

void rDiagonalFour(int K, const double *const *in, double *const *d, int count,
                   double *scratch) {
#ifdef OSTRABIN_WIDE
  withOrder(K, [&](auto n) { rDiagonalFourOf(n, in, d, count, aligned(scratch)); });
#else
  (void)K, (void)in, (void)d, (void)count, (void)scratch;
#endif
}

void choleskyFour(int K, double *const *a, int count, double *scratch) {
#ifdef OSTRABIN_WIDE
  withOrder(K, [&](auto n) { choleskyFourOf(n, a, count, aligned(scratch)); });
#else
  (void)K, (void)a, (void)count, (void)scratch;
#endif
}

void philoxFour(const std::uint32_t counter[4], const std::uint32_t key[2],
                std::uint32_t out[16]) {
#ifdef OSTRABIN_WIDE
  if (wideKernelsOn()) {
    philoxFourOf(counter, key, out);
    return;
  }
#endif
  for (std::uint32_t b = 0; b < 4; b++) {
    const std::uint32_t at[4] = {counter[0] + b, counter[1], counter[2], counter[3]};
    philox4x32(at, key, out + 4 * b);
  }
}

void normalsFour(double *const *at, int count) {
#ifdef OSTRABIN_WIDE
  normalsFourOf(at, count);
#else
  (void)at, (void)count;
#endif
}

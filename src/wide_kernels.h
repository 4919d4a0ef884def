// The inverse of four matrices at once, one in each lane of 256-bit vector
// instructions (x86-64 with AVX2).  Each matrix gets exactly the operations
// of invertDense (kernels.h), in the same order: only independent operations
// of four different matrices share an instruction, so every bit is the same.
// Inverting one small matrix is a chain of dependent divisions; four side by
// side take about the time of one.
#ifndef OSTRABIN_WIDE_KERNELS_H
#define OSTRABIN_WIDE_KERNELS_H

#include <cstddef>
#include <cstdint>

/** Matrices per call of invertFour and rDiagonalFour. */
constexpr int kWideLanes = 4;

/** Whether invertFour runs here: the machine has AVX2 and it is switched on. */
bool wideKernelsOn();

/** Switches the wide kernels off (false) or back on where the machine has
 *  them; returns the previous state.  For tests and benchmarks. */
bool setWideKernels(bool on);

/** Doubles of scratch invertFour needs for order K. */
std::size_t wideInverseScratch(std::size_t K);

/**
 * out[w] = in[w]^-1 for w < count (1 to 4), dense row-major K x K matrices,
 * the same bits as invertDense; in is left as it was.  Only where
 * wideKernelsOn().  scratch holds wideInverseScratch(K) doubles.
 */
void invertFour(int K, const double *const *in, double *const *out, int count,
                double *scratch);

/**
 * d[w] = the diagonal of R in the Householder QR factor of in[w] for w <
 * count, the d of qrDense with the same bits; in is left as it was.
 * scratch as for invertFour.
 */
void rDiagonalFour(int K, const double *const *in, double *const *d, int count,
                   double *scratch);

/**
 * The Philox4x32-10 blocks (philox4x32 of variates.h) of the counters
 * (counter[0] + b, counter[1], counter[2], counter[3]) for b = 0..3, the
 * first word wrapping, into out[4b .. 4b + 3]: the four in the lanes where
 * the wide kernels run, else one after the other.
 */
void philoxFour(const std::uint32_t counter[4], const std::uint32_t key[2],
                std::uint32_t out[16]);

/**
 * a[w] replaced by its Cholesky factor for w < count, the bits of
 * choleskyDense.  scratch as for invertFour.
 */
void choleskyFour(int K, double *const *a, int count, double *scratch);

/**
 * *at[w] = standardNormalAt(*at[w]) for w < count (1 to 4): probabilities
 * into the normals they stand for, in place, with the same bits.  Only
 * where wideKernelsOn().
 */
void normalsFour(double *const *at, int count);

#endif

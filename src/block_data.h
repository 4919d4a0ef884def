// What the inputs of every block are made of: R's column-major matrices read
// in place, the data every block reads, and the counter-based streams a
// sweep's units may draw from.
#ifndef OSTRABIN_BLOCK_DATA_H
#define OSTRABIN_BLOCK_DATA_H

#include <cstddef>
#include <cstdint>

#include "frame.h"
#include "variates.h"

/** A read-only R matrix, column-major: element (i, j) at j * rows + i. */
struct ColumnMajor {
  const double *x;
  std::size_t rows;
  double operator()(std::size_t i, std::size_t j) const { return x[j * rows + i]; }
};

/** A writable R matrix, column-major. */
struct ColumnMajorOut {
  double *x;
  std::size_t rows;
  double &operator()(std::size_t i, std::size_t j) const { return x[j * rows + i]; }
};

/**
 * A G x K matrix, optionally plus a G-vector added to every coordinate of its
 * unit (the effect alpha_g + alfa0_g 1 of the shift variant), formed entry by
 * entry as R's alpha + alfa0 would form it.
 */
struct UnitMatrix {
  ColumnMajor m;
  const double *perUnit = nullptr;
  double operator()(std::size_t g, std::size_t k) const {
    return perUnit ? m(g, k) + perUnit[g] : m(g, k);
  }
};

/** What every block reads: sizes, layout and the data. */
struct UnitData {
  std::size_t G, K, T;
  const int *offsets;
  const double *lambda;
  ColumnMajor y0, y1;
};

inline UnitData unitData(int *G, int *K, int *T, int *offsets, double *lambda,
                         double *Y0, double *Y1) {
  std::size_t nG = count(*G), nK = count(*K), nT = count(*T);
  return UnitData{nG, nK, nT, offsets, lambda, ColumnMajor{Y0, nG},
                  ColumnMajor{Y1, nG}};
}

// 2T as an integer, without overflow for any T that R can pass.
inline double twiceAsDouble(std::size_t T) {
  return static_cast<double>(2 * static_cast<std::int64_t>(T));
}

/**
 * The counter-based streams of one sweep (variates.h): the chain's key, the
 * sweep's number (1 for the first) and the global index of the first unit
 * drawn (a shard's offset), so that unit g of the call draws from the
 * stream of unit offset + g.
 */
struct UnitStreams {
  StreamKey key;
  std::uint32_t sweep;
  std::size_t offset;
};

#endif

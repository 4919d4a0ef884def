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

/**
 * What every block reads: sizes, layout and the data.  Y0 holds T0
 * replicates of each unit and Y1 T1; replicate t of coordinate k is in
 * column offsets0[k] + t of Y0 and offsets1[k] + t of Y1.
 */
struct UnitData {
  std::size_t G, K, T0, T1;
  const int *offsets0, *offsets1;
  const double *lambda;
  ColumnMajor y0, y1;
};

/** Both groups with T replicates in the same columns (the .C routines). */
inline UnitData unitData(int *G, int *K, int *T, int *offsets, double *lambda,
                         double *Y0, double *Y1) {
  std::size_t nG = count(*G), nK = count(*K), nT = count(*T);
  return UnitData{nG, nK, nT, nT, offsets, offsets, lambda, ColumnMajor{Y0, nG},
                  ColumnMajor{Y1, nG}};
}

inline UnitData unitData(int *G, int *K, int *T0, int *T1, int *offsets0,
                         int *offsets1, double *lambda, double *Y0, double *Y1) {
  std::size_t nG = count(*G);
  return UnitData{nG, count(*K), count(*T0), count(*T1), offsets0, offsets1,
                  lambda, ColumnMajor{Y0, nG}, ColumnMajor{Y1, nG}};
}

// T0 + T1, the replicates of both groups, as an integer (2T when both
// have T), without overflow for any counts that R can pass.
inline double replicatesAsDouble(const UnitData &d) {
  return static_cast<double>(static_cast<std::int64_t>(d.T0) +
                             static_cast<std::int64_t>(d.T1));
}

// The replicates that both groups have: t < pairedReplicates(d).
inline std::size_t pairedReplicates(const UnitData &d) {
  return d.T0 < d.T1 ? d.T0 : d.T1;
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

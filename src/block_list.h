// The blocks of a sweep, in the order a sweep draws them: the one list that
// the runner, the chain engine and R (sweepBlocks() in R/chain.R, through
// ostrabinBlocks) all read.  Each row:
//   X(Id, Inputs, member, name, shape, shiftOnly)
// Id names the block in DrawnBlock, Inputs is its inputs' type (declared in
// its header block_<member>.h, included below), member its field in
// BlockDraws and the BlockRunner method that draws it alone, name its
// state's element in a chain list, shape that state's layout, and shiftOnly
// whether only the shift variant draws it (which chains draw each block:
// drawnIn(), below).  A block's counter-based streams (variates.h) are
// told apart by its streamNumber(), fixed whatever its place in the list.
#ifndef OSTRABIN_BLOCK_LIST_H
#define OSTRABIN_BLOCK_LIST_H

#include <cstddef>
#include <cstdint>

#include "block_alpha.h"
#include "block_beta.h"
#include "block_covariance.h"
#include "block_integrated_shift_slab.h"
#include "block_integrated_slab.h"
#include "block_shift.h"
#include "block_shift_slab.h"
#include "frame.h"

/** A block's state in a chain: a G x K matrix, the (G*K) x K stack of K x K
 *  matrices (unit g in rows g*K .. g*K + K - 1) or a G-vector. */
enum class StateShape { Matrix, Stack, Vector };

#define OSTRABIN_BLOCKS(X)                                                  \
  X(IntegratedSlab, IntegratedSlabInputs, integratedSlab, "alpha",          \
    StateShape::Matrix, false)                                              \
  X(IntegratedShiftSlab, IntegratedShiftSlabInputs, integratedShiftSlab,    \
    "alpha", StateShape::Matrix, true)                                      \
  X(Beta, BetaInputs, beta, "beta", StateShape::Matrix, false)              \
  X(Covariance, CovarianceInputs, covariance, "S", StateShape::Stack, false) \
  X(Shift, ShiftInputs, shift, "alfa0", StateShape::Vector, true)            \
  X(Alpha, AlphaInputs, alpha, "alpha", StateShape::Matrix, false)         \
  X(ShiftSlab, ShiftSlabInputs, shiftSlab, "alpha", StateShape::Matrix, true)

#define OSTRABIN_BLOCK_ID(Id, Inputs, member, name, shape, shiftOnly) Id,
/** The blocks by number, in drawing order; None for no block. */
enum class DrawnBlock { OSTRABIN_BLOCKS(OSTRABIN_BLOCK_ID) None };
#undef OSTRABIN_BLOCK_ID

constexpr std::size_t kBlockCount = static_cast<std::size_t>(DrawnBlock::None);

/** A block's state element in a chain list, its layout, and whether only
 *  the shift variant draws it. */
struct BlockInfo {
  const char *name;
  StateShape shape;
  bool shiftOnly;
};

#define OSTRABIN_BLOCK_INFO(Id, Inputs, member, name, shape, shiftOnly) \
  {name, shape, shiftOnly},
constexpr BlockInfo kBlocks[kBlockCount] = {OSTRABIN_BLOCKS(OSTRABIN_BLOCK_INFO)};
#undef OSTRABIN_BLOCK_INFO

inline const char *blockName(DrawnBlock b) {
  return kBlocks[static_cast<std::size_t>(b)].name;
}

/** The number that tells the block's counter-based streams apart. */
inline std::uint32_t streamNumber(DrawnBlock b) {
  switch (b) {
    case DrawnBlock::Beta: return 0;
    case DrawnBlock::Covariance: return 1;
    case DrawnBlock::Shift: return 2;
    case DrawnBlock::Alpha: return 3;
    case DrawnBlock::ShiftSlab: return 4;
    case DrawnBlock::IntegratedSlab: return 5;
    case DrawnBlock::IntegratedShiftSlab: return 6;
    case DrawnBlock::None: break;
  }
  return 15;  // no block
}

// A jointly scored shift chain draws alfa0 and alpha together, in the
// shift-slab block, in place of the alfa0 and alpha blocks; no other chain
// draws it.  With beta integrated out of their step, a jointly scored chain
// draws its effects before beta: the effect variant's alpha in the
// integrated-slab block, in place of the alpha block, and the shift
// variant's alfa0 and alpha in the integrated shift-slab block, in place of
// the shift-slab block.  Their state is alpha's (and alfa0's): each is
// named for alpha, the draw that is checked and reported, and has no
// element of its own in a chain list.

/** Whether the block has a state element of its own in a chain list. */
inline bool ownsState(DrawnBlock b) {
  return b != DrawnBlock::ShiftSlab && b != DrawnBlock::IntegratedSlab &&
         b != DrawnBlock::IntegratedShiftSlab;
}

/** Whether a chain of the shift variant or not, jointly scored or not,
 *  with beta integrated out of its effect step or not (only a jointly
 *  scored chain integrates it out), draws the block in its sweeps. */
inline bool drawnIn(DrawnBlock b, bool shift, bool joint, bool integrated = false) {
  bool together = shift && joint;
  bool beforeBeta = joint && integrated;
  if (b == DrawnBlock::IntegratedSlab) return beforeBeta && !shift;
  if (b == DrawnBlock::IntegratedShiftSlab) return beforeBeta && shift;
  if (b == DrawnBlock::ShiftSlab) return together && !beforeBeta;
  if (together && (b == DrawnBlock::Shift || b == DrawnBlock::Alpha)) return false;
  if (beforeBeta && b == DrawnBlock::Alpha) return false;
  return !kBlocks[static_cast<std::size_t>(b)].shiftOnly || shift;
}

extern "C" {

/** The list for R: list(name, shape, shiftOnly, drawnIn), the blocks in
 *  drawing order, shape "matrix", "stack" or "vector", and drawnIn
 *  list(effect, shift, jointShift, integratedEffect, integratedShift):
 *  whether an effect chain, a shift chain scored per replicate, a jointly
 *  scored shift chain, and a jointly scored effect and shift chain with
 *  beta integrated out of their effect step draw each. */
SEXP ostrabinBlocks();

}  // extern "C"

#endif

// The blocks of a sweep, in the order a sweep draws them: the one list that
// the runner, the chain engine and R (sweepBlocks() in R/chain.R, through
// ostrabinBlocks) all read.  Each row:
//   X(Id, Inputs, member, name, shiftOnly)
// Id names the block in DrawnBlock, Inputs is its inputs' type (its header
// block_<member>.h), member its field in BlockDraws and the BlockRunner
// method that draws it alone, name its state's element in a chain list, and
// shiftOnly whether only the shift variant draws it.  A block's number in
// this list also tells its counter-based streams apart (variates.h): a row
// put in between renumbers the blocks after it, and so changes their draws.
#ifndef OSTRABIN_BLOCK_LIST_H
#define OSTRABIN_BLOCK_LIST_H

#include <cstddef>

#include "frame.h"

#define OSTRABIN_BLOCKS(X)                                  \
  X(Beta, BetaInputs, beta, "beta", false)                  \
  X(Covariance, CovarianceInputs, covariance, "S", false)   \
  X(Shift, ShiftInputs, shift, "alfa0", true)               \
  X(Alpha, AlphaInputs, alpha, "alpha", false)

#define OSTRABIN_BLOCK_ID(Id, Inputs, member, name, shiftOnly) Id,
/** The blocks by number, in drawing order; None for no block. */
enum class DrawnBlock { OSTRABIN_BLOCKS(OSTRABIN_BLOCK_ID) None };
#undef OSTRABIN_BLOCK_ID

constexpr std::size_t kBlockCount = static_cast<std::size_t>(DrawnBlock::None);

/** A block's state element in a chain list, and whether only the shift
 *  variant draws it. */
struct BlockName {
  const char *name;
  bool shiftOnly;
};

#define OSTRABIN_BLOCK_NAME(Id, Inputs, member, name, shiftOnly) {name, shiftOnly},
constexpr BlockName kBlockNames[kBlockCount] = {OSTRABIN_BLOCKS(OSTRABIN_BLOCK_NAME)};
#undef OSTRABIN_BLOCK_NAME

inline const char *blockName(DrawnBlock b) {
  return kBlockNames[static_cast<std::size_t>(b)].name;
}

extern "C" {

/** The list for R: list(name, shiftOnly), the blocks in drawing order. */
SEXP ostrabinBlocks();

}  // extern "C"

#endif

#include "thread_policy.h"

#include <algorithm>

#include "frame.h"
#include "variates.h"
#include "wide_kernels.h"

std::size_t ThreadPolicy::batchUnits(std::size_t K) const {
  if (!workers()) return kWideLanes;
  std::size_t b = 4096 / (K * K + 1);
  return b < 4 ? 4 : (b > 256 ? 256 : b);
}

// With workers, a block's batch is prepared as soon as the block before has
// finished the same units, while R's thread still draws that block, so the
// more batches the slots hold, the more the arithmetic of a block with few
// variates (alpha) overlaps the drawing of one with many (S) instead of
// waiting for it.  The slots of a block take about kSlotBytes at most,
// whatever G, and no more batches than G units make; every thread keeps at
// least two in flight.
namespace {
constexpr std::size_t kSlotBytes = std::size_t{2} << 20;
}

std::size_t ThreadPolicy::slotBatches(std::size_t slotSize, std::size_t batch,
                                      std::size_t G) const {
  if (!workers()) return 1;
  std::size_t least = static_cast<std::size_t>(2 * threads_ + 2);
  std::size_t fit = kSlotBytes / (batch * slotSize * sizeof(double));
  std::size_t all = (G + batch - 1) / batch;
  return std::max(least, std::min(fit, all));
}

bool ThreadPolicy::defersNormals(bool normalsByInversion) const {
  return workers() && normalsByInversion && inversionAgrees();
}

std::size_t ThreadPolicy::sumsBatchUnits(std::size_t blockBatch, std::size_t G) const {
  return workers() ? blockBatch : std::max<std::size_t>(G, 1);
}

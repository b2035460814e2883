/*
 * Collects the parts present as bit masks per width, picks a width from the masks, then copies the
 * locations of that width; without a width the part list stays empty, which is what marks the
 * chunk as unreadable.
 */
#include "read/chunk_read_plan.h"

#include <bit>

#include "core/logging.h"

namespace lyr {

ChunkReadPlan::ChunkReadPlan(const std::vector<ChunkPartWithAddress>& locations) {
  for (const ChunkPartWithAddress& location : locations) {
    const ChunkPart part = location.chunkPart;
    if (part.isStandard()) {
      standardAvailable_ = true;
      continue;
    }
    LYR_ASSERT(part.isErasure() && part.blocksInStripe() <= goal_limits::kMaxDataParts);
    Masks& masks = masks_[part.blocksInStripe()];
    if (part.isErasureParity()) {
      masks.parity |= uint64_t{1} << (part.parityPartIndex() & 0x3F);
    } else {
      masks.data |= uint64_t{1} << (part.dataPartIndex() & 0x3F);
    }
  }

  if (standardAvailable_) {
    blocksInStripe_ = 1;
  } else {
    int32_t decodable = kUnreadable;
    for (uint32_t width = goal_limits::kMinDataParts; width <= goal_limits::kMaxDataParts;
         ++width) {
      const Masks& masks = masks_[width];
      // A full set of data parts ends the search, even when a smaller width was decodable. With
      // width 3 holding data 0, data 1 and parity 0, and width 5 holding all five data parts, 3 is
      // noted first and 5 is chosen.
      if (std::popcount(masks.data) == static_cast<int>(width)) {
        decodable = static_cast<int32_t>(width);
        break;
      }
      if (decodable == kUnreadable &&
          std::popcount(masks.data) + std::popcount(masks.parity) >= static_cast<int>(width)) {
        decodable = static_cast<int32_t>(width);
      }
    }
    blocksInStripe_ = decodable;
  }

  if (blocksInStripe_ != kUnreadable) {
    for (const ChunkPartWithAddress& location : locations) {
      if (location.chunkPart.blocksInStripe() == blocksInStripe_) {
        parts_.push_back(location);
      }
    }
  }
}

const std::vector<ChunkPartWithAddress>& ChunkReadPlan::parts() const {
  LYR_ASSERT(isReadable());
  return parts_;
}

bool ChunkReadPlan::isReadableWithoutParity() const {
  // Must come first: kUnreadable is -1 and would index outside the masks.
  if (!isReadable()) return false;
  if (blocksInStripe_ == 1) return standardAvailable_;
  return std::popcount(masks_[blocksInStripe_].data) == blocksInStripe_;
}

}  // namespace lyr

/*
 * Grows a run of blocks at the back and moves them out from either end, so the blocks that remain
 * keep consecutive indexes.
 */
#include "read/stripe.h"

#include <utility>

namespace lyr {

void Stripe::addBlock(DataCacheBlock block) {
  if (!blocks_.empty()) {
    LYR_ASSERT(block.chunkIndex == blocks_.back().chunkIndex);
    LYR_ASSERT(block.blockIndex == blocks_.back().blockIndex + 1);
  }
  blocks_.push_back(std::move(block));
}

void Stripe::setChunkIndex(uint32_t chunkIndex) {
  for (DataCacheBlock& block : blocks_) {
    block.chunkIndex = chunkIndex;
  }
}

DataCacheBlock Stripe::takeFirstBlock() {
  LYR_ASSERT(!blocks_.empty());
  DataCacheBlock block = std::move(blocks_.front());
  // Erasing shifts the remaining blocks down by one place, which taking from the back avoids.
  blocks_.erase(blocks_.begin());
  return block;
}

DataCacheBlock Stripe::takeLastBlock() {
  LYR_ASSERT(!blocks_.empty());
  DataCacheBlock block = std::move(blocks_.back());
  blocks_.pop_back();
  return block;
}

}  // namespace lyr

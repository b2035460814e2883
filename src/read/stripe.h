// Stripe: the 64 KiB blocks of one chunk with consecutive block indexes, in ascending order, as
// the stripe reader hands them to their consumer. It owns its blocks; a block taken out is
// moved, and its buffer goes back to its pool when that block is destroyed. One thread at a
// time. Broken preconditions (an empty stripe, a block of another chunk or out of sequence) are
// fatal assertions. Counted under "objects.Stripe".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/data_cache_block.h"
#include "core/logging.h"
#include "core/stats_countable.h"

namespace lyr {

class Stripe : public StatsCountable<Stripe> {
 public:
  static constexpr const char* kTypeName = "Stripe";

  Stripe() = default;
  Stripe(Stripe&&) noexcept = default;
  Stripe& operator=(Stripe&&) noexcept = default;

  // Makes room for `blocks` blocks, so that adding them does not reallocate.
  void reserve(size_t blocks) { blocks_.reserve(blocks); }
  // Appends a block of the same chunk whose index follows the last one's.
  void addBlock(DataCacheBlock block);

  uint32_t firstBlockIndex() const {
    LYR_ASSERT(!blocks_.empty());
    return blocks_.front().blockIndex;
  }
  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  // Gives the stripe's blocks the chunk index of the file's chunk they belong to.
  void setChunkIndex(uint32_t chunkIndex);

  DataCacheBlock takeFirstBlock();
  DataCacheBlock takeLastBlock();

 private:
  std::vector<DataCacheBlock> blocks_;
};

}  // namespace lyr

// StripeAssembler: groups the blocks a chunk writer receives into stripes of the chunk's
// combined stripe size, in arrival order. One stripe is open and being filled; closed stripes
// queue, oldest first. A stripe closes when every position inside the chunk is filled, or early
// when a block arrives that does not fit it (another stripe, or a position already taken: the
// same block written again). Several stripes with one index may therefore queue; they are handed
// out in the order they closed. Blocks are shared, never copied.
// One thread at a time (the thread driving the owning ChunkWriter); no lock. takeStripe without
// any stripe is a fatal assertion.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "write/stripe_writer.h"

namespace lyr {

class StripeAssembler {
 public:
  // `stripeSize` blocks per stripe (at least 1), `blocksPerChunk` blocks in a chunk.
  StripeAssembler(uint32_t stripeSize, uint32_t blocksPerChunk);

  void addBlock(std::shared_ptr<DataCacheBlock> block);
  bool hasAnyStripe() const { return !closedStripes_.empty() || openStripe_.has_value(); }
  bool hasClosedStripe() const { return !closedStripes_.empty(); }
  // The oldest closed stripe, else the open one.
  StripeWriter::Stripe takeStripe();

  uint32_t stripeSize() const { return stripeSize_; }

 private:
  // Blocks that complete stripe `stripeIndex`: fewer for the chunk's last stripe, none past it.
  uint32_t blocksToComplete(uint32_t stripeIndex) const;
  void closeOpenStripe();

  const uint32_t stripeSize_;
  const uint32_t blocksPerChunk_;
  std::deque<StripeWriter::Stripe> closedStripes_;
  std::optional<StripeWriter::Stripe> openStripe_;
  uint32_t blocksInOpenStripe_ = 0;
};

}  // namespace lyr

/*
 * Fills one open stripe slot by slot and queues it once it is complete or a block does not fit.
 * blocksInOpenStripe_ counts the filled slots, so it must return to 0 whenever the open stripe
 * leaves, by closeOpenStripe or takeStripe.
 */
#include "write/stripe_assembler.h"

#include "core/logging.h"

namespace lyr {

StripeAssembler::StripeAssembler(uint32_t stripeSize, uint32_t blocksPerChunk)
    : stripeSize_(stripeSize), blocksPerChunk_(blocksPerChunk) {
  LYR_ASSERT(stripeSize_ >= 1);
}

uint32_t StripeAssembler::blocksToComplete(uint32_t stripeIndex) const {
  const uint64_t first = uint64_t{stripeIndex} * stripeSize_;
  if (first >= blocksPerChunk_) {
    return 0;
  }
  // With 3 blocks per stripe and 1024 per chunk, stripe 341 starts at block 1023 and is complete
  // with 1 block.
  return static_cast<uint32_t>(std::min<uint64_t>(stripeSize_, blocksPerChunk_ - first));
}

void StripeAssembler::addBlock(std::shared_ptr<DataCacheBlock> block) {
  LYR_ASSERT(block != nullptr);
  const uint32_t stripeIndex = block->blockIndex / stripeSize_;
  const uint32_t position = block->blockIndex % stripeSize_;
  const bool fits = openStripe_.has_value() && openStripe_->stripeIndex == stripeIndex &&
                    openStripe_->blocks[position] == nullptr;
  if (!fits) {
    if (openStripe_.has_value()) {
      closeOpenStripe();
    }
    openStripe_.emplace();
    openStripe_->stripeIndex = stripeIndex;
    openStripe_->blocks.resize(stripeSize_);
  }
  openStripe_->blocks[position] = std::move(block);
  if (++blocksInOpenStripe_ == blocksToComplete(stripeIndex)) {
    closeOpenStripe();
  }
}

void StripeAssembler::closeOpenStripe() {
  closedStripes_.push_back(std::move(*openStripe_));
  openStripe_.reset();
  blocksInOpenStripe_ = 0;
}

StripeWriter::Stripe StripeAssembler::takeStripe() {
  LYR_ASSERT(hasAnyStripe());
  if (!closedStripes_.empty()) {
    StripeWriter::Stripe stripe = std::move(closedStripes_.front());
    closedStripes_.pop_front();
    return stripe;
  }
  // Taking the open stripe cuts it short: a later block with the same stripe index starts a new
  // stripe.
  StripeWriter::Stripe stripe = std::move(*openStripe_);
  openStripe_.reset();
  blocksInOpenStripe_ = 0;
  return stripe;
}

}  // namespace lyr

#include "write/chunk_writer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>

#include "config/configuration.h"
#include "core/logging.h"
#include "protocol/crc_code.h"
#include "read/chunk_read_plan.h"
#include "read/stripe_reader.h"
#include "write/write_cache.h"

namespace lyr {
namespace {

[[maybe_unused]] const bool kCounterBound = [] {
  StatsCountable<ChunkWriter>::classCounter();
  return true;
}();

// The least common multiple of the locations' stripe widths (1 for none).
uint32_t combinedStripeSizeOf(const std::vector<ChunkPartWithAddress>& locations) {
  uint32_t size = 1;
  for (const ChunkPartWithAddress& location : locations) {
    const uint32_t width = location.chunkPart.blocksInStripe();
    size = size / std::gcd(size, width) * width;
  }
  return size;
}

// Zeroes the bytes of every block outside its written range.
void zeroOutsideWrittenRanges(StripeWriter::Stripe& stripe) {
  for (const auto& block : stripe.blocks) {
    if (block == nullptr) {
      continue;
    }
    uint8_t* bytes = block->buffer.data();
    std::memset(bytes, 0, block->offsetInBlock);
    const uint32_t end = block->offsetInBlock + block->sizeInBlock;
    std::memset(bytes + end, 0, kLyrBlockSize - end);
  }
}

// The locations a read-back reads from: the data parts (or plain copies) alone whenever they
// hold the whole chunk, all of them otherwise. A write that failed may have left a stripe's
// parity stale over the range it wrote (the data parts hold the new bytes and the parity the old
// ones, or the reverse) until the write is resent. A data part decoded from that parity would be
// wrong, and the parity computed from it and stored would no longer match the data, so a slow
// data part is waited for (a read-back that fails leaves the stripe for the next attempt) rather
// than decoded. Parity serves only a data part that has no location at all.
std::vector<ChunkPartWithAddress> readBackLocations(
    const std::vector<ChunkPartWithAddress>& locations) {
  std::vector<ChunkPartWithAddress> data;
  std::copy_if(locations.begin(), locations.end(), std::back_inserter(data),
               [](const ChunkPartWithAddress& location) {
                 return !location.chunkPart.isErasureParity();
               });
  return ChunkReadPlan(data).isReadable() ? data : locations;
}

}  // namespace

ChunkWriter::ChunkWriter(MasterClient& masterClient, uint32_t inode, uint32_t chunkIndex,
                         uint32_t lockId, bool keepMtime, Clock& clock)
    : masterClient_(masterClient),
      inode_(inode),
      chunkIndex_(chunkIndex),
      lockId_(lockId),
      ownLock_(lockId == 0),
      blocksPerChunk_(static_cast<uint32_t>(masterClient.getChunkSize() / kLyrBlockSize)),
      chunkSize_(masterClient.getChunkSize()),
      lockStopwatch_(clock),
      lastBlockStopwatch_(clock) {
  storeLock(masterClient_.writeChunk(inode_, chunkIndex_, lockId_, keepMtime));
  combinedStripeSize_ = combinedStripeSizeOf(locations_);
  stripeAssembler_ = std::make_unique<StripeAssembler>(combinedStripeSize_, blocksPerChunk_);
}

ChunkWriter::~ChunkWriter() = default;

void ChunkWriter::storeLock(const ChunkWriteInfo& info) {
  fileLength_ = info.fileLength;
  lockId_ = info.lockId;
  chunkId_ = info.chunkId;
  chunkVersion_ = info.chunkVersion;
  locations_ = info.locations;
  chunkLocked_ = true;
  lockStopwatch_.reset();
}

void ChunkWriter::lockChunk(bool keepMtime) {
  if (chunkLocked_) {
    return;
  }
  try {
    storeLock(masterClient_.writeChunk(inode_, chunkIndex_, lockId_, keepMtime));
  } catch (const LyrError& e) {
    const bool lockForgotten =
        e.status() == LyrStatus::kNoSuchLock || e.status() == LyrStatus::kWrongLockId;
    if (!ownLock_ || lockId_ == 0 || !lockForgotten) {
      throw;
    }
    LYR_LOG_WARNING << "Write lock " << lockId_ << " of chunk " << chunkId_ << " of inode "
                    << inode_ << " is no longer known to the master (" << statusMessage(e.status())
                    << "); locking the chunk again";
    // From here on the writer asks for a new lock, also when this one is refused for now.
    lockId_ = 0;
    restartStripes();
    storeLock(masterClient_.writeChunk(inode_, chunkIndex_, lockId_, keepMtime));
  }
  adoptLayout();
}

void ChunkWriter::restartStripes() {
  const size_t blocks = recutStripes(combinedStripeSize_);
  LYR_LOG_INFO << "Chunk " << chunkId_ << " of inode " << inode_ << ": " << blocks
               << " blocks not yet acknowledged are written again under a new lock";
}

void ChunkWriter::adoptLayout() {
  const bool fits = std::all_of(locations_.begin(), locations_.end(), [&](const auto& location) {
    return combinedStripeSize_ % location.chunkPart.blocksInStripe() == 0;
  });
  if (fits) {
    return;
  }
  const uint32_t newSize = combinedStripeSizeOf(locations_);
  const size_t blocks = recutStripes(newSize);
  LYR_LOG_INFO << "Chunk " << chunkId_ << " of inode " << inode_ << " changed its stripe width "
               << "from " << combinedStripeSize_ << " to " << newSize << " blocks; " << blocks
               << " blocks are written again in the new stripes";
  combinedStripeSize_ = newSize;
}

size_t ChunkWriter::recutStripes(uint32_t stripeSize) {
  // Every block not yet accounted goes back through a new assembler, oldest first, so blocks
  // written twice keep their order. Blocks that were only read back are dropped: they are not
  // data and the new stripes read back what they need.
  auto assembler = std::make_unique<StripeAssembler>(stripeSize, blocksPerChunk_);
  size_t blocks = 0;
  auto recut = [&](StripeWriter::Stripe& stripe) {
    for (auto& block : stripe.blocks) {
      if (block != nullptr && block->sizeInBlock > 0) {
        assembler->addBlock(std::move(block));
        ++blocks;
      }
    }
  };
  for (StripeWriter::Stripe& stripe : stripesBeingWritten_) {
    recut(stripe);
  }
  stripesBeingWritten_.clear();
  if (currentStripe_.has_value()) {
    recut(*currentStripe_);
    currentStripe_.reset();
  }
  while (stripeAssembler_->hasAnyStripe()) {
    StripeWriter::Stripe stripe = stripeAssembler_->takeStripe();
    recut(stripe);
  }
  stripeAssembler_ = std::move(assembler);
  return blocks;
}

uint64_t ChunkWriter::unlockChunk(bool keepMtime) {
  masterClient_.writeChunkEnd(chunkId_, inode_, lockId_, writtenDataEnd_, keepMtime);
  return std::max(fileLength_, writtenDataEnd_);
}

void ChunkWriter::addBlock(DataCacheBlock&& block) {
  LYR_ASSERT(block.sizeInBlock > 0);
  {
    MutexLock lock(mutex_);
    ++blocksBeingProcessed_[block.blockIndex];
    ++blocksBeingProcessedCount_;
  }
  stripeAssembler_->addBlock(std::make_shared<DataCacheBlock>(std::move(block)));
  lastBlockStopwatch_.reset();
}

void ChunkWriter::addData(uint64_t offset, uint64_t size, const uint8_t* data) {
  while (size > 0) {
    const uint32_t offsetInBlock = static_cast<uint32_t>(offset % kLyrBlockSize);
    const uint32_t piece =
        static_cast<uint32_t>(std::min<uint64_t>(size, kLyrBlockSize - offsetInBlock));
    DataCacheBlock block(chunkIndex_, static_cast<uint32_t>(offset / kLyrBlockSize),
                         WriteCache::getBlockBufferPool());
    block.write(offsetInBlock, piece, data);
    addBlock(std::move(block));
    offset += piece;
    data += piece;
    size -= piece;
  }
}

bool ChunkWriter::assemblerOffersStripe() const {
  return addingDataFinished_ ? stripeAssembler_->hasAnyStripe()
                             : stripeAssembler_->hasClosedStripe();
}

bool ChunkWriter::wantsMoreData() const {
  if (currentStripe_.has_value()) {
    return false;
  }
  return stripesBeingWritten_.size() < gConfiguration->writeWindow && !addingDataFinished_ &&
         !stripeAssembler_->hasClosedStripe();
}

bool ChunkWriter::hasStripesToWrite() const {
  return !stripesBeingWritten_.empty() || currentStripe_.has_value() || assemblerOffersStripe();
}

bool ChunkWriter::isReadyToUnlock() const {
  if (!stripesBeingWritten_.empty() || currentStripe_.has_value() ||
      stripeAssembler_->hasAnyStripe()) {
    return false;
  }
  return addingDataFinished_ || lockAge() > gConfiguration->maxChunkLockTime.count() / 2;
}

int ChunkWriter::blocksBeingProcessedCount() const {
  MutexLock lock(mutex_);
  return blocksBeingProcessedCount_;
}

bool ChunkWriter::hasBlocksInRange(uint32_t first, uint32_t last) const {
  MutexLock lock(mutex_);
  auto it = blocksBeingProcessed_.lower_bound(first);
  return it != blocksBeingProcessed_.end() && it->first <= last;
}

uint64_t ChunkWriter::existingPrefix(uint32_t stripeIndex) const {
  const uint64_t end = std::max(fileLength_, startedDataEnd_);
  const uint64_t chunks = (end + chunkSize_ - 1) / chunkSize_;
  uint64_t inChunk = 0;
  if (chunks > uint64_t{chunkIndex_} + 1) {
    inChunk = chunkSize_;
  } else if (chunks == uint64_t{chunkIndex_} + 1) {
    inChunk = end - chunkSize_ * chunkIndex_;
  }
  const uint64_t stripeBytes = uint64_t{combinedStripeSize_} * kLyrBlockSize;
  const uint64_t stripes = (inChunk + stripeBytes - 1) / stripeBytes;
  if (stripes > uint64_t{stripeIndex} + 1) {
    return stripeBytes;
  }
  if (stripes == uint64_t{stripeIndex} + 1) {
    return inChunk - stripeBytes * stripeIndex;
  }
  return 0;
}

ChunkWriter::StripeList::iterator ChunkWriter::takeNextStripe(const Deadline& deadline) {
  if (!currentStripe_.has_value()) {
    if (!assemblerOffersStripe()) {
      return stripesBeingWritten_.end();
    }
    currentStripe_ = stripeAssembler_->takeStripe();
    LYR_ASSERT(currentStripe_->blocks.size() == combinedStripeSize_);
    if (combinedStripeSize_ == 1 ||
        currentStripe_->containsPrefix(existingPrefix(currentStripe_->stripeIndex))) {
      zeroOutsideWrittenRanges(*currentStripe_);
      return startCurrentStripe();
    }
  }
  // The stripe needs the chunk's existing bytes; they are read only once an earlier write of
  // the same stripe has completed. A failed read-back leaves the stripe for the next call.
  const uint32_t stripeIndex = currentStripe_->stripeIndex;
  if (std::any_of(stripesBeingWritten_.begin(), stripesBeingWritten_.end(),
                  [&](const auto& stripe) { return stripe.stripeIndex == stripeIndex; })) {
    return stripesBeingWritten_.end();
  }
  const int64_t limitNs = std::min(deadline.remainingNs(), kReadBackLimitNs);
  readBack(*currentStripe_, Deadline(std::chrono::nanoseconds(limitNs), deadline.clock()));
  return startCurrentStripe();
}

ChunkWriter::StripeList::iterator ChunkWriter::startCurrentStripe() {
  startedDataEnd_ =
      std::max(startedDataEnd_, chunkSize_ * chunkIndex_ + currentStripe_->endOffset());
  stripesBeingWritten_.push_back(std::move(*currentStripe_));
  currentStripe_.reset();
  return std::prev(stripesBeingWritten_.end());
}

void ChunkWriter::readBack(StripeWriter::Stripe& stripe, const Deadline& deadline) {
  const uint32_t size = combinedStripeSize_;
  uint32_t next = stripe.stripeIndex * size;
  std::vector<std::shared_ptr<DataCacheBlock>> read;
  read.reserve(size);
  StripeReader reader(chunkId_, chunkVersion_, readBackLocations(locations_), blocksPerChunk_);
  while (read.size() < size && next < blocksPerChunk_) {
    reader.requestStripes(next / reader.blocksInStripe(), 1);
    Stripe readStripe = reader.read(deadline);
    while (readStripe.size() > 0 && readStripe.firstBlockIndex() < next) {
      readStripe.takeFirstBlock();
    }
    LYR_ASSERT(readStripe.size() > 0 && readStripe.firstBlockIndex() == next);
    while (readStripe.size() > 0 && read.size() < size && next < blocksPerChunk_) {
      DataCacheBlock block = readStripe.takeFirstBlock();
      LYR_ASSERT(block.blockIndex == next);
      block.moveToPool(WriteCache::getBlockBufferPool());
      block.chunkIndex = chunkIndex_;
      read.push_back(std::make_shared<DataCacheBlock>(std::move(block)));
      ++next;
    }
  }
  reader.releaseConnections();
  read.resize(size);

  for (uint32_t i = 0; i < size; ++i) {
    std::shared_ptr<DataCacheBlock>& readBlock = read[i];
    std::shared_ptr<DataCacheBlock>& entry = stripe.blocks[i];
    if (readBlock == nullptr) {
      continue;
    }
    if (entry == nullptr) {
      // Serves the parity computation only; not sent to its own part.
      readBlock->offsetInBlock = 0;
      readBlock->sizeInBlock = 0;
      entry = std::move(readBlock);
    } else if (entry->sizeInBlock < kLyrBlockSize) {
      const uint32_t end = entry->offsetInBlock + entry->sizeInBlock;
      std::memcpy(entry->buffer.data(), readBlock->buffer.data(), entry->offsetInBlock);
      std::memcpy(entry->buffer.data() + end, readBlock->buffer.data() + end, kLyrBlockSize - end);
    }
  }
}

void ChunkWriter::markStripeWritten(StripeList::iterator stripe) {
  writtenDataEnd_ = std::max(writtenDataEnd_, chunkSize_ * chunkIndex_ + stripe->endOffset());
  {
    MutexLock lock(mutex_);
    for (const auto& block : stripe->blocks) {
      if (block == nullptr || block->sizeInBlock == 0) {
        continue;
      }
      auto it = blocksBeingProcessed_.find(block->blockIndex);
      LYR_ASSERT(it != blocksBeingProcessed_.end() && it->second > 0);
      if (--it->second == 0) {
        blocksBeingProcessed_.erase(it);
      }
      --blocksBeingProcessedCount_;
    }
  }
  stripesBeingWritten_.erase(stripe);
}

}  // namespace lyr

/*
 * Keeps the books for one inode in the write cache. Pieces enter a sorted block list through
 * bufferPiece, takeFrontBlock moves blocks out in that order for the chunk writer, and
 * writebackDone or writebackAborted gives the inode up again. Transitions end in notifyChange, so
 * a changed condition reaches the threads sleeping on it. The flush-mode count is shared with
 * other inodes and is adjusted only through a token that a state holds at most once.
 */
#include "write/inode_write_state.h"

#include <algorithm>

#include "config/configuration.h"
#include "core/logging.h"

namespace lyr {
namespace {

uint64_t softLimit() {
  return gConfiguration->writeBuffersInodeSizeSoftLimit.count();
}

std::chrono::microseconds holdTime() {
  return gConfiguration->maxChunkLockTime / 6;
}

constexpr auto kRetryPause = std::chrono::seconds(1);

}  // namespace

InodeWriteState::InodeWriteState(uint32_t inode, std::string path, WriteCacheMutex& mutex,
                                 std::condition_variable& waitersCv,
                                 std::condition_variable& workersCv, uint32_t& flushModeCount,
                                 Clock& clock)
    : inode_(inode),
      path_(std::move(path)),
      mutex_(mutex),
      waitersCv_(waitersCv),
      workersCv_(workersCv),
      flushModeCount_(flushModeCount),
      clock_(clock),
      holdTimer_(holdTime(), clock),
      allowance_(softLimit()) {}

InodeWriteState::~InodeWriteState() {
  // Without this, erasing an inode in flush mode would leave the shared count one too high.
  // Destruction therefore needs the cache lock too.
  if (hasFlushModeToken_) {
    --flushModeCount_;
  }
}

// ---- what it is ----

uint64_t InodeWriteState::blocksInUse() const {
  const uint64_t processed = chunkWriter_ != nullptr
                                 ? static_cast<uint64_t>(chunkWriter_->blocksBeingProcessedCount())
                                 : 0;
  return blocksBuffered_.size() + processed;
}

bool InodeWriteState::hasRoomFor(uint64_t wholeWriteSize) const {
  // Usage is compared before the write is added, so the total may end above the limit. With an
  // allowance of 10 blocks, a write of 20 blocks may go on until 20 are in use; without the max it
  // could be held up halfway.
  return blocksInUse() * kLyrBlockSize < std::max(allowance_, wholeWriteSize);
}

bool InodeWriteState::holdsFrontBlock() const {
  const DataCacheBlock& front = frontBlock();
  // A later write to another block moves currentBlock_ away and so releases this one. A waiting
  // writer releases it only when more than one block is buffered.
  return !inFlushMode() && referenceCounter_ != 0 &&
         (waitingWriters_ <= 0 || blocksBuffered_.size() <= 1) && !holdTimer_.expired() &&
         front.sizeInBlock != kLyrBlockSize && &front == currentBlock_;
}

const DataCacheBlock& InodeWriteState::frontBlock() const {
  LYR_ASSERT(!blocksBuffered_.empty());
  return blocksBuffered_.front();
}

// ---- transitions ----

void InodeWriteState::notifyChange() {
  waitersCv_.notify_all();
  // One signal covers all changes until takeAttention clears the flag. During a writeback the flag
  // is set without a signal, since awaitsWorker is false then.
  if (!needsAttention_) {
    needsAttention_ = true;
    if (!writebackInProgress_) {
      workersCv_.notify_one();
    }
  }
}

void InodeWriteState::updateFlushModeToken() {
  // Flush mode has two sources, a request and waiting flushes. Comparing it with the token counts
  // the inode once: after requestFlush and beginWaitingFlush the count is up by 1, and it falls
  // only when both have ended.
  if (inFlushMode() && !hasFlushModeToken_) {
    hasFlushModeToken_ = true;
    ++flushModeCount_;
  } else if (!inFlushMode() && hasFlushModeToken_) {
    hasFlushModeToken_ = false;
    --flushModeCount_;
  }
}

void InodeWriteState::addReference(int delta) {
  referenceCounter_ += delta;
  LYR_ASSERT(referenceCounter_ >= 0);
  notifyChange();
}

WriteCache::WriteHandle& InodeWriteState::openHandle() {
  WriteCache::WriteHandle& handle = handles_.emplace_back(*this);
  addReference(1);
  return handle;
}

void InodeWriteState::closeHandle(const WriteCache::WriteHandle* handle) {
  handles_.remove_if([handle](const WriteCache::WriteHandle& h) { return &h == handle; });
  addReference(-1);
}

void InodeWriteState::dropReferences() {
  // Pins and open handles stop counting here, so a later closeHandle or unpin would take the
  // counter to -1 and hit the assertion in addReference.
  referenceCounter_ = 0;
  notifyChange();
}

void InodeWriteState::startWaitingForRoom() {
  ++waitingWriters_;
  notifyChange();
}

void InodeWriteState::stopWaitingForRoom() {
  --waitingWriters_;
  notifyChange();
}

void InodeWriteState::bufferPiece(uint32_t chunkIndex, uint32_t blockIndex,
                                  uint32_t offsetInBlock, uint32_t size, const uint8_t* data,
                                  DataCacheBlock* prepared, uint64_t end) {
  // Each piece pays back a raised allowance by its own size: with a soft limit of 100 and an
  // allowance of 150, pieces of 30 leave 120, then 100. The comparison keeps the unsigned
  // subtraction from wrapping.
  if (!stalled_ && allowance_ > softLimit()) {
    allowance_ -= std::min<uint64_t>(size, allowance_ - softLimit());
  }
  skipMtimeUpdate_ = false;

  // Sequential writes find their block at the back.
  const auto key = std::make_pair(chunkIndex, blockIndex);
  auto target = blocksBuffered_.end();
  auto insertAt = blocksBuffered_.begin();
  for (auto it = blocksBuffered_.end(); it != blocksBuffered_.begin();) {
    --it;
    const auto itKey = std::make_pair(it->chunkIndex, it->blockIndex);
    if (itKey == key && it->canExpand(offsetInBlock, size)) {
      target = it;
      break;
    }
    // With blocks 1 and 3 buffered, block 2 lands between them. A block with the same key that
    // cannot take the piece also ends the search, and the new block goes behind it, so newer data
    // is taken out after older data.
    if (itKey <= key) {
      insertAt = std::next(it);
      break;
    }
  }
  if (target == blocksBuffered_.end()) {
    target = blocksBuffered_.emplace(insertAt, chunkIndex, blockIndex);
  }
  if (target == blocksBuffered_.begin()) {
    restartHoldTimer();
  }
  currentBlock_ = &*target;
  // An entry without a buffer takes prepared whole. In other cases the piece is written from data
  // and prepared is left alone, so data must be valid even when prepared is given.
  if (!target->buffer.isAllocated() && prepared != nullptr) {
    *target = std::move(*prepared);
  } else {
    if (!target->buffer.isAllocated()) {
      target->allocate(WriteCache::getBlockBufferPool());
    }
    target->write(offsetInBlock, size, data);
  }
  maxBufferedEnd_ = std::max(maxBufferedEnd_, end);
  // A piece that only adds to the lone block held back for more gives a worker nothing to do
  // before that block fills or its hold time ends, and an idle worker's timed wait comes round
  // within half the hold time: only the waiters are told.
  if (chunkWriter_ == nullptr && blocksBuffered_.size() == 1 && holdsFrontBlock()) {
    waitersCv_.notify_all();
    return;
  }
  notifyChange();
}

void InodeWriteState::requestFlush() {
  if (holdsData() && !flushRequested_) {
    flushRequested_ = true;
    updateFlushModeToken();
    notifyChange();
  }
}

void InodeWriteState::beginWaitingFlush() {
  ++flushWaiters_;
  updateFlushModeToken();
  notifyChange();
}

void InodeWriteState::endWaitingFlush() {
  LYR_ASSERT(flushWaiters_ > 0);
  --flushWaiters_;
  updateFlushModeToken();
  notifyChange();
}

LyrStatus InodeWriteState::takeLoss() {
  const LyrStatus lost = dataLostStatus_;
  if (lost != LyrStatus::kOk) {
    dataLostStatus_ = LyrStatus::kOk;
    retryWindow_.reset();
    notifyChange();
  }
  return lost;
}

void InodeWriteState::keepMtime() {
  if (!skipMtimeUpdate_) {
    skipMtimeUpdate_ = true;
    notifyChange();
  }
}

void InodeWriteState::startWriteback() {
  LYR_ASSERT(!writebackInProgress_);
  writebackInProgress_ = true;
  notifyChange();
}

bool InodeWriteState::beginMetadataOperation() {
  LYR_ASSERT(!isMetadataOperationInProgress_);
  isMetadataOperationInProgress_ = true;
  notifyChange();
  return skipMtimeUpdate_;
}

void InodeWriteState::endMetadataOperation() {
  LYR_ASSERT(isMetadataOperationInProgress_);
  isMetadataOperationInProgress_ = false;
  notifyChange();
}

DataCacheBlock InodeWriteState::takeFrontBlock() {
  LYR_ASSERT(!blocksBuffered_.empty());
  DataCacheBlock block = std::move(blocksBuffered_.front());
  // The move empties the block but leaves its list node in place, so the address can still be
  // compared. The pointer must be cleared because pop_front frees the node.
  if (currentBlock_ == &blocksBuffered_.front()) {
    currentBlock_ = nullptr;
  }
  blocksBuffered_.pop_front();
  restartHoldTimer();
  notifyChange();
  return block;
}

void InodeWriteState::attachChunkWriter(std::shared_ptr<ChunkWriter> writer) {
  LYR_ASSERT(chunkWriter_ == nullptr);
  chunkWriter_ = std::move(writer);
  notifyChange();
}

void InodeWriteState::chunkUnlocked(uint64_t chunkEnd) {
  knownFileLength_ = std::max(knownFileLength_, chunkEnd);
  dropChunkWriter();
}

void InodeWriteState::dropChunkWriter() {
  chunkWriter_.reset();
  if (blocksBuffered_.empty()) {
    maxBufferedEnd_ = 0;
  }
  notifyChange();
}

void InodeWriteState::setStalled(bool stalled) {
  // On leaving the stall the allowance starts at current usage. With a soft limit of 10 blocks and
  // 40 in use it becomes 40, so small writes resume once one block is done, and bufferPiece then
  // lowers it step by step.
  allowance_ = stalled ? gConfiguration->writeBuffersMaxSize.count()
                       : std::max(softLimit(), blocksInUse() * kLyrBlockSize);
  stalled_ = stalled;
  notifyChange();
}

void InodeWriteState::markStalled() {
  if (!stalled_) {
    setStalled(true);
  }
}

void InodeWriteState::markFlowing() {
  if (stalled_) {
    setStalled(false);
  }
}

void InodeWriteState::restartHoldTimer() {
  holdTimer_ = Deadline(holdTime(), clock_);
}

void InodeWriteState::writebackDone(LyrStatus status, int64_t retryTimeoutUs) {
  if (status != LyrStatus::kOk) {
    // With a timeout of 30 s, a failure at 0 s opens the window without a pause, one at 5 s pauses
    // until 6 s, and the first failure after 30 s loses the data. The timeout passed with later
    // failures is ignored while the window is open.
    if (!retryWindow_.has_value()) {
      retryWindow_.emplace(std::chrono::microseconds(retryTimeoutUs), clock_);
      retryPause_.reset();
    } else if (!retryWindow_->expired()) {
      retryPause_.emplace(kRetryPause, clock_);
    } else {
      markLost(status);
      return;
    }
  } else {
    retryWindow_.reset();
    retryPause_.reset();
  }
  writebackInProgress_ = false;
  if (!holdsData() && flushRequested_) {
    flushRequested_ = false;
    updateFlushModeToken();
  }
  notifyChange();
}

void InodeWriteState::writebackAborted() {
  // The retry window and flush request stay as they were, so an abort neither uses up nor renews
  // the time for retries.
  writebackInProgress_ = false;
  notifyChange();
}

void InodeWriteState::markLost(LyrStatus status) {
  LYR_ASSERT(status != LyrStatus::kOk);
  dataLostStatus_ = status;
  for (WriteCache::WriteHandle& handle : handles_) {
    handle.unreportedLoss = status;
  }
  writebackInProgress_ = false;
  flushRequested_ = false;
  updateFlushModeToken();
  dropRecentWrites();
  retryWindow_.reset();
  retryPause_.reset();
  notifyChange();
}

void InodeWriteState::discardLostData() {
  // markLost leaves the blocks and the chunk writer in place, so the writer has to be dropped
  // before this call, and holdsData stays true while blocks remain.
  LYR_ASSERT(chunkWriter_ == nullptr);
  blocksBuffered_.clear();
  currentBlock_ = nullptr;
  maxBufferedEnd_ = 0;
  notifyChange();
}

// ---- data ----

void InodeWriteState::recordRecentWrite(uint64_t offset, uint64_t size, const uint8_t* data) {
  if (recentWrites_.has_value()) {
    recentWrites_->write(offset, size, data);
  }
}

void InodeWriteState::dropRecentWrites() {
  if (recentWrites_.has_value()) {
    recentWrites_->drop();
  }
}

bool InodeWriteState::readRecentWrites(uint64_t offset, uint64_t size, uint8_t* destination,
                                       uint64_t cacheSize) {
  // Recording starts with the first read: the cache made here is empty and can serve only writes
  // recorded afterwards. cacheSize matters for this creation alone.
  if (!recentWrites_.has_value()) {
    if (cacheSize == 0) {
      return false;
    }
    recentWrites_.emplace(cacheSize, clock_);
  }
  return recentWrites_->read(offset, size, destination);
}

void InodeWriteState::expireRecentWrites() {
  if (recentWrites_.has_value()) {
    recentWrites_->removeExpired();
  }
}

uint64_t InodeWriteState::setKnownFileLength(uint64_t length) {
  const uint64_t previous = knownFileLength_;
  knownFileLength_ = length;
  return previous;
}

}  // namespace lyr

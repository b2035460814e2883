/*
 * Counts the buffers one owner holds, while the memory itself comes from the shared pool, the
 * reserve or a lender. Every acquire or adopt must be matched by one release on the same pool,
 * which lowers the counts, updates the gauge and wakes waiters.
 */
#include "core/block_buffer_pool.h"

#include "core/block_buffer_reserve.h"
#include "core/logging.h"

namespace lyr {
namespace {

constexpr uint64_t kBytesPerMiB = 1024 * 1024;

}  // namespace

BlockBuffer BlockBufferPool::acquire() {
  {
    MutexLock lock(mutex_);
    // False because buffers from the shared pool are owned, not borrowed.
    countUpLocked(false);
  }
  return sharedBlockBufferPool().get();
}

BlockBuffer BlockBufferPool::acquireForOverwrite() {
  {
    MutexLock lock(mutex_);
    countUpLocked(false);
  }
  // A released buffer first, else one whose pages the reserve has mapped already.
  return sharedBlockBufferPool().get([] { return receivedBlockBufferReserve().take(); });
}

BlockBuffer BlockBufferPool::adopt(BlockBuffer&& blockBuffer) {
  LYR_ASSERT(blockBuffer.isAllocated());
  MutexLock lock(mutex_);
  countUpLocked(blockBuffer.isBorrowed());
  // The move is needed: the parameter is a reference and buffers cannot be copied.
  return std::move(blockBuffer);
}

void BlockBufferPool::release(BlockBuffer&& blockBuffer) {
  LYR_ASSERT(blockBuffer.isAllocated());
  // Noted before the move, as the count is lowered only afterwards.
  const bool borrowed = blockBuffer.isBorrowed();
  if (borrowed) {
    // Its lender wants the piece back now, whole areas at a time; the waiters woken below find
    // the lender's count lowered already.
    BlockBuffer givenBack(std::move(blockBuffer));
  } else {
    sharedBlockBufferPool().put(std::move(blockBuffer));
  }
  // Lowered after the buffer has gone back, so the count never drops while its memory is still
  // held here.
  MutexLock lock(mutex_);
  countDownLocked(borrowed);
}

uint64_t BlockBufferPool::acquiredBlockBufferCount() const {
  MutexLock lock(mutex_);
  return acquiredBlockBufferCount_;
}

void BlockBufferPool::setBlockBufferLimit(uint64_t limit) {
  MutexLock lock(mutex_);
  // Wakes nobody: a waiter notices a raised limit only at its next wake-up.
  blockBufferLimit_ = limit;
}

void BlockBufferPool::setWakeUpCondition(std::condition_variable* condition) {
  MutexLock lock(mutex_);
  // Once this returns, release() no longer touches the previous condition.
  wakeUpCondition_ = condition;
}

void BlockBufferPool::countUpLocked(bool borrowed) {
  ++acquiredBlockBufferCount_;
  borrowedBlockBufferCount_ += borrowed ? 1 : 0;
  if (acquiredMiBGauge_ != nullptr) {
    // Multiplied before dividing, then rounded down: 24 buffers of 64 KiB show as 1 MiB, 15 as 0.
    acquiredMiBGauge_->set(acquiredBlockBufferCount_ * kLyrBlockSize / kBytesPerMiB);
  }
}

void BlockBufferPool::countDownLocked(bool borrowed) {
  --acquiredBlockBufferCount_;
  borrowedBlockBufferCount_ -= borrowed ? 1 : 0;
  if (acquiredMiBGauge_ != nullptr) {
    acquiredMiBGauge_->set(acquiredBlockBufferCount_ * kLyrBlockSize / kBytesPerMiB);
  }
  if (wakeUpCondition_ != nullptr) {
    wakeUpCondition_->notify_all();
  }
}

}  // namespace lyr

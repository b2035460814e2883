// BlockBufferPool: the accounting of one owner of block buffers (the write cache, the read path,
// a benchmark run): how many it holds now and how many of those are borrowed (received blocks:
// src/core/receive_area.h states their rules), an optional MiB gauge of the amount held, a limit
// that the owner itself enforces, and an optional condition variable woken whenever a buffer
// comes back.
// Thread-safe: acquire and release take mutex_ (with spinThenLock) and the shared pool's mutex
// one after the other, never together. Releasing a buffer that holds no storage is a fatal
// assertion.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/block_buffer.h"
#include "core/gauge.h"
#include "core/thread_annotations.h"

namespace lyr {

class DataCacheBlock;

class BlockBufferPool {
 public:
  // `acquiredMiBGauge`, when given, is set to the whole MiB of buffers held after every change.
  explicit BlockBufferPool(Gauge* acquiredMiBGauge = nullptr)
      : acquiredMiBGauge_(acquiredMiBGauge) {}
  BlockBufferPool(const BlockBufferPool&) = delete;
  BlockBufferPool& operator=(const BlockBufferPool&) = delete;

  // A buffer from the shared pool (the last released one, old bytes included) or a new zeroed
  // one, counted in this pool. Never waits and never refuses.
  BlockBuffer acquire();
  // The same, except that a new buffer is not zeroed and comes, when one is ready, from the
  // reserve of buffers whose pages are mapped already (receivedBlockBufferReserve): for callers
  // that write every byte before reading any.
  BlockBuffer acquireForOverwrite();
  // Counts an allocated buffer obtained elsewhere (a borrowed one) in this pool, as acquire()
  // would have, and hands it back.
  BlockBuffer adopt(BlockBuffer&& blockBuffer);
  // Returns an allocated buffer to the shared pool (a borrowed one to its lender) and uncounts
  // it, then wakes the waiters.
  void release(BlockBuffer&& blockBuffer);

  uint64_t acquiredBlockBufferCount() const;

  // The owner's limit and wake-up condition, both guarded by mutex(). The pool never reads the
  // limit; it notifies the condition (when set) each time its count goes down.
  Mutex& mutex() LYR_RETURN_CAPABILITY(mutex_) { return mutex_; }
  uint64_t acquiredBlockBufferCountLocked() const LYR_REQUIRES(mutex_) {
    return acquiredBlockBufferCount_;
  }
  // Of those, the buffers borrowed from a lender, whose memory the lender accounts.
  uint64_t borrowedBlockBufferCountLocked() const LYR_REQUIRES(mutex_) {
    return borrowedBlockBufferCount_;
  }
  uint64_t blockBufferLimitLocked() const LYR_REQUIRES(mutex_) { return blockBufferLimit_; }
  void setBlockBufferLimit(uint64_t limit);
  void setWakeUpCondition(std::condition_variable* condition);

 private:
  friend class DataCacheBlock;  // moveToPool changes two pools' counts under both mutexes

  void countUpLocked(bool borrowed) LYR_REQUIRES(mutex_);
  void countDownLocked(bool borrowed) LYR_REQUIRES(mutex_);

  mutable Mutex mutex_;
  uint64_t acquiredBlockBufferCount_ LYR_GUARDED_BY(mutex_) = 0;
  uint64_t borrowedBlockBufferCount_ LYR_GUARDED_BY(mutex_) = 0;
  uint64_t blockBufferLimit_ LYR_GUARDED_BY(mutex_) = 0;
  // Not owned, may be null.
  std::condition_variable* wakeUpCondition_ LYR_GUARDED_BY(mutex_) = nullptr;
  Gauge* const acquiredMiBGauge_;                       // not owned, may be null
};

}  // namespace lyr

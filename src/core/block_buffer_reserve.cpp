#include "core/block_buffer_reserve.h"

#include <pthread.h>

namespace lyr {

namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kReceivedBlockReserve = 64;
constexpr size_t kReceivedBlockFillers = 2;

// Writes one byte of every page, so that the kernel maps them all now.
BlockBuffer mappedBuffer() {
  BlockBuffer buffer = BlockBuffer::forOverwrite();
  volatile uint8_t* data = buffer.data();
  for (size_t at = 0; at < kLyrBlockSize; at += kPageSize) data[at] = 0;
  return buffer;
}

}  // namespace

BlockBufferReserve::~BlockBufferReserve() {
  std::vector<std::thread> fillers;
  {
    MutexLock lock(mutex_);
    stop_ = true;
    fillers.swap(fillers_);
  }
  wanted_.notifyAll();
  for (std::thread& filler : fillers) filler.join();
}

BlockBuffer BlockBufferReserve::take() {
  BlockBuffer buffer = BlockBuffer::unallocated();
  bool wake = false;
  {
    MutexLock lock(mutex_);
    if (fillers_.empty()) {
      for (size_t i = 0; i < fillerCount_; ++i) fillers_.emplace_back([this] { fill(); });
    }
    if (!ready_.empty()) {
      buffer = std::move(ready_.back());
      ready_.pop_back();
    }
    // The fillers are woken once the stock is down to half, and then make up the whole target:
    // one wake-up per target / 2 takes, and none while they are still at work.
    if (!filling_ && ready_.size() <= target_ / 2 && target_ > 0) {
      filling_ = true;
      wake = true;
    }
  }
  if (wake) wanted_.notifyAll();
  return buffer.isAllocated() ? std::move(buffer) : BlockBuffer::forOverwrite();
}

size_t BlockBufferReserve::readyCount() const {
  MutexLock lock(mutex_);
  return ready_.size();
}

void BlockBufferReserve::fill() {
  pthread_setname_np(pthread_self(), "block reserve");
  MutexLock lock(mutex_);
  while (true) {
    wanted_.wait(lock, [this]() LYR_REQUIRES(mutex_) {
      return stop_ || (filling_ && ready_.size() + making_ < target_);
    });
    if (stop_) return;
    ++making_;
    BlockBuffer buffer = BlockBuffer::unallocated();
    {
      ScopedUnlock unlocked(mutex_);
      buffer = mappedBuffer();
    }
    --making_;
    ready_.push_back(std::move(buffer));
    if (ready_.size() >= target_) filling_ = false;
  }
}

BlockBufferReserve& receivedBlockBufferReserve() {
  static BlockBufferReserve* const reserve =
      new BlockBufferReserve(kReceivedBlockReserve, kReceivedBlockFillers);
  return *reserve;
}

}  // namespace lyr

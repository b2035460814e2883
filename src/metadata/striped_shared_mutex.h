// StripedSharedMutex: a reader-writer lock for data read far more often than changed, on many
// threads at once. It holds one shared mutex per stripe, each on its own cache line; a reader
// takes only the stripe of its thread, so readers on different stripes touch no common memory,
// and a writer takes every stripe in index order; readers that arrive while a writer waits let it
// go first. Meets the SharedMutex requirements (std::shared_lock, std::unique_lock); the lock
// analysis tracks it as a lock, held through StripedReadLock (shared) or StripedWriteLock.
// Thread-safe; not recursive. A thread keeps its stripe for its life, so lock_shared() and
// unlock_shared() of one hold name the same stripe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "core/thread_annotations.h"

namespace lyr {

class LYR_CAPABILITY("mutex") StripedSharedMutex {
 public:
  static constexpr size_t kStripes = 16;

  StripedSharedMutex() = default;
  StripedSharedMutex(const StripedSharedMutex&) = delete;
  StripedSharedMutex& operator=(const StripedSharedMutex&) = delete;

  void lock() LYR_ACQUIRE() {
    writerGate_.lock();
    writerWaiting_ = true;
    for (Stripe& stripe : stripes_) stripe.mutex.lock();
  }
  bool try_lock() LYR_TRY_ACQUIRE(true) {
    if (!writerGate_.try_lock()) return false;
    for (size_t i = 0; i < kStripes; ++i) {
      if (stripes_[i].mutex.try_lock()) continue;
      while (i-- > 0) stripes_[i].mutex.unlock();
      writerGate_.unlock();
      return false;
    }
    writerWaiting_ = true;
    return true;
  }
  void unlock() LYR_RELEASE() {
    for (size_t i = kStripes; i-- > 0;) stripes_[i].mutex.unlock();
    writerWaiting_ = false;
    writerGate_.unlock();
  }
  // A reader backs off while a writer waits, so that a stream of readers cannot starve it.
  void lock_shared() LYR_THREAD_ANNOTATION(acquire_shared_capability()) {
    std::shared_mutex& stripe = stripes_[threadStripe()].mutex;
    for (;;) {
      stripe.lock_shared();
      if (!writerWaiting_) return;
      stripe.unlock_shared();
      std::lock_guard wait(writerGate_);  // until the writer is done
    }
  }
  void unlock_shared() LYR_THREAD_ANNOTATION(release_shared_capability()) {
    stripes_[threadStripe()].mutex.unlock_shared();
  }

 private:
  // The parts of this lock are plain standard mutexes: the analysis tracks the lock as a whole.
  struct alignas(64) Stripe {
    std::shared_mutex mutex;
  };

  // Threads are given stripes in turn as they first read.
  static size_t threadStripe() {
    static std::atomic<size_t> next{0};
    thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
  }

  std::array<Stripe, kStripes> stripes_;
  // Held by a writer from before it takes the first stripe until it has released the last;
  // writerWaiting_ is set while it is held by a writer. A plain part of this lock, as above.
  std::mutex writerGate_;
  alignas(64) std::atomic<bool> writerWaiting_{false};
};

// Holds a StripedSharedMutex shared, from construction to destruction.
class LYR_SCOPED_CAPABILITY StripedReadLock {
 public:
  explicit StripedReadLock(StripedSharedMutex& mutex)
      LYR_THREAD_ANNOTATION(acquire_shared_capability(mutex))
      : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~StripedReadLock() LYR_RELEASE() { mutex_.unlock_shared(); }
  StripedReadLock(const StripedReadLock&) = delete;
  StripedReadLock& operator=(const StripedReadLock&) = delete;

 private:
  StripedSharedMutex& mutex_;
};

// Holds a StripedSharedMutex alone, from construction to destruction.
class LYR_SCOPED_CAPABILITY StripedWriteLock {
 public:
  explicit StripedWriteLock(StripedSharedMutex& mutex) LYR_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~StripedWriteLock() LYR_RELEASE() { mutex_.unlock(); }
  StripedWriteLock(const StripedWriteLock&) = delete;
  StripedWriteLock& operator=(const StripedWriteLock&) = delete;

 private:
  StripedSharedMutex& mutex_;
};

}  // namespace lyr

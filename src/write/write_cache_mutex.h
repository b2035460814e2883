// WriteCacheMutex: the write cache's lock, a std::mutex that clang's lock analysis tracks like
// core's Mutex, with its scoped holder WriteCacheLock and its scoped release WriteCacheUnlock.
// It differs from core's Mutex in one point: its holder lends the std::unique_lock that a
// std::condition_variable waits with, since the cache's waiters wait on the condition variable
// that the block-buffer pool notifies whenever a buffer comes back (a std::condition_variable),
// and on the cache's clock (Clock::waitUntil). Taking it polls briefly before sleeping
// (spinThenLock). Thread-safe like the std::mutex it wraps.
#pragma once

#include <mutex>

#include "core/spin_then_lock.h"
#include "core/thread_annotations.h"

namespace lyr {

class LYR_CAPABILITY("mutex") WriteCacheMutex {
 public:
  WriteCacheMutex() = default;
  WriteCacheMutex(const WriteCacheMutex&) = delete;
  WriteCacheMutex& operator=(const WriteCacheMutex&) = delete;

  void lock() LYR_ACQUIRE() { spinThenLock(mutex_); }
  void unlock() LYR_RELEASE() { mutex_.unlock(); }

 private:
  friend class WriteCacheLock;
  std::mutex mutex_;  // plain: the analysis tracks this wrapper instead
};

// Holds the cache lock from construction to destruction, like std::lock_guard.
class LYR_SCOPED_CAPABILITY WriteCacheLock {
 public:
  explicit WriteCacheLock(WriteCacheMutex& mutex) LYR_ACQUIRE(mutex)
      : lock_((spinThenLock(mutex.mutex_), mutex.mutex_), std::adopt_lock) {}
  ~WriteCacheLock() LYR_RELEASE() = default;
  WriteCacheLock(const WriteCacheLock&) = delete;
  WriteCacheLock& operator=(const WriteCacheLock&) = delete;

  // For a condition wait only, which releases the lock while blocked and holds it again when
  // it returns.
  std::unique_lock<std::mutex>& forWait() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Releases the held cache lock for its own lifetime and takes it back when destroyed, also when
// the scope ends by an exception: the form for calling out (the master, the chunk servers) from
// a locked region. Whatever was read under the lock may have changed when it is held again.
class LYR_SCOPED_CAPABILITY WriteCacheUnlock {
 public:
  explicit WriteCacheUnlock(WriteCacheMutex& mutex) LYR_RELEASE(mutex) : mutex_(mutex) {
    mutex_.unlock();
  }
  ~WriteCacheUnlock() LYR_RELEASE() { mutex_.lock(); }
  WriteCacheUnlock(const WriteCacheUnlock&) = delete;
  WriteCacheUnlock& operator=(const WriteCacheUnlock&) = delete;

 private:
  WriteCacheMutex& mutex_;
};

}  // namespace lyr

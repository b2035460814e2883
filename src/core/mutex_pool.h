// MutexPool: one fair (ticket) mutex per 64-bit key, granted strictly in the order of the lock
// calls, with a lock record only while a key is held or awaited; idle records are recycled
// (up to 100). Thread-safe: mutex_ guards the map and all ticket counters and is held only for
// bookkeeping; waiters wait on their key's own condition variable. Keys are not re-entrant and
// have no owner (any thread may unlock). KeyMutex adapts one key to the standard Lockable shape,
// so std::unique_lock serves one key and std::lock two keys without deadlock. KeyLock and
// KeyPairLock hold one key or two in a scope the lock analysis sees: to it, holding keys of any
// pool is holding the one capability MutexPool::keys, which lock orders name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/pool.h"
#include "core/stats_countable.h"
#include "core/thread_annotations.h"

namespace lyr {

class MutexPool {
 public:
  // The lock record of one key while it is held or awaited.
  struct MutexDescriptor : StatsCountable<MutexDescriptor> {
    static constexpr const char* kTypeName = "MutexDescriptor";

    CondVar condition;                  // the key's waiters wait here, with MutexPool::mutex_
    uint32_t waitingCount = 0;          // threads holding a ticket that do not hold the key yet
    uint32_t nextTicket = 0;    // handed to the next lock/tryLock; compared only for equality
    uint32_t servedTicket = 0;  // the ticket whose owner holds, or may now take, the key
  };

  class KeyMutex {
   public:
    KeyMutex(MutexPool& pool, uint64_t key) : pool_(&pool), key_(key) {}
    void lock() { pool_->lock(key_); }
    void unlock() { pool_->unlock(key_); }
    bool try_lock() { return pool_->tryLock(key_); }

   private:
    MutexPool* pool_;
    uint64_t key_;
  };

  // What the lock analysis sees of the keys. It cannot tell one key from another, nor one
  // pool's keys from another's: it checks where keys come in a lock order, and that a scope
  // takes two keys only together (KeyPairLock).
  struct LYR_CAPABILITY("key") Keys {};
  static Keys keys;

  static constexpr uint32_t kIdleDescriptors = 100;

  MutexPool();
  MutexPool(const MutexPool&) = delete;
  MutexPool& operator=(const MutexPool&) = delete;
  ~MutexPool();

  // Blocks until the caller holds `key`.
  void lock(uint64_t key);
  // Hands `key` to the next waiter in ticket order, or frees it.
  void unlock(uint64_t key);
  // Takes `key` when nobody holds or awaits it and the table is not busy; never waits.
  bool tryLock(uint64_t key);

  KeyMutex keyMutex(uint64_t key) { return KeyMutex(*this, key); }

  // The table's own mutex, when it is free and no key is held or awaited: while the returned
  // lock is held no key can be taken. An empty lock otherwise. Never waits; for code that must
  // not block (a report built on another component's thread) and needs every key free.
  std::unique_lock<Mutex> lockIfIdle();

  // Keys that are held or awaited, and the threads waiting for one key (diagnostics, tests).
  size_t activeKeyCount() const;
  uint32_t waitingCount(uint64_t key) const;
  size_t idleDescriptorCount() const { return descriptorPool_.idleCount(); }

 private:
  MutexDescriptor& findDescriptor(uint64_t key) LYR_REQUIRES(mutex_);
  bool tryLockLocked(uint64_t key) LYR_REQUIRES(mutex_);

  mutable Mutex mutex_;  // guards descriptors_ and every descriptor's counters
  std::map<uint64_t, std::unique_ptr<MutexDescriptor>> descriptors_ LYR_GUARDED_BY(mutex_);
  Pool<std::unique_ptr<MutexDescriptor>> descriptorPool_;
};

// Holds one key of a pool from construction to destruction.
class LYR_SCOPED_CAPABILITY KeyLock {
 public:
  KeyLock(MutexPool& pool, uint64_t key) LYR_ACQUIRE(MutexPool::keys) : pool_(pool), key_(key) {
    pool_.lock(key_);
  }
  ~KeyLock() LYR_RELEASE() { pool_.unlock(key_); }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  MutexPool& pool_;
  const uint64_t key_;
};

// Holds two different keys of a pool from construction to destruction, taken together
// (std::lock) so that two threads taking the same pair in opposite orders cannot deadlock.
class LYR_SCOPED_CAPABILITY KeyPairLock {
 public:
  KeyPairLock(MutexPool& pool, uint64_t first, uint64_t second) LYR_ACQUIRE(MutexPool::keys)
      : first_(pool.keyMutex(first)), second_(pool.keyMutex(second)) {
    std::lock(first_, second_);
  }
  ~KeyPairLock() LYR_RELEASE() {
    second_.unlock();
    first_.unlock();
  }
  KeyPairLock(const KeyPairLock&) = delete;
  KeyPairLock& operator=(const KeyPairLock&) = delete;

 private:
  MutexPool::KeyMutex first_;
  MutexPool::KeyMutex second_;
};

}  // namespace lyr

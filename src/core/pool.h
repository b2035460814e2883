// Pool<T>: keeps released objects of T for reuse. Up to `capacity` idle items are kept without
// time limit; with an idle time of at least 1 us every released item is kept and a cleanup thread
// ("Pool<" + typeName<T>() + "> cleanup thread", every second) destroys the surplus once it has
// been idle that long. Idle times are measured on the clock given at construction (the steady
// clock by default). Reuse is last-in first-out. Thread-safe: every operation holds mutex_ (taken
// with spinThenLock) for its list work. T must be movable and default-constructible (get()
// default-constructs when the pool is empty); T's destructor must not call back into the same
// pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>

#include "core/deadline.h"
#include "core/periodic_operation_thread.h"
#include "core/stats_countable.h"
#include "core/thread_annotations.h"
#include "core/type_name.h"

namespace lyr {

template <typename T>
class Pool {
 public:
  // One idle item with the deadline after which it may be destroyed (beyond the capacity).
  struct ItemEntry : StatsCountable<ItemEntry> {
    static std::string typeName() { return "Pool<" + lyr::typeName<T>() + ">::ItemEntry"; }

    ItemEntry(T&& item, int64_t idleTimeUs, Clock& clock)
        : item(std::move(item)), idleDeadline(std::chrono::microseconds(idleTimeUs), clock) {}

    T item;
    Deadline idleDeadline;
  };

  Pool(uint32_t capacity, int64_t idleTimeUs, Clock& clock = defaultClock())
      : clock_(clock), capacity_(capacity), idleTimeUs_(idleTimeUs), cleanupThread_(clock) {
    if (idleTimeUs_ >= 1) {
      cleanupThread_.start("Pool<" + typeName<T>() + "> cleanup thread", std::chrono::seconds(1),
                           [this] { removeExpiredItems(); });
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Stops the cleanup thread (member declared last, so destroyed first), then the idle items.
  ~Pool() = default;

  // An idle item (the most recently released one), or a default-constructed T.
  T get() {
    MutexLock lock(mutex_);
    if (items_.empty()) {
      lock.unlock();
      return T();
    }
    T item = std::move(items_.front().item);
    items_.pop_front();
    return item;
  }

  // An idle item (the most recently released one), or what `make` returns: for callers that
  // have a cheaper fresh item than a default-constructed one.
  template <typename Make>
  T get(Make make) {
    MutexLock lock(mutex_);
    if (items_.empty()) {
      lock.unlock();
      return make();
    }
    T item = std::move(items_.front().item);
    items_.pop_front();
    return item;
  }

  // Offers an item back; it is kept or destroyed (outside the lock).
  void put(T item) {
    MutexLock lock(mutex_);
    if (idleTimeUs_ > 0 || items_.size() < capacity_) {
      items_.emplace_front(std::move(item), idleTimeUs_, clock_);
    }
  }

  // Changes the capacity and destroys at once the surplus that has expired (all of it when the
  // idle time is 0).
  void setCapacity(uint32_t capacity) {
    MutexLock lock(mutex_);
    capacity_ = capacity;
    removeExpiredLocked();
  }

  // Destroys the oldest idle items beyond the capacity whose idle time has passed.
  void removeExpiredItems() {
    MutexLock lock(mutex_);
    removeExpiredLocked();
  }

  void clearItems() {
    MutexLock lock(mutex_);
    items_.clear();
  }

  size_t idleCount() const {
    MutexLock lock(mutex_);
    return items_.size();
  }

  uint32_t capacity() const {
    MutexLock lock(mutex_);
    return capacity_;
  }

 private:
  void removeExpiredLocked() LYR_REQUIRES(mutex_) {
    while (items_.size() > capacity_ && items_.back().idleDeadline.expired()) {
      items_.pop_back();
    }
  }

  Clock& clock_;
  mutable Mutex mutex_;
  uint32_t capacity_ LYR_GUARDED_BY(mutex_);
  const int64_t idleTimeUs_;                             // below 1: no surplus is retained
  std::list<ItemEntry> items_ LYR_GUARDED_BY(mutex_);  // most recently released first
  PeriodicOperationThread cleanupThread_;  // last: stopped before the items go
};

}  // namespace lyr

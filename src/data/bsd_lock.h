// BsdLock: one descriptor's whole-file (flock) lock or lock request, and BsdLockState, the
// whole-file lock state of one open inode in the data service: its locks by descriptor (at most
// one per descriptor; the acquired ones are one exclusive lock or any number of shared ones),
// the condition variable its waiters sleep on, and `busy`, set while a request of the inode is
// at the master with the data service's mutex released.
// Guarded by the data service's mutex. Counted under "objects.BsdLock".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>

#include "core/stats_countable.h"
#include "data/lock_time.h"
#include "protocol/lock_types.h"

namespace lyr {

// Wire and replay-log values: never renumber.
enum class LockStatus : uint32_t { kPending = 0, kAcquired = 1 };

struct BsdLock : StatsCountable<BsdLock> {
  static constexpr const char* kTypeName = "BsdLock";

  BsdLock(FileLockMode mode, int64_t pid) : mode(mode), pid(pid), requestedTime(LockTime::now()) {}

  FileLockMode mode;
  int64_t pid;
  LockStatus status = LockStatus::kPending;
  LockTime requestedTime;
  LockTime acquiredTime;  // zero while pending
  bool recheck = true;    // something changed: the request must look again
  // While set, a pending shared request also waits behind pending exclusive requests; cleared
  // when an exclusive lock goes, so the readers queued before it go ahead of later writers.
  bool yieldsToExclusive = true;
  // The descriptor is being released: the request must give up instead of being granted.
  bool cancelled = false;
};

struct BsdLockState {
  // Sets recheck on every pending request (and, when an exclusive lock went, lets the waiting
  // shared requests go ahead of waiting writers), then wakes all waiters.
  void markPendingForRecheck(bool exclusiveReleased) {
    for (auto& [descriptor, lock] : locks) {
      if (lock.status != LockStatus::kPending) continue;
      lock.recheck = true;
      if (exclusiveReleased && lock.mode == FileLockMode::kShared) {
        lock.yieldsToExclusive = false;
      }
    }
    condition.notify_all();
  }

  std::condition_variable_any condition;  // waited on with the descriptor table's mutex
  bool busy = false;
  std::map<uint64_t, BsdLock> locks;  // by descriptor
};

}  // namespace lyr

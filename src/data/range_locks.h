// RangeLocks: the byte-range lock state of one open inode in the data service: the locks held
// (`acquired`), the requests still waiting (`pending`, in arrival order), the condition
// variable every waiter of this inode's range locks sleeps on, and `busy`.
// Guarded by the data service's mutex (the condition variable waits on it). Rules:
// - nobody changes `acquired` while `busy` is set (a change is being negotiated with the master
//   with the mutex released); waiters wait for it to clear first;
// - whoever sets `busy` clears it after re-taking the mutex, on success and failure alike, and
//   then notifies all;
// - whatever may let a waiting request through (a removal, the master's change notice) sets
//   `recheck` on every pending request and notifies all (markPendingForRecheck).
#pragma once

#include <condition_variable>
#include <list>

#include "data/range_lock_list.h"

namespace lyr {

struct PendingRangeLock {
  RangeLock lock;
  LockTime requestedTime;
  bool recheck = true;    // something changed: the request must look again
  bool atMaster = false;  // being negotiated with the master now
  bool cancelled = false;  // its descriptor is being released: it must give up
};

struct RangeLocks {
  explicit RangeLocks(LockSemantics semantics) : acquired(semantics) {}

  // Sets recheck on every pending request and wakes all waiters.
  void markPendingForRecheck() {
    for (PendingRangeLock& request : pending) request.recheck = true;
    condition.notify_all();
  }

  std::condition_variable_any condition;  // waited on with the descriptor table's mutex
  bool busy = false;
  RangeLockList acquired;
  std::list<PendingRangeLock> pending;
};

}  // namespace lyr

// RangeLockList: the byte-range (fcntl) locks that processes on this client hold on one inode.
// It answers whether a request conflicts, inserts granted locks (under POSIX semantics merging
// and splitting the owner's ranges, the new mode winning where they overlap), removes unlocked
// ranges and emits the locks in their wire form. Ranges are half-open [start, end); an end of
// kLockToEndOfFile reaches the end of the file.
// Not synchronised: the data service calls it under its own mutex; nothing here blocks.
// unlock under Windows semantics throws LyrError 46 for a lock that is not held.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <vector>

#include "data/lock_time.h"
#include "protocol/lock_types.h"

namespace lyr {

inline constexpr uint64_t kLockToEndOfFile = UINT64_MAX;

// One range lock as requested.
struct RangeLock {
  uint64_t descriptor = 0;  // the data-service descriptor it was placed through
  uint64_t start = 0;
  uint64_t end = 0;  // first byte after the range
  FileLockMode mode = FileLockMode::kExclusive;
  uint64_t owner = 0;  // the lock owner the kernel gave with the request
  int64_t pid = 0;     // the process that asked
  bool mandatory = false;

  bool overlaps(uint64_t otherStart, uint64_t otherEnd) const {
    return std::max(start, otherStart) < std::min(end, otherEnd);
  }
  bool overlaps(const RangeLock& other) const { return overlaps(other.start, other.end); }
};

// A lock held in a list, with the moments it was requested and granted.
struct RangeLockEntry : RangeLock {
  LockTime requestedTime;
  LockTime acquiredTime;
};

class RangeLockList {
 public:
  using Entries = std::list<RangeLockEntry>;

  explicit RangeLockList(LockSemantics semantics) : semantics_(semantics) {}

  // True when some held lock conflicts with the request. POSIX: an overlapping lock of another
  // owner where either is exclusive. Windows: an overlapping shared lock against an exclusive
  // request, or an overlapping exclusive lock unless the request is shared and comes through
  // the same descriptor and owner.
  bool hasConflict(const RangeLock& request) const { return findConflict(request) != nullptr; }
  // The first held lock that conflicts with the request, or null.
  const RangeLockEntry* findConflict(const RangeLock& request) const;
  // Adds a granted lock (after the caller found no conflict), granted now.
  void insert(LockTime requestedTime, const RangeLock& lock);
  // Unlocks [start, end): POSIX trims, splits or removes the owner's ranges there and returns
  // whether any changed (the descriptor plays no part); Windows removes the exact lock.
  bool unlock(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end);
  // POSIX only: trims, splits or removes the owner's ranges within [start, end).
  bool removeRange(uint64_t start, uint64_t end, uint64_t owner);
  // Removes every lock placed through the descriptor; true when any was.
  bool removeDescriptor(uint64_t descriptor);
  void clear() { entries_.clear(); }

  const Entries& locks() const { return entries_; }
  LockSemantics semantics() const { return semantics_; }
  // One record per lock in list order; flags: 1 shared, 2 Windows semantics, 4 mandatory.
  std::vector<LockedRange> toLockedRanges() const;

 private:
  void coalesce(RangeLockEntry& lock);

  LockSemantics semantics_;
  Entries entries_;
};

}  // namespace lyr

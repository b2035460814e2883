/*
 * Decides whether a read or write may start under the inode's mandatory locks, and lists it in
 * operations_ while it runs. The check and the entry share one hold of the table's mutex, so no
 * announcement can slip in between them. Announcements replace or clear the sets that later checks
 * read.
 */
#include "data/mandatory_lock_table.h"

#include <iterator>

#include "core/lyr_status.h"

namespace lyr {

// The inode must have a record; inodeData throws std::out_of_range otherwise.
ElementEraserGuard<MandatoryLockTable::OperationList> MandatoryLockTable::startOperation(
    uint32_t inode, uint64_t descriptor, uint64_t offset, uint64_t size,
    DataOperation::Type type) {
  const uint32_t sessionId = masterClient_.getSessionId();
  const uint64_t end = offset + size;
  const bool write = type == DataOperation::Type::kWrite;
  MutexLock lock(table_.mutex());
  InodeData& inodeData = table_.inodeData(inode);
  for (const auto& [session, ranges] : inodeData.mandatoryLocks_) {
    if (session != sessionId) {
      for (const LockedRange& range : ranges) {
        // Ranges are half-open, so touching is no conflict: a read of 50 bytes at 50 ends at 100
        // and passes a lock on [100, 200). A shared lock stops only writes.
        if (range.isMandatory() && range.start < end && offset < range.end &&
            (write || !range.isShared())) {
          throw LyrError(LyrStatus::kMandatoryLockViolation);
        }
      }
      continue;
    }
    // The master announced this client's own set: what this client holds decides, with the
    // requests already on their way to the master.
    auto conflicts = [&](const RangeLock& lock) {
      // A shared lock forbids writes even through the descriptor that holds it; any other mode
      // forbids both reads and writes through other descriptors.
      return lock.mandatory && lock.overlaps(offset, end) &&
             (lock.mode == FileLockMode::kShared ? write : lock.descriptor != descriptor);
    };
    for (const RangeLockEntry& entry : inodeData.rangeLocks.acquired.locks()) {
      if (conflicts(entry)) {
        throw LyrError(LyrStatus::kMandatoryLockViolation);
      }
    }
    for (const PendingRangeLock& request : inodeData.rangeLocks.pending) {
      if (request.atMaster && conflicts(request.lock)) {
        throw LyrError(LyrStatus::kMandatoryLockViolation);
      }
    }
  }
  inodeData.operations_.push_back({descriptor, offset, end, type});
  // List iterators survive other insertions and erasures, so the guard removes exactly this entry,
  // whatever order operations finish in.
  ElementEraserGuard<OperationList> guard(
      inodeData.operations_, std::prev(inodeData.operations_.end()), &table_.mutex());
  guard.arm();
  return guard;
}

void MandatoryLockTable::setAnnouncedLocks(
    uint32_t inode, const std::map<uint32_t, std::vector<LockedRange>>& locks) {
  MutexLock lock(table_.mutex());
  if (InodeData* inodeData = table_.findInode(inode)) {
    // Replaces the whole map: a session absent from the announcement loses its locks here.
    inodeData->mandatoryLocks_ = locks;
  }
}

void MandatoryLockTable::forgetAnnouncedLocks() {
  MutexLock lock(table_.mutex());
  for (auto& [inode, inodeData] : table_.inodes()) {
    inodeData.mandatoryLocks_.clear();
  }
}

}  // namespace lyr

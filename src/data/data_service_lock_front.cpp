// The lock front end: the lock operations handed to the whole-file and range lock tables, the
// end of a released descriptor's locks, the lock control file's rows and the lock listing for
// local tools.
#include <map>

#include "core/logging.h"
#include "data/data_service_implementation.h"

namespace lyr {

// Called with neither the inode's key nor descriptorsMutex_ held, here and in the range variant
// below. A blocking request can wait for long, and holding the key meanwhile would stop reads and
// writes of the file.
void DataService::Implementation::lockFile(uint64_t descriptor, FileLockMode mode,
                                           BlockingMode blockingMode) {
  wholeFileLocks_.lockFile(descriptor, mode, blockingMode);
}

void DataService::Implementation::unlockFile(uint64_t descriptor) {
  wholeFileLocks_.unlockFile(descriptor);
}

void DataService::Implementation::lockFileRange(uint64_t descriptor, uint64_t owner,
                                                FileLockMode mode, BlockingMode blockingMode,
                                                bool mandatory, uint64_t start, uint64_t end) {
  rangeLocks_.lockFileRange(descriptor, owner, mode, blockingMode, mandatory, start, end);
}

std::optional<RangeLockConflict> DataService::Implementation::canLockFileRange(
    uint64_t descriptor, uint64_t owner, FileLockMode mode, uint64_t start, uint64_t end) {
  return rangeLocks_.canLockFileRange(descriptor, owner, mode, start, end);
}

void DataService::Implementation::unlockFileRange(uint64_t descriptor, uint64_t owner,
                                                  uint64_t start, uint64_t end) {
  rangeLocks_.unlockFileRange(descriptor, owner, start, end);
}

void DataService::Implementation::setLockWaitCallback(std::function<void()> callback) {
  // The first table gets a copy and the last one the original. Moving in the first call would
  // leave an empty function for the second. State that the callback captures by value exists twice
  // afterwards.
  wholeFileLocks_.setLockWaitCallback(callback);
  rangeLocks_.setLockWaitCallback(std::move(callback));
}

void DataService::Implementation::setLockInterruptCheck(std::function<bool()> check) {
  // Copied first and moved last, for the same reason as the wait callback.
  wholeFileLocks_.setLockInterruptCheck(check);
  rangeLocks_.setLockInterruptCheck(std::move(check));
}

void DataService::Implementation::releaseAllLocks(uint32_t inode, uint64_t descriptor) {
  std::exception_ptr failure;
  // Runs one step, swallows whatever it throws and remembers the first failure. If the second and
  // fourth steps fail, the third has still run and the second's exception is the one rethrown at
  // the end.
  auto step = [&](const std::function<void()>& drop) {
    try {
      drop();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  // Waiting requests are cancelled before held locks are dropped. In the other order a request
  // could still be granted after the drop and leave a lock behind for a descriptor that is going
  // away.
  step([&] { wholeFileLocks_.cancelLockRequest(inode, descriptor); });
  step([&] { rangeLocks_.cancelLockRequests(inode, descriptor); });
  step([&] { wholeFileLocks_.dropLock(inode, descriptor); });
  step([&] { rangeLocks_.removeLocks(inode, descriptor); });
  if (failure) std::rethrow_exception(failure);
}

std::vector<LockSpecialFileEntry> DataService::Implementation::lockSpecialFileEntries() {
  std::vector<LockSpecialFileEntry> rows;
  // Held for the whole walk, so the rows show one consistent state. The walk makes no master
  // request, which the mutex would forbid.
  MutexLock lock(descriptorsMutex());
  for (auto& [inode, inodeData] : descriptorTable_.inodes()) {
    for (const auto& [descriptor, bsdLock] : inodeData.bsdLocks.locks) {
      const DescriptorData& data = DescriptorTable::descriptorAt(inodeData, descriptor);
      // Whole-file locks are listed with the range 0, 0 and carry their own status, so waiting and
      // acquired ones come from the same table.
      rows.push_back({inode, data.path_, bsdLock.mode, 0, 0, bsdLock.pid, bsdLock.status,
                      bsdLock.requestedTime, bsdLock.acquiredTime, data.uid_});
    }
    for (const RangeLockEntry& entry : inodeData.rangeLocks.acquired.locks()) {
      const DescriptorData& data = DescriptorTable::descriptorAt(inodeData, entry.descriptor);
      rows.push_back({inode, data.path_, entry.mode, entry.start, entry.end, entry.pid,
                      LockStatus::kAcquired, entry.requestedTime, entry.acquiredTime, data.uid_});
    }
    // Waiting range requests are kept apart from the acquired ones. Their acquired time is left at
    // its default, as there is none yet.
    for (const PendingRangeLock& request : inodeData.rangeLocks.pending) {
      const DescriptorData& data = DescriptorTable::descriptorAt(inodeData, request.lock.descriptor);
      rows.push_back({inode, data.path_, request.lock.mode, request.lock.start, request.lock.end,
                      request.lock.pid, LockStatus::kPending, request.requestedTime, LockTime{},
                      data.uid_});
    }
  }
  return rows;
}

// Joins the master's list, which covers other sessions too, with the local tables, which supply
// the process ids of this session's locks. The master is asked before the mutex is taken, so local
// state may have moved on by the time the records are matched.
std::vector<LockListEntry> DataService::Implementation::listLocks(const std::string& path) {
  const uint32_t inode = masterClient_.lookupPath(path).inode;
  const uint32_t sessionId = masterClient_.getSessionId();
  const std::vector<LockListRecord> records = masterClient_.listLocks(inode);
  std::vector<LockListEntry> entries;
  std::map<uint32_t, std::string> ownRangeLocks;  // inode -> path, from this session's records
  MutexLock lock(descriptorsMutex());
  for (const LockListRecord& record : records) {
    if (record.sessionId != sessionId) {
      // Locks of other sessions are passed on as the master reports them, with 0 in place of a
      // process id.
      entries.push_back({record.inode, record.path, record.sessionId, 0, record.range});
      continue;
    }
    if (record.range.start != 0 || record.range.end != 0) {
      // Many records of one inode collapse into one map entry. With three range records for inode
      // 7, its local ranges are still listed once; adding them per record would list them three
      // times over.
      ownRangeLocks[record.inode] = record.path;
      continue;
    }
    const InodeData* found = descriptorTable_.findInode(record.inode);
    // The file may have been closed here since the master answered; its record is then skipped.
    if (found == nullptr) {
      continue;
    }
    for (const auto& [descriptor, bsdLock] : found->bsdLocks.locks) {
      // Requests still waiting are left out, as the listing shows locks that are held.
      if (bsdLock.status == LockStatus::kAcquired) {
        uint32_t flags = bsdLock.mode == FileLockMode::kShared ? LockedRange::kShared : 0;
        entries.push_back({record.inode, record.path, record.sessionId, bsdLock.pid,
                           LockedRange::fromFields(0, 0, flags)});
      }
    }
  }
  for (const auto& [ownInode, ownPath] : ownRangeLocks) {
    const InodeData* found = descriptorTable_.findInode(ownInode);
    if (found == nullptr) {
      continue;
    }
    // Taken from the local table and not from the master's records, which gives the process id and
    // the mandatory flag. These rows come after the others, ordered by inode.
    for (const RangeLockEntry& entry : found->rangeLocks.acquired.locks()) {
      entries.push_back(
          {ownInode, ownPath, sessionId, entry.pid,
           LockedRange(entry.start, entry.end, entry.mode, lockSemantics_, entry.mandatory)});
    }
  }
  return entries;
}

}  // namespace lyr

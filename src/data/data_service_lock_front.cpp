// The lock front end: unlocking, the lock control file's rows, the master's lock notices, the
// periodic reports of held locks and the session routines that drop or revive locks.
#include "config/configuration.h"
#include "core/logging.h"
#include "data/data_service_implementation.h"
#include "data/lock_range.h"
#include "data/replay_log.h"
#include "protocol/lock_messages.h"

namespace lyr {
namespace {

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    text += "\n\t" + path;
  }
  return text;
}

}  // namespace

void DataService::Implementation::unlockFile(uint64_t descriptor) {
  ReplayLogEntry record = replayLog_.logOperation("unlockFile", "descriptor", descriptor);
  try {
    const uint32_t inode = lookupDescriptor(descriptor).inode_;
    Lock lock(descriptorsMutex_);
    dropBsdLock(inode, descriptor, lock);
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void DataService::Implementation::unlockFileRange(uint64_t descriptor, uint64_t owner,
                                                  uint64_t start, uint64_t end) {
  ReplayLogEntry record = replayLog_.logOperation("unlockFileRange", "descriptor", descriptor,
                                                  "owner", owner, "start", start, "end", end);
  try {
    checkLockRange(start, end);
    const uint32_t inode = lookupDescriptor(descriptor).inode_;
    Lock lock(descriptorsMutex_);
    changeRangeLocks(
        inode,
        [&](RangeLocks& locks) { return locks.acquired.unlock(descriptor, owner, start, end); },
        lock);
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void DataService::Implementation::releaseAllLocks(uint64_t descriptor, DescriptorData& data,
                                                  Lock& lock) {
  // Every kind of lock goes whatever became of the others (a master that refuses the whole-file
  // unlock must not leave the ranges behind); the first failure is reported.
  std::exception_ptr failure;
  auto step = [&](const std::function<void()>& drop) {
    try {
      drop();
    } catch (...) {
      if (!failure) failure = std::current_exception();
      if (!lock.owns_lock()) lock.lock();
    }
  };
  step([&] { cancelLockRequests(data.inode_, descriptor, lock); });
  step([&] { dropBsdLock(data.inode_, descriptor, lock); });
  step([&] {
    changeRangeLocks(
        data.inode_,
        [&](RangeLocks& locks) { return locks.acquired.removeDescriptor(descriptor); }, lock);
  });
  if (failure) std::rethrow_exception(failure);
}

void DataService::Implementation::dropBsdLock(uint32_t inode, uint64_t descriptor, Lock& lock) {
  LYR_ASSERT(lock.owns_lock());
  InodeData& inodeData = inodes_.at(inode);
  BsdLockState& state = inodeData.bsdLocks;
  state.condition.wait(lock, [&] { return !state.busy; });
  auto it = state.locks.find(descriptor);
  if (it == state.locks.end()) {
    return;
  }
  if (it->second.status == LockStatus::kPending) {
    throw LyrError(LyrStatus::kOperationNotPermitted);
  }
  const bool exclusive = it->second.mode == FileLockMode::kExclusive;
  state.locks.erase(it);
  state.markPendingForRecheck(exclusive);
  for (const auto& [other, bsdLock] : state.locks) {
    if (bsdLock.status == LockStatus::kAcquired) {
      return;  // the master's view of the inode does not change
    }
  }
  if (inodeData.masterVersion_ < kLockReportMinVersion) {
    return;
  }
  state.busy = true;
  lock.unlock();
  auto finish = [&] {
    lock.lock();
    state.busy = false;
    state.condition.notify_all();
  };
  try {
    masterClient_.unlockFile(inode);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void DataService::Implementation::changeRangeLocks(uint32_t inode,
                                                   const std::function<bool(RangeLocks&)>& change,
                                                   Lock& lock) {
  LYR_ASSERT(lock.owns_lock());
  InodeData& inodeData = inodes_.at(inode);
  RangeLocks& state = inodeData.rangeLocks;
  state.condition.wait(lock, [&] { return !state.busy; });
  if (!change(state)) {
    return;
  }
  state.busy = true;
  const std::vector<LockedRange> ranges = state.acquired.toLockedRanges();
  lock.unlock();
  auto finish = [&] {
    lock.lock();
    state.busy = false;
    state.markPendingForRecheck();
  };
  try {
    const Configuration& config = *gConfiguration;
    std::exception_ptr flushFailure;
    if (config.enableDistributedFileRangeLocks && config.synchronizeFilesWithLockedRange) {
      auto keyMutex = mutexPool_.keyMutex(inode);
      std::unique_lock key(keyMutex);
      try {
        writeCache_.flush(inode, SyncMode::kWait);
      } catch (const Exception&) {
        flushFailure = std::current_exception();  // the master still learns of the unlock
      }
    }
    if (!(inodeData.masterVersion_ < kLockReportMinVersion) &&
        masterClient_.updateRangeLocks(inode, BlockingMode::kNonBlocking, ranges) ==
            LyrStatus::kAlreadyLocked) {
      throw Exception("unexpected failure to unlock range(inode=" + std::to_string(inode) + ")");
    }
    if (flushFailure) {
      std::rethrow_exception(flushFailure);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

std::vector<LockSpecialFileEntry> DataService::Implementation::lockSpecialFileEntries() {
  std::vector<LockSpecialFileEntry> rows;
  Lock lock(descriptorsMutex_);
  for (auto& [inode, inodeData] : inodes_) {
    for (const auto& [descriptor, bsdLock] : inodeData.bsdLocks.locks) {
      const DescriptorData& data = descriptorAt(inodeData, descriptor);
      rows.push_back({inode, data.path_, bsdLock.mode, 0, 0, bsdLock.pid, bsdLock.status,
                      bsdLock.requestedTime, bsdLock.acquiredTime, data.uid_});
    }
    for (const RangeLockEntry& entry : inodeData.rangeLocks.acquired.locks()) {
      const DescriptorData& data = descriptorAt(inodeData, entry.descriptor);
      rows.push_back({inode, data.path_, entry.mode, entry.start, entry.end, entry.pid,
                      LockStatus::kAcquired, entry.requestedTime, entry.acquiredTime, data.uid_});
    }
    for (const PendingRangeLock& request : inodeData.rangeLocks.pending) {
      const DescriptorData& data = descriptorAt(inodeData, request.lock.descriptor);
      rows.push_back({inode, data.path_, request.lock.mode, request.lock.start, request.lock.end,
                      request.lock.pid, LockStatus::kPending, request.requestedTime, LockTime{},
                      data.uid_});
    }
  }
  return rows;
}

// ---- the master's notices and reports ----

void DataService::Implementation::handleFileUnlocked(const NetworkPacket& packet) {
  const uint32_t inode = matocl::fileUnlocked::deserialize(packet.bytes());
  Lock lock(descriptorsMutex_);
  auto it = inodes_.find(inode);
  if (it != inodes_.end()) {
    it->second.bsdLocks.markPendingForRecheck(false);
  }
}

void DataService::Implementation::handleRangeLocksChanged(const NetworkPacket& packet) {
  const uint32_t inode = matocl::rangeLocksChanged::deserialize(packet.bytes());
  Lock lock(descriptorsMutex_);
  auto it = inodes_.find(inode);
  if (it != inodes_.end()) {
    it->second.rangeLocks.markPendingForRecheck();
  }
}

// Both reports run on the dispatcher thread with the connection's locks held: they never wait
// for the mutex, and skip the period while a lock change of that kind is at the master.
std::optional<std::unique_ptr<NetworkPacket>> DataService::Implementation::fileLocksHeldReport() {
  Lock lock(descriptorsMutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return std::nullopt;
  }
  std::vector<FileLockHeld> held;
  for (const auto& [inode, inodeData] : inodes_) {
    if (inodeData.bsdLocks.busy) {
      return std::nullopt;
    }
    if (inodeData.masterVersion_ < kLockReportMinVersion) {
      continue;
    }
    for (const auto& [descriptor, bsdLock] : inodeData.bsdLocks.locks) {
      if (bsdLock.status == LockStatus::kAcquired) {
        held.push_back({inode, bsdLock.mode});
        break;
      }
    }
  }
  return std::make_unique<NetworkPacket>(cltoma::fileLocksHeld::serialize(held));
}

std::optional<std::unique_ptr<NetworkPacket>> DataService::Implementation::rangeLocksHeldReport() {
  Lock lock(descriptorsMutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return std::nullopt;
  }
  std::vector<RangeLocksOfInode> held;
  for (const auto& [inode, inodeData] : inodes_) {
    if (inodeData.rangeLocks.busy) {
      return std::nullopt;
    }
    if (inodeData.masterVersion_ < kLockReportMinVersion ||
        inodeData.rangeLocks.acquired.locks().empty()) {
      continue;
    }
    held.push_back({inode, inodeData.rangeLocks.acquired.toLockedRanges()});
  }
  return std::make_unique<NetworkPacket>(cltoma::rangeLocksHeld::serialize(held));
}

// ---- session routines ----

void DataService::Implementation::dropBsdLocksBeforeNewSession() {
  std::vector<std::string> paths;
  {
    Lock lock(descriptorsMutex_);
    for (auto& [inode, inodeData] : inodes_) {
      auto& locks = inodeData.bsdLocks.locks;
      for (auto it = locks.begin(); it != locks.end();) {
        if (it->second.status == LockStatus::kAcquired) {
          paths.push_back(descriptorAt(inodeData, it->first).path_);
          it = locks.erase(it);
        } else {
          it->second.recheck = true;
          ++it;
        }
      }
      inodeData.bsdLocks.condition.notify_all();
    }
  }
  if (!paths.empty()) {
    LYR_LOG_INFO << "BSD-style locks for the following files were forcibly dropped: "
                 << joinPaths(paths);
  }
}

void DataService::Implementation::dropRangeLocksBeforeNewSession() {
  std::vector<std::string> paths;
  {
    Lock lock(descriptorsMutex_);
    for (auto& [inode, inodeData] : inodes_) {
      RangeLocks& state = inodeData.rangeLocks;
      if (state.acquired.locks().empty()) {
        continue;
      }
      paths.push_back(descriptorAt(inodeData, state.acquired.locks().front().descriptor).path_);
      state.acquired.clear();
      state.markPendingForRecheck();
    }
  }
  if (!paths.empty()) {
    LYR_LOG_INFO << "Range locks for the following files were forcibly dropped: "
                 << joinPaths(paths);
  }
}

void DataService::Implementation::recheckBsdLocksAfterReconnect() {
  Lock lock(descriptorsMutex_);
  for (auto& [inode, inodeData] : inodes_) {
    inodeData.bsdLocks.markPendingForRecheck(false);
  }
}

void DataService::Implementation::recheckRangeLocksAfterReconnect() {
  Lock lock(descriptorsMutex_);
  for (auto& [inode, inodeData] : inodes_) {
    inodeData.rangeLocks.markPendingForRecheck();
  }
}

}  // namespace lyr

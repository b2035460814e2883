/*
 * Grants whole-file locks per open descriptor in two steps: a request must first clear this
 * client's other locks on the inode, then the master must agree if its version takes part.
 * lockFile inserts a pending entry and negotiateBsdLock loops on it until it is acquired, refused
 * or cancelled; a removed lock or a notice from the master makes waiting requests look again. The
 * lock state is guarded by the descriptor table's mutex, which is released during waits and master
 * calls; the busy flag reserves the inode's state during those calls.
 */
#include "data/whole_file_lock_table.h"

#include <string>
#include <vector>

#include "core/logging.h"
#include "data/replay_log.h"
#include "protocol/lock_messages.h"
#include "protocol/request_context.h"

namespace lyr {
namespace {

// Marks the inode's whole-file locks busy while a request of them is at the master, for as long
// as it lives; whatever the master answers, the state is no longer busy, and its waiters wake,
// once the mutex is held again (the scope ends after the unlocked call's own scope).
class BusyAtMaster {
 public:
  explicit BusyAtMaster(BsdLockState& state) : state_(state) { state_.busy = true; }
  BusyAtMaster(const BusyAtMaster&) = delete;
  BusyAtMaster& operator=(const BusyAtMaster&) = delete;
  ~BusyAtMaster() {
    state_.busy = false;
    state_.condition.notify_all();
  }

 private:
  BsdLockState& state_;
};

bool isAcquired(const BsdLock& lock) {
  return lock.status == LockStatus::kAcquired;
}

// Whether another whole-file lock or request of the inode keeps `request` waiting. Waiting
// writers hold back new readers (while the reader yields), and readers let through after an
// exclusive lock went hold back the writers.
bool bsdConflict(const BsdLockState& state, const BsdLock& request) {
  for (const auto& [descriptor, other] : state.locks) {
    if (&other == &request) continue;
    // A reader is stopped by a held exclusive lock, and by a waiting one if it yields. A writer is
    // stopped by any held lock and by waiting readers that no longer yield, but not by other
    // waiting writers.
    if (request.mode == FileLockMode::kShared) {
      if (other.mode == FileLockMode::kExclusive &&
          (isAcquired(other) || request.yieldsToExclusive)) {
        return true;
      }
    } else if (isAcquired(other) ||
               (other.mode == FileLockMode::kShared && !other.yieldsToExclusive)) {
      return true;
    }
  }
  return false;
}

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    text += "\n\t" + path;
  }
  return text;
}

}  // namespace

void WholeFileLockTable::lockFile(uint64_t descriptor, FileLockMode mode,
                                  BlockingMode blockingMode) {
  ReplayLogEntry record = replayLog_.logOperation("lockFile", "descriptor", descriptor, "mode",
                                                  mode, "blockingMode", blockingMode);
  try {
    LockWait wait = startLockWait();
    const uint32_t inode = table_.lookupDescriptor(descriptor).inode_;
    MutexLock lock(table_.mutex());
    InodeData& inodeData = table_.inodeData(inode);
    BsdLockState& state = inodeData.bsdLocks;
    for (;;) {
      state.condition.wait(table_.mutex(), [&] { return !state.busy; });
      DescriptorTable::descriptorAt(inodeData, descriptor);  // still open
      auto held = state.locks.find(descriptor);
      if (held == state.locks.end()) {
        break;
      }
      if (held->second.status == LockStatus::kPending) {
        throw LyrError(LyrStatus::kOperationNotPermitted);
      }
      if (held->second.mode == mode) {
        record.setSuccess();
        return;
      }
      // The drop may release the mutex, so the loop checks everything again; another descriptor
      // may take the lock before the new mode is requested.
      dropBsdLock(inode, descriptor);  // a conversion is not atomic
    }
    // negotiateBsdLock keeps a reference to this entry while the mutex is released, so the
    // container must not move its entries.
    auto request = state.locks.try_emplace(descriptor, mode, RequestContext::current().pid).first;
    negotiateBsdLock(inode, inodeData, request->second, blockingMode, wait);
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void WholeFileLockTable::negotiateBsdLock(uint32_t inode, InodeData& inodeData, BsdLock& request,
                                          BlockingMode blockingMode, LockWait& wait) {
  BsdLockState& state = inodeData.bsdLocks;
  try {
    for (;;) {
      waitForLock(state.condition, wait,
                  [&] { return request.cancelled || (!state.busy && request.recheck); });
      if (request.cancelled) {
        throw LyrError(LyrStatus::kBadFileDescriptor);
      }
      // Cleared before the master is asked: a notice that arrives during the call, with the mutex
      // free, sets it again, and the next turn retries instead of sleeping.
      request.recheck = false;
      if (!bsdConflict(state, request) &&
          askMasterForBsdLock(inode, inodeData, request.mode, blockingMode) == LyrStatus::kOk) {
        break;
      }
      if (blockingMode == BlockingMode::kNonBlocking) {
        throw LyrError(LyrStatus::kWouldBlock);
      }
    }
  } catch (...) {
    // The mode is copied first because erasing destroys the request. Requests that waited on this
    // one must look again, and cancelLockRequest waits for its removal.
    const bool exclusive = request.mode == FileLockMode::kExclusive;
    std::erase_if(state.locks, [&](const auto& entry) { return &entry.second == &request; });
    state.markPendingForRecheck(exclusive);
    throw;
  }
  LYR_ASSERT(request.status == LockStatus::kPending);
  for (const auto& [descriptor, other] : state.locks) {
    LYR_ASSERT(!isAcquired(other) ||
               (request.mode == FileLockMode::kShared && other.mode == FileLockMode::kShared));
  }
  request.status = LockStatus::kAcquired;
  request.acquiredTime = LockTime::now();
}

LyrStatus WholeFileLockTable::askMasterForBsdLock(uint32_t inode, InodeData& inodeData,
                                                  FileLockMode mode, BlockingMode blockingMode) {
  if (inodeData.masterVersion_ < kLockReportMinVersion) {
    return LyrStatus::kOk;  // this client decides alone
  }
  BusyAtMaster busy(inodeData.bsdLocks);
  ScopedUnlock unlocked(table_.mutex());
  return masterClient_.lockFile(inode, mode, blockingMode);
}

void WholeFileLockTable::unlockFile(uint64_t descriptor) {
  ReplayLogEntry record = replayLog_.logOperation("unlockFile", "descriptor", descriptor);
  try {
    const uint32_t inode = table_.lookupDescriptor(descriptor).inode_;
    MutexLock lock(table_.mutex());
    dropBsdLock(inode, descriptor);
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void WholeFileLockTable::dropLock(uint32_t inode, uint64_t descriptor) {
  MutexLock lock(table_.mutex());
  dropBsdLock(inode, descriptor);
}

// Called with the mutex held, but may release it in two places: while waiting for busy to clear
// and while telling the master. Callers must read the lock state again afterwards, as the loop in
// lockFile does.
void WholeFileLockTable::dropBsdLock(uint32_t inode, uint64_t descriptor) {
  InodeData& inodeData = table_.inodeData(inode);
  BsdLockState& state = inodeData.bsdLocks;
  state.condition.wait(table_.mutex(), [&] { return !state.busy; });
  auto it = state.locks.find(descriptor);
  if (it == state.locks.end()) {
    return;
  }
  // A pending request belongs to the thread negotiating it; cancelLockRequest is the way to end
  // it.
  if (it->second.status == LockStatus::kPending) {
    throw LyrError(LyrStatus::kOperationNotPermitted);
  }
  const bool exclusive = it->second.mode == FileLockMode::kExclusive;
  state.locks.erase(it);
  state.markPendingForRecheck(exclusive);
  // With two shared holders, dropping the first returns here; dropping the second finds none
  // acquired and goes on to the master.
  for (const auto& [other, bsdLock] : state.locks) {
    if (bsdLock.status == LockStatus::kAcquired) {
      return;  // the master's view of the inode does not change
    }
  }
  if (inodeData.masterVersion_ < kLockReportMinVersion) {
    return;
  }
  // Busy is set before the mutex is released, so the requests woken above cannot ask the master
  // ahead of this unlock.
  BusyAtMaster busy(state);
  ScopedUnlock unlocked(table_.mutex());
  masterClient_.unlockFile(inode);
}

void WholeFileLockTable::cancelLockRequest(uint32_t inode, uint64_t descriptor) {
  MutexLock lock(table_.mutex());
  BsdLockState& state = table_.inodeData(inode).bsdLocks;
  // Looked up afresh at each test, since the entry can be erased while the wait releases the
  // mutex.
  auto pending = [&] {
    auto it = state.locks.find(descriptor);
    return it != state.locks.end() && it->second.status == LockStatus::kPending ? &it->second
                                                                                : nullptr;
  };
  if (BsdLock* request = pending()) {
    request->cancelled = true;
    state.condition.notify_all();
    // The negotiating thread removes the request or, if the master has just agreed, turns it into
    // an acquired lock; either ends the wait.
    state.condition.wait(table_.mutex(), [&] { return pending() == nullptr; });
  }
}

void WholeFileLockTable::handleFileUnlocked(const NetworkPacket& packet) {
  const uint32_t inode = matocl::fileUnlocked::deserialize(packet.bytes());
  MutexLock lock(table_.mutex());
  if (InodeData* inodeData = table_.findInode(inode)) {
    inodeData->bsdLocks.markPendingForRecheck(false);
  }
}

std::optional<std::unique_ptr<NetworkPacket>> WholeFileLockTable::fileLocksHeldReport() {
  // An empty result means the report cannot be made now; a held mutex does not block the caller.
  if (!table_.mutex().tryLock()) {
    return std::nullopt;
  }
  MutexLock lock(table_.mutex(), std::adopt_lock);
  return fileLocksHeldReportLocked();
}

std::optional<std::unique_ptr<NetworkPacket>> WholeFileLockTable::fileLocksHeldReportLocked() {
  std::vector<FileLockHeld> held;
  for (const auto& [inode, inodeData] : table_.inodes()) {
    // A change under way at the master makes the inode's state uncertain, so the whole report is
    // given up rather than this one inode left out.
    if (inodeData.bsdLocks.busy) {
      return std::nullopt;
    }
    if (inodeData.masterVersion_ < kLockReportMinVersion) {
      continue;
    }
    for (const auto& [descriptor, bsdLock] : inodeData.bsdLocks.locks) {
      if (bsdLock.status == LockStatus::kAcquired) {
        // One entry stands for the inode, since acquired locks that coexist are all shared: three
        // readers report one shared lock.
        held.push_back({inode, bsdLock.mode});
        break;
      }
    }
  }
  return std::make_unique<NetworkPacket>(cltoma::fileLocksHeld::serialize(held));
}

void WholeFileLockTable::dropBsdLocksBeforeNewSession() {
  std::vector<std::string> paths;
  {
    MutexLock lock(table_.mutex());
    for (auto& [inode, inodeData] : table_.inodes()) {
      auto& locks = inodeData.bsdLocks.locks;
      for (auto it = locks.begin(); it != locks.end();) {
        if (it->second.status == LockStatus::kAcquired) {
          paths.push_back(DescriptorTable::descriptorAt(inodeData, it->first).path_);
          it = locks.erase(it);
        } else {
          // Waiting requests stay in the table and must try again, as the locks that stopped them
          // may be gone.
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

// Unlike dropBsdLocksBeforeNewSession, this erases no lock; it only sends waiting requests round
// again.
void WholeFileLockTable::recheckBsdLocksAfterReconnect() {
  MutexLock lock(table_.mutex());
  for (auto& [inode, inodeData] : table_.inodes()) {
    inodeData.bsdLocks.markPendingForRecheck(false);
  }
}

}  // namespace lyr

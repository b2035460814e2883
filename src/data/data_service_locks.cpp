// Whole-file and byte-range lock requests: waiting until no conflicting lock of this client
// remains, agreement with the master, the lock test (F_GETLK), the end of the requests of a
// descriptor being released, and the lock listing for local tools.
#include <algorithm>
#include <map>

#include "config/configuration.h"
#include "core/logging.h"
#include "data/data_service_implementation.h"
#include "data/lock_range.h"
#include "data/replay_log.h"
#include "protocol/request_context.h"

namespace lyr {
namespace {

// How often a lock wait asks whether its caller was interrupted.
constexpr int64_t kInterruptPollNs = 100'000'000;

bool isAcquired(const BsdLock& lock) {
  return lock.status == LockStatus::kAcquired;
}

// Whether another whole-file lock or request of the inode keeps `request` waiting. Waiting
// writers hold back new readers (while the reader yields), and readers let through after an
// exclusive lock went hold back the writers.
bool bsdConflict(const BsdLockState& state, const BsdLock& request) {
  // Example: with reader A acquired and writer W pending, W is kept waiting by A. A new reader
  // that yields is kept waiting by W although W holds nothing yet, while one that no longer yields
  // joins A, and its pending entry alone is then enough to keep W waiting.
  for (const auto& [descriptor, other] : state.locks) {
    if (&other == &request) continue;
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

// The parts of `owner`'s locks within [start, end): what a grant of that range replaces.
std::vector<RangeLockEntry> ownerLocksWithin(const RangeLockList& list, uint64_t owner,
                                             uint64_t start, uint64_t end) {
  // The parts are clipped copies that keep their descriptor, mode and request time, so
  // undoRangeLock can put them back unchanged. Example: an owner holding [0, 100) who asks for
  // [50, 200) yields the part [50, 100); its [0, 50) is not touched by the grant and is not
  // listed.
  std::vector<RangeLockEntry> parts;
  for (const RangeLockEntry& entry : list.locks()) {
    if (entry.owner == owner && entry.overlaps(start, end)) {
      RangeLockEntry part = entry;
      part.start = std::max(entry.start, start);
      part.end = std::min(entry.end, end);
      parts.push_back(part);
    }
  }
  return parts;
}

}  // namespace

// ---- waiting ----

DataService::Implementation::LockWait DataService::Implementation::startLockWait() {
  // The first deadline limits the whole wait; the second is a period that waitForLock restarts
  // each time it runs the callback. Both start here, and one LockWait serves all rounds of a
  // request, so a refusal by the master does not extend the limit.
  const Configuration& config = *gConfiguration;
  return LockWait{Deadline(config.fileLockTimeout, clock_),
                  Deadline(config.requestTimeout, clock_)};
}

void DataService::Implementation::waitForLock(std::condition_variable& condition, Lock& lock,
                                              LockWait& wait, const std::function<bool()>& ready) {
  // Sleeps until the nearest of the limit, the period and the interrupt poll, then looks again.
  // Example: with a limit of 60 s, a period of 25 s and a quick callback, the callback runs at
  // about 25 s and 50 s and the wait fails with kTimeout at 60 s.
  while (!ready()) {
    int64_t until = std::min(wait.limit.expiryTime(), wait.period.expiryTime());
    if (lockInterruptCheck_) {
      until = std::min(until, clock_.now() + kInterruptPollNs);
    }
    clock_.waitUntil(condition, lock, until);
    // Readiness is tested before the interrupt and the limit, so a request that became ready just
    // as its time ran out goes on instead of failing.
    if (ready()) {
      return;
    }
    // The check runs with the mutex held, about every 0.1 s while waiting. It must be quick and
    // must not call anything that locks descriptorsMutex_, or the thread would block itself.
    if (lockInterruptCheck_ && lockInterruptCheck_()) {
      throw LockWaitInterrupted(LyrStatus::kTimeout);
    }
    if (wait.limit.expired()) {
      throw LyrError(LyrStatus::kTimeout);
    }
    if (wait.period.expired()) {
      wait.period.reset();
      if (lockWaitCallback_) {
        // The callback is copied because setLockWaitCallback may replace the member once the mutex
        // is released. The mutex is released so that a slow callback does not hold up other
        // requests; the loop then tests readiness afresh, as the state may have changed.
        std::function<void()> callback = lockWaitCallback_;
        lock.unlock();
        callback();
        lock.lock();
      }
    }
  }
}

void DataService::Implementation::setLockWaitCallback(std::function<void()> callback) {
  Lock lock(descriptorsMutex_);
  lockWaitCallback_ = std::move(callback);
}

void DataService::Implementation::setLockInterruptCheck(std::function<bool()> check) {
  Lock lock(descriptorsMutex_);
  lockInterruptCheck_ = std::move(check);
}

// ---- whole-file locks ----

void DataService::Implementation::lockFile(uint64_t descriptor, FileLockMode mode,
                                           BlockingMode blockingMode) {
  ReplayLogEntry record = replayLog_.logOperation("lockFile", "descriptor", descriptor, "mode",
                                                  mode, "blockingMode", blockingMode);
  try {
    LockWait wait = startLockWait();
    const uint32_t inode = lookupDescriptor(descriptor).inode_;
    Lock lock(descriptorsMutex_);
    InodeData& inodeData = inodes_.at(inode);
    BsdLockState& state = inodeData.bsdLocks;
    for (;;) {
      // While busy is set, a request of this inode is being settled with the master outside the
      // mutex. The wait has neither a time limit nor an interrupt check; those apply from
      // negotiateBsdLock on.
      state.condition.wait(lock, [&] { return !state.busy; });
      descriptorAt(inodeData, descriptor);  // still open
      auto held = state.locks.find(descriptor);
      if (held == state.locks.end()) {
        break;
      }
      // A descriptor has at most one whole-file entry, so a second request is refused while the
      // first is still undecided. A held lock of the same mode succeeds at once without asking the
      // master.
      if (held->second.status == LockStatus::kPending) {
        throw LyrError(LyrStatus::kOperationNotPermitted);
      }
      if (held->second.mode == mode) {
        record.setSuccess();
        return;
      }
      // The old lock goes before the new one is requested, so another client or descriptor may get
      // in between, and a failed conversion leaves the descriptor with no lock. The loop then
      // starts over, since the state has to be read again after the drop.
      dropBsdLock(inode, descriptor, lock);  // a conversion is not atomic
    }
    // The request enters the map as pending before it is negotiated, which makes it visible to
    // bsdConflict for other requests and to cancelLockRequests. Its address identifies it from
    // here on, both when conflicts are sought and when a failure removes it.
    auto request = state.locks.try_emplace(descriptor, mode, RequestContext::current().pid).first;
    negotiateBsdLock(inode, inodeData, request->second, blockingMode, wait, lock);
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void DataService::Implementation::negotiateBsdLock(uint32_t inode, InodeData& inodeData,
                                                   BsdLock& request, BlockingMode blockingMode,
                                                   LockWait& wait, Lock& lock) {
  BsdLockState& state = inodeData.bsdLocks;
  try {
    for (;;) {
      waitForLock(state.condition, lock, wait,
                  [&] { return request.cancelled || (!state.busy && request.recheck); });
      if (request.cancelled) {
        throw LyrError(LyrStatus::kBadFileDescriptor);
      }
      // The mark is cleared before the test, not after it: the master is asked with the mutex
      // released, and a mark set during that call must survive to start another round. Clearing it
      // later would lose that wake-up.
      request.recheck = false;
      if (!bsdConflict(state, request) &&
          askMasterForBsdLock(inode, inodeData, request.mode, blockingMode, lock) ==
              LyrStatus::kOk) {
        break;
      }
      // Both a local conflict and a status other than kOk from the master end up here. A
      // non-blocking request fails at once; a blocking one returns to the wait until it is marked
      // for another look.
      if (blockingMode == BlockingMode::kNonBlocking) {
        throw LyrError(LyrStatus::kWouldBlock);
      }
    }
  } catch (...) {
    LYR_ASSERT(lock.owns_lock());
    // The mode is copied first because erasing the entry destroys the request. The others are then
    // marked, as this pending request may have been what held them back.
    const bool exclusive = request.mode == FileLockMode::kExclusive;
    std::erase_if(state.locks, [&](const auto& entry) { return &entry.second == &request; });
    state.markPendingForRecheck(exclusive);
    throw;
  }
  LYR_ASSERT(request.status == LockStatus::kPending);
  // The acquired locks of an inode are either one exclusive lock or shared locks only. This still
  // holds after the mutex was released for the master, because busy keeps other requests from
  // being tested and granted in that time.
  for (const auto& [descriptor, other] : state.locks) {
    LYR_ASSERT(!isAcquired(other) ||
               (request.mode == FileLockMode::kShared && other.mode == FileLockMode::kShared));
  }
  // No cancellation test follows the master's yes: a request cancelled during the call still
  // becomes acquired. The mutex has been held since the call finished, so a release waiting in
  // cancelLockRequests sees the finished grant and not a half-made one.
  request.status = LockStatus::kAcquired;
  request.acquiredTime = LockTime::now();
}

LyrStatus DataService::Implementation::askMasterForBsdLock(uint32_t inode, InodeData& inodeData,
                                                           FileLockMode mode,
                                                           BlockingMode blockingMode, Lock& lock) {
  if (inodeData.masterVersion_ < kLockReportMinVersion) {
    return LyrStatus::kOk;  // this client decides alone
  }
  BsdLockState& state = inodeData.bsdLocks;
  // Setting busy admits one master call at a time for the whole-file locks of this inode, so
  // answers cannot overtake each other, while the released mutex lets other work go on. Every way
  // out must run finish, since the callers expect the mutex to be held, also when an exception
  // passes through.
  state.busy = true;
  lock.unlock();
  auto finish = [&] {
    lock.lock();
    state.busy = false;
    state.condition.notify_all();
  };
  LyrStatus status;
  try {
    status = masterClient_.lockFile(inode, mode, blockingMode);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return status;
}

// ---- byte-range locks ----

void DataService::Implementation::lockFileRange(uint64_t descriptor, uint64_t owner,
                                                FileLockMode mode, BlockingMode blockingMode,
                                                bool mandatory, uint64_t start, uint64_t end) {
  ReplayLogEntry record =
      replayLog_.logOperation("lockFileRange", "descriptor", descriptor, "owner", owner, "mode",
                              mode, "blockingMode", blockingMode, "start", start, "end", end);
  try {
    checkLockRange(start, end);
    LockWait wait = startLockWait();
    // What is needed from the descriptor's record is copied before the first wait, and the record
    // is not used afterwards.
    const DescriptorData& data = lookupDescriptor(descriptor);
    const uint32_t inode = data.inode_;
    // The reader is kept apart from the record: a release may end the record while this
    // request waits.
    const std::shared_ptr<FileReader> reader = data.fileReader_;
    RangeLock request{descriptor, start, end, mode, owner, RequestContext::current().pid,
                      mandatory};
    std::vector<RangeLockEntry> replaced;
    {
      Lock lock(descriptorsMutex_);
      InodeData& inodeData = inodes_.at(inode);
      inodeData.rangeLocks.condition.wait(lock, [&] { return !inodeData.rangeLocks.busy; });
      descriptorAt(inodeData, descriptor);  // still open
      replaced = negotiateRangeLock(inode, inodeData, request, blockingMode, wait, lock);
    }
    const Configuration& config = *gConfiguration;
    // Data read before the lock was granted may be outdated, so the reader forgets the locked
    // range before the caller can rely on it. This runs after descriptorsMutex_ is released, under
    // the inode's key mutex. For [100, 250) it drops 150 bytes from offset 100.
    if (config.enableDistributedFileRangeLocks && config.synchronizeFilesWithLockedRange) {
      try {
        auto keyMutex = mutexPool_.keyMutex(inode);
        std::lock_guard key(keyMutex);
        reader->dropRange(start, end - start);
      } catch (...) {
        undoRangeLock(inode, request, replaced);
        throw;
      }
    }
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

std::vector<RangeLockEntry> DataService::Implementation::negotiateRangeLock(
    uint32_t inode, InodeData& inodeData, const RangeLock& request, BlockingMode blockingMode,
    LockWait& wait, Lock& lock) {
  RangeLocks& state = inodeData.rangeLocks;
  // The iterator is kept across waits during which other requests join and leave the list, so the
  // container must keep iterators to other elements valid. The time noted here also orders the
  // lock in the set sent to the master and in the local one.
  auto pending =
      state.pending.insert(state.pending.end(), PendingRangeLock{request, LockTime::now()});
  auto leave = [&] {
    LYR_ASSERT(lock.owns_lock());
    state.pending.erase(pending);
    state.condition.notify_all();  // a release may wait for this request to go
  };
  try {
    for (;;) {
      waitForLock(state.condition, lock, wait,
                  [&] { return pending->cancelled || (!state.busy && pending->recheck); });
      if (pending->cancelled) {
        throw LyrError(LyrStatus::kBadFileDescriptor);
      }
      pending->recheck = false;
      if (!state.acquired.hasConflict(request) &&
          askMasterForRangeLock(inode, inodeData, *pending, blockingMode, lock) == LyrStatus::kOk) {
        break;
      }
      if (blockingMode == BlockingMode::kNonBlocking) {
        throw LyrError(LyrStatus::kWouldBlock);
      }
    }
  } catch (...) {
    leave();
    throw;
  }
  // Granted, also when the descriptor's release began meanwhile: the master holds the new set,
  // and the release takes the lock away again, telling the master.
  std::vector<RangeLockEntry> replaced =
      ownerLocksWithin(state.acquired, request.owner, request.start, request.end);
  state.acquired.insert(pending->requestedTime, request);
  leave();
  return replaced;
}

LyrStatus DataService::Implementation::askMasterForRangeLock(uint32_t inode, InodeData& inodeData,
                                                             PendingRangeLock& pending,
                                                             BlockingMode blockingMode,
                                                             Lock& lock) {
  if (inodeData.masterVersion_ < kLockReportMinVersion) {
    return LyrStatus::kOk;  // this client decides alone
  }
  RangeLocks& state = inodeData.rangeLocks;
  state.busy = true;
  pending.atMaster = true;
  // The master is sent the full set of the inode's range locks, not just the new one. It is built
  // on a copy, so a refusal or an exception leaves the acquired list as it was. Since busy is set,
  // the set cannot be outdated by another grant during the call.
  RangeLockList wanted = state.acquired;
  wanted.insert(pending.requestedTime, pending.lock);
  const std::vector<LockedRange> ranges = wanted.toLockedRanges();
  lock.unlock();
  auto finish = [&] {
    lock.lock();
    pending.atMaster = false;
    state.busy = false;
    state.condition.notify_all();
  };
  LyrStatus status;
  try {
    status = masterClient_.updateRangeLocks(inode, blockingMode, ranges);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return status;
}

// The readers could not forget their data of a newly locked range, so the caller learns of a
// failure: the lock must not stay. Other owners may have been granted locks since, so only this
// request's range goes back to what its owner held there before, and the master gets that set.
void DataService::Implementation::undoRangeLock(uint32_t inode, const RangeLock& request,
                                                const std::vector<RangeLockEntry>& replaced) {
  // Nothing may escape from here: the caller is handling the reader's failure and rethrows it
  // afterwards, and a second exception would take its place. Failures are therefore only logged.
  try {
    Lock lock(descriptorsMutex_);
    InodeData& inodeData = inodes_.at(inode);
    RangeLocks& state = inodeData.rangeLocks;
    state.condition.wait(lock, [&] { return !state.busy; });
    // Example: the owner held shared [0, 100) and was then granted exclusive [50, 200). Removing
    // [50, 200) leaves [0, 50), and the saved part restores shared [50, 100). A part is left out
    // if its descriptor was closed or a lock granted since conflicts with it.
    state.acquired.removeRange(request.start, request.end, request.owner);
    for (const RangeLockEntry& part : replaced) {
      if (inodeData.openDescriptors_.count(part.descriptor) != 0 &&
          !state.acquired.hasConflict(part)) {
        state.acquired.insert(part.requestedTime, part);
      }
    }
    if (inodeData.masterVersion_ < kLockReportMinVersion) {
      state.markPendingForRecheck();
      return;
    }
    state.busy = true;
    const std::vector<LockedRange> ranges = state.acquired.toLockedRanges();
    lock.unlock();
    LyrStatus status = LyrStatus::kOk;
    std::exception_ptr failure;
    try {
      status = masterClient_.updateRangeLocks(inode, BlockingMode::kNonBlocking, ranges);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    state.busy = false;
    state.markPendingForRecheck();
    if (failure || status != LyrStatus::kOk) {
      LYR_LOG_WARNING << "Failed to take back the range lock of inode " << inode
                      << " at the master: "
                      << (failure ? exceptionMessage(failure) : statusMessage(status));
    }
  } catch (...) {
    LYR_LOG_WARNING << "Failed to take back the range lock of inode " << inode << ": "
                    << exceptionMessage(std::current_exception());
  }
}

std::optional<LockedRange> DataService::Implementation::canLockFileRange(
    uint64_t descriptor, uint64_t owner, FileLockMode mode, uint64_t start, uint64_t end) {
  LYR_ASSERT(lockSemantics_ == LockSemantics::kPosix);
  ReplayLogEntry record =
      replayLog_.logOperation("canLockFileRange", "descriptor", descriptor, "owner", owner, "mode",
                              mode, "start", start, "end", end);
  try {
    checkLockRange(start, end);
    const uint32_t inode = lookupDescriptor(descriptor).inode_;
    // The pid and the mandatory flag are filler, as this request only serves the conflict search.
    // Nothing is inserted or reserved, so the answer may be out of date as soon as it is returned.
    const RangeLock request{descriptor, start, end, mode, owner, 0, false};
    LyrVersion masterVersion;
    {
      Lock lock(descriptorsMutex_);
      const InodeData& inodeData = inodes_.at(inode);
      // Other processes of this client first: an owner never conflicts with itself.
      if (const RangeLockEntry* held = inodeData.rangeLocks.acquired.findConflict(request)) {
        record.setSuccess();
        return LockedRange(held->start, held->end, held->mode, lockSemantics_, held->mandatory);
      }
      masterVersion = inodeData.masterVersion_;
    }
    std::optional<LockedRange> conflict;
    if (!(masterVersion < kLockReportMinVersion)) {
      auto answer = masterClient_.canLockFileRange(
          inode, LockedRange(start, end, mode, lockSemantics_, false));
      if (answer) {
        conflict = *answer;
      }
    }
    record.setSuccess();
    return conflict;
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

// ---- release ----

void DataService::Implementation::cancelLockRequests(uint32_t inode, uint64_t descriptor,
                                                     Lock& lock) {
  LYR_ASSERT(lock.owns_lock());
  InodeData& inodeData = inodes_.at(inode);
  BsdLockState& bsd = inodeData.bsdLocks;
  // The entry is looked up anew at each test, since it may be erased or granted while the mutex is
  // released. Both count as the end of the request, so after this method returns the descriptor
  // may hold an acquired lock that the release still has to drop.
  auto pendingBsd = [&] {
    auto it = bsd.locks.find(descriptor);
    return it != bsd.locks.end() && it->second.status == LockStatus::kPending ? &it->second
                                                                              : nullptr;
  };
  if (BsdLock* request = pendingBsd()) {
    request->cancelled = true;
    bsd.condition.notify_all();
    bsd.condition.wait(lock, [&] { return pendingBsd() == nullptr; });
  }
  RangeLocks& ranges = inodeData.rangeLocks;
  auto pendingRanges = [&] {
    return std::any_of(ranges.pending.begin(), ranges.pending.end(),
                       [&](const PendingRangeLock& p) { return p.lock.descriptor == descriptor; });
  };
  if (pendingRanges()) {
    // Unlike whole-file requests, several range requests of one descriptor can be pending at once.
    // All are marked before the wait; one that is at the master leaves only after its answer has
    // come.
    for (PendingRangeLock& request : ranges.pending) {
      if (request.lock.descriptor == descriptor) {
        request.cancelled = true;
      }
    }
    ranges.condition.notify_all();
    ranges.condition.wait(lock, [&] { return !pendingRanges(); });
  }
}

// ---- listing for local tools ----

std::vector<LockListEntry> DataService::Implementation::listLocks(const std::string& path) {
  const uint32_t inode = masterClient_.lookupPath(path).inode;
  const uint32_t sessionId = masterClient_.getSessionId();
  const std::vector<LockListRecord> records = masterClient_.listLocks(inode);
  std::vector<LockListEntry> entries;
  std::map<uint32_t, std::string> ownRangeLocks;  // inode -> path, from this session's records
  // The mutex is taken only after the master calls, so the answer may be older than the local
  // state. Own records whose inode is no longer known here are left out.
  Lock lock(descriptorsMutex_);
  for (const LockListRecord& record : records) {
    if (record.sessionId != sessionId) {
      entries.push_back({record.inode, record.path, record.sessionId, 0, record.range});
      continue;
    }
    // Own range records only tell which inodes to look at; the entries come from the local list,
    // which knows the pids. Three records of one inode make one map key, so its locks are listed
    // once. A range of 0 to 0 stands for a whole-file lock.
    if (record.range.start != 0 || record.range.end != 0) {
      ownRangeLocks[record.inode] = record.path;
      continue;
    }
    auto found = inodes_.find(record.inode);
    if (found == inodes_.end()) {
      continue;
    }
    for (const auto& [descriptor, bsdLock] : found->second.bsdLocks.locks) {
      // Pending requests are not listed, as they hold nothing yet.
      if (isAcquired(bsdLock)) {
        uint32_t flags = bsdLock.mode == FileLockMode::kShared ? LockedRange::kShared : 0;
        entries.push_back({record.inode, record.path, record.sessionId, bsdLock.pid,
                           LockedRange::fromFields(0, 0, flags)});
      }
    }
  }
  for (const auto& [ownInode, ownPath] : ownRangeLocks) {
    auto found = inodes_.find(ownInode);
    if (found == inodes_.end()) {
      continue;
    }
    for (const RangeLockEntry& entry : found->second.rangeLocks.acquired.locks()) {
      entries.push_back(
          {ownInode, ownPath, sessionId, entry.pid,
           LockedRange(entry.start, entry.end, entry.mode, lockSemantics_, entry.mandatory)});
    }
  }
  return entries;
}

}  // namespace lyr

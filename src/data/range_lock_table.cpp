/*
 * Grants, tests and removes byte-range locks in two stages, first against the inode's own list and
 * then, if the master is new enough, against the master. Each update sends the inode's whole set
 * of ranges, so only one may be under way per inode: the sender sets `busy`, releases the table
 * mutex for the call and clears `busy` once it holds the mutex again. A refused blocking request
 * stays in `pending` and sleeps until an unlock, a master notice or a session change marks it for
 * another look. A release first cancels the descriptor's pending requests and then removes its
 * locks.
 */
#include "data/range_lock_table.h"

#include <algorithm>
#include <exception>
#include <string>

#include "config/configuration.h"
#include "core/logging.h"
#include "data/lock_range.h"
#include "data/replay_log.h"
#include "protocol/lock_messages.h"
#include "protocol/request_context.h"

namespace lyr {
namespace {

// The parts of `owner`'s locks within [start, end): what a grant of that range replaces.
std::vector<RangeLockEntry> ownerLocksWithin(const RangeLockList& list, uint64_t owner,
                                             uint64_t start, uint64_t end) {
  std::vector<RangeLockEntry> parts;
  for (const RangeLockEntry& entry : list.locks()) {
    if (entry.owner == owner && entry.overlaps(start, end)) {
      RangeLockEntry part = entry;
      // Only the part inside the range is kept, since the rest survives the grant: of a held [0,
      // 100), a request for [40, 60) replaces just [40, 60).
      part.start = std::max(entry.start, start);
      part.end = std::min(entry.end, end);
      parts.push_back(part);
    }
  }
  return parts;
}

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    text += "\n\t" + path;
  }
  return text;
}

// Whether the inode's buffered writes are flushed and its readers' data dropped as its locks
// change.
bool cachesFollowLocks() {
  const Configuration& config = *gConfiguration;
  return config.enableDistributedFileRangeLocks && config.synchronizeFilesWithLockedRange;
}

}  // namespace

// ---- requests ----

void RangeLockTable::lockFileRange(uint64_t descriptor, uint64_t owner, FileLockMode mode,
                                   BlockingMode blockingMode, bool mandatory, uint64_t start,
                                   uint64_t end) {
  ReplayLogEntry record =
      replayLog_.logOperation("lockFileRange", "descriptor", descriptor, "owner", owner, "mode",
                              mode, "blockingMode", blockingMode, "start", start, "end", end);
  try {
    checkLockRange(start, end);
    LockWait wait = startLockWait();
    const DescriptorData& data = table_.lookupDescriptor(descriptor);
    const uint32_t inode = data.inode_;
    // The reader is kept apart from the record: a release may end the record while this
    // request waits.
    const std::shared_ptr<FileReader> reader = data.fileReader_;
    RangeLock request{descriptor, start, end, mode, owner, RequestContext::current().pid,
                      mandatory};
    std::vector<RangeLockEntry> replaced;
    {
      MutexLock lock(table_.mutex());
      InodeData& inodeData = table_.inodeData(inode);
      inodeData.rangeLocks.condition.wait(table_.mutex(),
                                          [&] { return !inodeData.rangeLocks.busy; });
      // The check comes after the wait, as the descriptor may be released meanwhile. The mutex
      // then stays held until negotiateRangeLock has added the request to `pending`, so a later
      // release finds it there and can cancel it.
      DescriptorTable::descriptorAt(inodeData, descriptor);  // still open
      replaced = negotiateRangeLock(inode, inodeData, request, blockingMode, wait);
    }
    // Data read before the grant may be older than what another client wrote under its own lock,
    // so the reader must fetch the range again. The table mutex is free by now, as the inode's key
    // requires.
    if (cachesFollowLocks()) {
      try {
        KeyLock key(mutexPool_, inode);
        // The second argument is a length: a lock on [4096, 12288) drops 8192 bytes from offset
        // 4096.
        reader->dropRange(start, end - start);
      } catch (...) {
        // This throws nothing itself, so the caller gets the failure of the drop.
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

std::vector<RangeLockEntry> RangeLockTable::negotiateRangeLock(uint32_t inode,
                                                               InodeData& inodeData,
                                                               const RangeLock& request,
                                                               BlockingMode blockingMode,
                                                               LockWait& wait) {
  RangeLocks& state = inodeData.rangeLocks;
  // The iterator is kept while the mutex is released, so `pending` must be a container whose
  // iterators survive the inserts and erases of other requests.
  auto pending =
      state.pending.insert(state.pending.end(), PendingRangeLock{request, LockTime::now()});
  auto leave = [&] {
    state.pending.erase(pending);
    state.condition.notify_all();  // a release may wait for this request to go
  };
  try {
    for (;;) {
      // A cancelled request wakes even while another exchange is under way. The others need
      // `recheck` as well, which keeps a refused request from asking the master again and again
      // with nothing changed.
      waitForLock(state.condition, wait,
                  [&] { return pending->cancelled || (!state.busy && pending->recheck); });
      if (pending->cancelled) {
        throw LyrError(LyrStatus::kBadFileDescriptor);
      }
      // Cleared before the master is asked: a notice that arrives during the call sets it again,
      // and the next round then looks once more instead of sleeping through the change.
      pending->recheck = false;
      // The local list is tested first, so a conflict within this client costs no call to the
      // master.
      if (!state.acquired.hasConflict(request) &&
          askMasterForRangeLock(inode, inodeData, *pending, blockingMode) == LyrStatus::kOk) {
        break;
      }
      // A non-blocking request still waits above for a running exchange to end; it only refuses to
      // wait for a conflicting lock to go.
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
  // The replaced parts had to be copied before this, because the insert trims or erases them under
  // POSIX semantics. The mutex has been held since `busy` was cleared, so no other request can
  // send a set that lacks this lock.
  state.acquired.insert(pending->requestedTime, request);
  leave();
  return replaced;
}

LyrStatus RangeLockTable::askMasterForRangeLock(uint32_t inode, InodeData& inodeData,
                                                PendingRangeLock& pending,
                                                BlockingMode blockingMode) {
  if (inodeData.masterVersion_ < kLockReportMinVersion) {
    return LyrStatus::kOk;  // this client decides alone
  }
  RangeLocks& state = inodeData.rangeLocks;
  // Grants, unlocks and undos wait for this flag, so none of them changes the set while the mutex
  // is released for the call.
  state.busy = true;
  pending.atMaster = true;
  // The request is tried on a copy, so a refusal leaves the acquired locks as they were. With a
  // shared [0, 100) held, the same owner's POSIX request for an exclusive [40, 60) sends [0, 40)
  // shared, [60, 100) shared and [40, 60) exclusive.
  RangeLockList wanted = state.acquired;
  wanted.insert(pending.requestedTime, pending.lock);
  const std::vector<LockedRange> ranges = wanted.toLockedRanges();
  // Whatever the master answers, the state is no longer busy once the mutex is held again.
  struct BusyEnd {
    RangeLocks& state;
    PendingRangeLock& pending;
    ~BusyEnd() {
      pending.atMaster = false;
      state.busy = false;
      state.condition.notify_all();
    }
  } busyEnd{state, pending};
  // Declared after busyEnd and so destroyed before it: the mutex is taken again first, and `busy`
  // is cleared under it, also when the call throws.
  ScopedUnlock unlocked(table_.mutex());
  return masterClient_.updateRangeLocks(inode, blockingMode, ranges);
}

// The readers could not forget their data of a newly locked range, so the caller learns of a
// failure: the lock must not stay. Other owners may have been granted locks since, so only this
// request's range goes back to what its owner held there before, and the master gets that set.
void RangeLockTable::undoRangeLock(uint32_t inode, const RangeLock& request,
                                   const std::vector<RangeLockEntry>& replaced) {
  try {
    MutexLock lock(table_.mutex());
    InodeData& inodeData = table_.inodeData(inode);
    RangeLocks& state = inodeData.rangeLocks;
    state.condition.wait(table_.mutex(), [&] { return !state.busy; });
    state.acquired.removeRange(request.start, request.end, request.owner);
    for (const RangeLockEntry& part : replaced) {
      // A part whose descriptor has closed would have no release left to remove it. A conflict can
      // arise when the request was a downgrade: once an exclusive range became shared, another
      // owner may have been granted a shared lock on it, and the exclusive one cannot return.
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
    LyrStatus status = LyrStatus::kOk;
    std::exception_ptr failure;
    {
      ScopedUnlock unlocked(table_.mutex());
      // The exception is held back until the mutex is taken again, so that `busy` is cleared and
      // the waiting requests are woken in either case.
      try {
        status = masterClient_.updateRangeLocks(inode, BlockingMode::kNonBlocking, ranges);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    state.busy = false;
    state.markPendingForRecheck();
    // A failure here is only logged, since the caller is already being told why the lock was not
    // kept.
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

std::optional<RangeLockConflict> RangeLockTable::canLockFileRange(uint64_t descriptor,
                                                                  uint64_t owner, FileLockMode mode,
                                                                  uint64_t start, uint64_t end) {
  LYR_ASSERT(lockSemantics_ == LockSemantics::kPosix);
  ReplayLogEntry record =
      replayLog_.logOperation("canLockFileRange", "descriptor", descriptor, "owner", owner, "mode",
                              mode, "start", start, "end", end);
  try {
    checkLockRange(start, end);
    const uint32_t inode = table_.lookupDescriptor(descriptor).inode_;
    // The pid and the mandatory flag play no part in the conflict test, so fixed values do.
    const RangeLock request{descriptor, start, end, mode, owner, 0, false};
    LyrVersion masterVersion;
    {
      MutexLock lock(table_.mutex());
      const InodeData& inodeData = table_.inodeData(inode);
      // Other processes of this client first: an owner never conflicts with itself.
      if (const RangeLockEntry* held = inodeData.rangeLocks.acquired.findConflict(request)) {
        record.setSuccess();
        // The answer is the held lock's full range, not the overlap: a test of [0, 10) against a
        // lock on [5, 100) reports [5, 100).
        return RangeLockConflict{
            LockedRange(held->start, held->end, held->mode, lockSemantics_, held->mandatory),
            held->pid};
      }
      masterVersion = inodeData.masterVersion_;
    }
    std::optional<RangeLockConflict> conflict;
    // With an older master the local answer is final. The query runs without the mutex and
    // reserves nothing, so the result may be out of date by the time the caller uses it.
    if (!(masterVersion < kLockReportMinVersion)) {
      auto answer = masterClient_.canLockFileRange(
          inode, LockedRange(start, end, mode, lockSemantics_, false));
      if (answer) {
        conflict = RangeLockConflict{*answer, 0};
      }
    }
    record.setSuccess();
    return conflict;
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

// ---- unlocking and release ----

void RangeLockTable::unlockFileRange(uint64_t descriptor, uint64_t owner, uint64_t start,
                                     uint64_t end) {
  ReplayLogEntry record = replayLog_.logOperation("unlockFileRange", "descriptor", descriptor,
                                                  "owner", owner, "start", start, "end", end);
  try {
    checkLockRange(start, end);
    const uint32_t inode = table_.lookupDescriptor(descriptor).inode_;
    MutexLock lock(table_.mutex());
    // Under Windows semantics an unknown lock throws from within the change, before `busy` is set,
    // so there is nothing to roll back.
    changeRangeLocks(inode, [&](RangeLocks& locks) {
      return locks.acquired.unlock(descriptor, owner, start, end);
    });
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void RangeLockTable::removeLocks(uint32_t inode, uint64_t descriptor) {
  MutexLock lock(table_.mutex());
  // cancelLockRequests has to run before this: a request granted afterwards would leave a lock
  // that no release removes.
  changeRangeLocks(
      inode, [&](RangeLocks& locks) { return locks.acquired.removeDescriptor(descriptor); });
}

void RangeLockTable::changeRangeLocks(uint32_t inode,
                                      const std::function<bool(RangeLocks&)>& change) {
  InodeData& inodeData = table_.inodeData(inode);
  RangeLocks& state = inodeData.rangeLocks;
  state.condition.wait(table_.mutex(), [&] { return !state.busy; });
  // If nothing was removed, as when a POSIX unlock meets no lock of its owner, neither the write
  // cache nor the master is troubled.
  if (!change(state)) {
    return;
  }
  // The local list has already changed, but requests on this client are not granted the freed
  // range until the flush and the master's answer are done.
  state.busy = true;
  const std::vector<LockedRange> ranges = state.acquired.toLockedRanges();
  const bool agreedWithMaster = !(inodeData.masterVersion_ < kLockReportMinVersion);
  // Whatever happens meanwhile, the state is no longer busy once the mutex is held again.
  struct BusyEnd {
    RangeLocks& state;
    ~BusyEnd() {
      state.busy = false;
      state.markPendingForRecheck();
    }
  } busyEnd{state};
  // As in askMasterForRangeLock, the order of declaration matters: the mutex is taken again before
  // busyEnd runs.
  ScopedUnlock unlocked(table_.mutex());
  std::exception_ptr flushFailure;
  if (cachesFollowLocks()) {
    KeyLock key(mutexPool_, inode);
    try {
      // The flush comes before the master hears of the unlock. Otherwise another client could be
      // granted the range and read the file before these writes arrive.
      writeCache_.flush(inode, SyncMode::kWait);
    } catch (const Exception&) {
      flushFailure = std::current_exception();  // the master still learns of the unlock
    }
  }
  // Only kAlreadyLocked counts as a failure, and it takes precedence over a failed flush. The
  // local removal stands whichever of the two is thrown.
  if (agreedWithMaster &&
      masterClient_.updateRangeLocks(inode, BlockingMode::kNonBlocking, ranges) ==
          LyrStatus::kAlreadyLocked) {
    throw Exception("unexpected failure to unlock range(inode=" + std::to_string(inode) + ")");
  }
  if (flushFailure) {
    std::rethrow_exception(flushFailure);
  }
}

void RangeLockTable::cancelLockRequests(uint32_t inode, uint64_t descriptor) {
  MutexLock lock(table_.mutex());
  RangeLocks& ranges = table_.inodeData(inode).rangeLocks;
  auto pendingRanges = [&] {
    return std::any_of(ranges.pending.begin(), ranges.pending.end(),
                       [&](const PendingRangeLock& p) { return p.lock.descriptor == descriptor; });
  };
  if (pendingRanges()) {
    for (PendingRangeLock& request : ranges.pending) {
      if (request.lock.descriptor == descriptor) {
        request.cancelled = true;
      }
    }
    ranges.condition.notify_all();
    // Requests erase their own entries, so this waits for each to wake and leave; the release may
    // go on only when none can still insert a lock for the descriptor.
    ranges.condition.wait(table_.mutex(), [&] { return !pendingRanges(); });
  }
}

// ---- the master's notices, reports and session routines ----

void RangeLockTable::handleRangeLocksChanged(const NetworkPacket& packet) {
  const uint32_t inode = matocl::rangeLocksChanged::deserialize(packet.bytes());
  MutexLock lock(table_.mutex());
  // A notice for an inode that is not in the table is ignored, as no request can be waiting on it.
  if (InodeData* inodeData = table_.findInode(inode)) {
    inodeData->rangeLocks.markPendingForRecheck();
  }
}

std::optional<std::unique_ptr<NetworkPacket>> RangeLockTable::rangeLocksHeldReport() {
  if (!table_.mutex().tryLock()) {
    return std::nullopt;
  }
  // tryLock has already taken the mutex, so the guard only adopts it and releases it on return.
  MutexLock lock(table_.mutex(), std::adopt_lock);
  return rangeLocksHeldReportLocked();
}

std::optional<std::unique_ptr<NetworkPacket>> RangeLockTable::rangeLocksHeldReportLocked() {
  std::vector<RangeLocksOfInode> held;
  for (const auto& [inode, inodeData] : table_.inodes()) {
    // One busy inode puts off the whole report, because its acquired list may differ from the set
    // now being sent. With no locks held at all, a packet with an empty list is still returned.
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

void RangeLockTable::dropRangeLocksBeforeNewSession() {
  std::vector<std::string> paths;
  {
    MutexLock lock(table_.mutex());
    for (auto& [inode, inodeData] : table_.inodes()) {
      RangeLocks& state = inodeData.rangeLocks;
      if (state.acquired.locks().empty()) {
        continue;
      }
      // The path is looked up through the first lock's descriptor, so it has to be read before the
      // list is cleared.
      paths.push_back(
          DescriptorTable::descriptorAt(inodeData, state.acquired.locks().front().descriptor)
              .path_);
      state.acquired.clear();
      // The dropped locks may have been what the waiting requests were refused for.
      state.markPendingForRecheck();
    }
  }
  // The paths were gathered under the mutex, so the message can be written after it is released.
  if (!paths.empty()) {
    LYR_LOG_INFO << "Range locks for the following files were forcibly dropped: "
                 << joinPaths(paths);
  }
}

void RangeLockTable::recheckRangeLocksAfterReconnect() {
  MutexLock lock(table_.mutex());
  for (auto& [inode, inodeData] : table_.inodes()) {
    // Notices may have been missed while the connection was down, so requests on all inodes look
    // again, whether or not anything changed.
    inodeData.rangeLocks.markPendingForRecheck();
  }
}

}  // namespace lyr

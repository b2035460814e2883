// RangeLockTable: the data service's byte-range (fcntl) locks: each open inode's RangeLocks
// (range_locks.h), the requests that wait in it and their agreement with the master (from
// version 2.13.0), the lock test (F_GETLK), unlocking (with the inode's buffered writes flushed
// and its readers' data dropped when caches follow locks), the end of a released descriptor's
// locks, the master's change notices, the periodic report of held locks and the session
// routines that drop or revive them.
// Thread-safe. Takes the descriptor table's mutex itself (callers hold none of the service's
// locks); while a change is at the master its inode's state is `busy` and the mutex released,
// and the inode's key is taken only with the mutex released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/mutex_pool.h"
#include "data/lock_waits.h"
#include "data/range_lock_conflict.h"
#include "master/master_client.h"
#include "protocol/lock_types.h"
#include "write/write_cache.h"

namespace lyr {

class ReplayLog;

class RangeLockTable : public LockWaits {
 public:
  RangeLockTable(DescriptorTable& table, MasterClient& masterClient, ReplayLog& replayLog,
                 Clock& clock, MutexPool& mutexPool, WriteCache& writeCache,
                 LockSemantics lockSemantics)
      : LockWaits(table, clock),
        masterClient_(masterClient),
        replayLog_(replayLog),
        mutexPool_(mutexPool),
        writeCache_(writeCache),
        lockSemantics_(lockSemantics) {}

  void lockFileRange(uint64_t descriptor, uint64_t owner, FileLockMode mode,
                     BlockingMode blockingMode, bool mandatory, uint64_t start, uint64_t end)
      LYR_EXCLUDES(table_.mutex());
  // A lock of another owner on this client (with its process) or (masters 2.13.0 and later) of
  // another client that conflicts with the range, or none.
  std::optional<RangeLockConflict> canLockFileRange(uint64_t descriptor, uint64_t owner,
                                                    FileLockMode mode, uint64_t start, uint64_t end)
      LYR_EXCLUDES(table_.mutex());
  void unlockFileRange(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end)
      LYR_EXCLUDES(table_.mutex());

  // A release's steps: ends the descriptor's waiting requests and waits until they have left
  // (one already at the master is granted first); then removes its locks, telling the master.
  void cancelLockRequests(uint32_t inode, uint64_t descriptor) LYR_EXCLUDES(table_.mutex());
  void removeLocks(uint32_t inode, uint64_t descriptor) LYR_EXCLUDES(table_.mutex());

  // The master's notice that the inode's locks changed: waiting requests look again.
  void handleRangeLocksChanged(const NetworkPacket& packet) LYR_EXCLUDES(table_.mutex());
  // The held-locks report; runs on the master connection's dispatcher thread, so it never
  // waits for the mutex and skips the period while a lock change is at the master.
  std::optional<std::unique_ptr<NetworkPacket>> rangeLocksHeldReport()
      LYR_EXCLUDES(table_.mutex());
  void dropRangeLocksBeforeNewSession() LYR_EXCLUDES(table_.mutex());
  void recheckRangeLocksAfterReconnect() LYR_EXCLUDES(table_.mutex());

 private:
  std::optional<std::unique_ptr<NetworkPacket>> rangeLocksHeldReportLocked()
      LYR_REQUIRES(table_.mutex());
  // Waits for and grants the request; returns what its owner held in its range before.
  std::vector<RangeLockEntry> negotiateRangeLock(uint32_t inode, InodeData& inodeData,
                                                 const RangeLock& request,
                                                 BlockingMode blockingMode, LockWait& wait)
      LYR_REQUIRES(table_.mutex());
  LyrStatus askMasterForRangeLock(uint32_t inode, InodeData& inodeData, PendingRangeLock& pending,
                                  BlockingMode blockingMode) LYR_REQUIRES(table_.mutex());
  void undoRangeLock(uint32_t inode, const RangeLock& request,
                     const std::vector<RangeLockEntry>& replaced) LYR_EXCLUDES(table_.mutex());
  // Changes the inode's acquired ranges (when `change` says it did) and tells the master.
  void changeRangeLocks(uint32_t inode, const std::function<bool(RangeLocks&)>& change)
      LYR_REQUIRES(table_.mutex());

  MasterClient& masterClient_;
  ReplayLog& replayLog_;
  MutexPool& mutexPool_;
  WriteCache& writeCache_;
  const LockSemantics lockSemantics_;
};

}  // namespace lyr

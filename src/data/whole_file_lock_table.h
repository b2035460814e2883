// WholeFileLockTable: the data service's whole-file (flock) locks: each open inode's BsdLockState
// (inode_data.h), the requests that wait in it and their agreement with the master (from version
// 2.13.0), unlocking, the end of a released descriptor's lock, the master's unlock notices, the
// periodic report of held locks and the session routines that drop or revive them.
// Thread-safe. Takes the descriptor table's mutex itself (callers hold none of the service's
// locks); while a request is at the master its inode's state is `busy` and the mutex released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "data/lock_waits.h"
#include "master/master_client.h"
#include "protocol/lock_types.h"

namespace lyr {

class ReplayLog;

class WholeFileLockTable : public LockWaits {
 public:
  WholeFileLockTable(DescriptorTable& table, MasterClient& masterClient, ReplayLog& replayLog,
                     Clock& clock)
      : LockWaits(table, clock), masterClient_(masterClient), replayLog_(replayLog) {}

  void lockFile(uint64_t descriptor, FileLockMode mode, BlockingMode blockingMode)
      LYR_EXCLUDES(table_.mutex());
  // A pending request cannot be unlocked (status 1).
  void unlockFile(uint64_t descriptor) LYR_EXCLUDES(table_.mutex());

  // A release's steps: ends the descriptor's waiting request and waits until it has left (one
  // already at the master is granted first); then drops its lock, telling the master.
  void cancelLockRequest(uint32_t inode, uint64_t descriptor) LYR_EXCLUDES(table_.mutex());
  void dropLock(uint32_t inode, uint64_t descriptor) LYR_EXCLUDES(table_.mutex());

  // The master's notice that a lock of the inode went elsewhere: waiting requests look again.
  void handleFileUnlocked(const NetworkPacket& packet) LYR_EXCLUDES(table_.mutex());
  // The held-locks report; runs on the master connection's dispatcher thread, so it never
  // waits for the mutex and skips the period while a lock change is at the master.
  std::optional<std::unique_ptr<NetworkPacket>> fileLocksHeldReport() LYR_EXCLUDES(table_.mutex());
  void dropBsdLocksBeforeNewSession() LYR_EXCLUDES(table_.mutex());
  void recheckBsdLocksAfterReconnect() LYR_EXCLUDES(table_.mutex());

 private:
  std::optional<std::unique_ptr<NetworkPacket>> fileLocksHeldReportLocked()
      LYR_REQUIRES(table_.mutex());
  void negotiateBsdLock(uint32_t inode, InodeData& inodeData, BsdLock& request,
                        BlockingMode blockingMode, LockWait& wait) LYR_REQUIRES(table_.mutex());
  LyrStatus askMasterForBsdLock(uint32_t inode, InodeData& inodeData, FileLockMode mode,
                                BlockingMode blockingMode) LYR_REQUIRES(table_.mutex());
  void dropBsdLock(uint32_t inode, uint64_t descriptor) LYR_REQUIRES(table_.mutex());

  MasterClient& masterClient_;
  ReplayLog& replayLog_;
};

}  // namespace lyr

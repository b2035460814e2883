// The master's locks, shared by every client session: whole-file locks (each session holds at
// most one mode per inode, for all its descriptors), byte-range lock sets (each session's
// complete set per inode, replaced by every update), the sessions waiting to be told that
// locks went (a refused blocking request), the mandatory-lock announcements with their change
// ids and confirmation mode, the acknowledgements that came back, and what the clients'
// periodic lock reports said that the master does not hold.
// Results are values: a status and the notices to push; the caller posts the notices.
// Thread-safe: one mutex guards everything; nothing calls out while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/lyr_status.h"
#include "protocol/lock_messages.h"
#include "protocol/lock_types.h"
#include "tests/cluster/change_notices.h"

namespace lyr::test {

class LockModel {
 public:
  struct Outcome {
    LyrStatus status = LyrStatus::kOk;
    std::vector<SessionNotice> notices;
  };
  // One lock as the listings show it: a whole-file lock has start 0 and end 0.
  struct HeldLock {
    uint32_t inode = 0;
    uint32_t sessionId = 0;
    LockedRange range;
  };
  struct Acknowledgement {
    uint32_t sessionId = 0;
    uint32_t inode = 0;
    uint64_t changeId = 0;
    bool operator==(const Acknowledgement&) const = default;
  };
  // The sessions that have an inode open: they hear of its mandatory locks.
  using OpenSessions = std::function<std::vector<uint32_t>(uint32_t inode)>;

  explicit LockModel(OpenSessions openSessions);

  // Granted (kOk) unless another session holds a conflicting lock: kAlreadyLocked, and a
  // blocking requester is told (4574) when the inode's whole-file locks change.
  Outcome lockFile(uint32_t sessionId, uint32_t inode, FileLockMode mode, bool nonBlocking);
  Outcome unlockFile(uint32_t sessionId, uint32_t inode);
  // `ranges` becomes the session's whole set on the inode unless a range overlaps a range of
  // another session and either is exclusive (kAlreadyLocked; a blocking requester is told
  // with 4592 of the next change). A change of the mandatory ranges is announced (4605).
  Outcome updateRangeLocks(uint32_t sessionId, uint32_t inode, bool nonBlocking,
                           std::vector<LockedRange> ranges);
  // The first range of another session that conflicts with `range`.
  std::optional<LockedRange> conflictWith(uint32_t sessionId, uint32_t inode,
                                          const LockedRange& range) const;
  // Everything the session holds or waits for goes; the others are told.
  std::vector<SessionNotice> releaseSession(uint32_t sessionId);

  // The announcement of the inode's mandatory locks for one session (re-sent when it opens the
  // file); none when the inode has none.
  std::optional<SessionNotice> mandatoryAnnouncement(uint32_t sessionId, uint32_t inode);
  void setConfirmationMode(ConfirmationMode mode);
  void acknowledge(uint32_t sessionId, uint32_t inode, uint64_t changeId);
  std::vector<Acknowledgement> acknowledgements() const;

  // Every lock, by inode, whole-file locks first.
  std::vector<HeldLock> allLocks() const;

  // The periodic reports: each disagreement with what the master holds is noted.
  void checkFileLocksReport(uint32_t sessionId, const std::vector<FileLockHeld>& report);
  void checkRangeLocksReport(uint32_t sessionId, const std::vector<RangeLocksOfInode>& report);
  std::vector<std::string> reportMismatches() const;

 private:
  struct InodeLocks {
    std::map<uint32_t, FileLockMode> fileLocks;                // by session
    std::map<uint32_t, std::vector<LockedRange>> rangeLocks;  // by session, non-empty sets
    std::set<uint32_t> fileWaiters;
    std::set<uint32_t> rangeWaiters;
  };

  // Callers hold mutex_.
  std::vector<SessionNotice> wakeFileWaiters(uint32_t inode, InodeLocks& locks);
  std::vector<SessionNotice> wakeRangeWaiters(uint32_t inode, InodeLocks& locks);
  std::map<uint32_t, std::vector<LockedRange>> mandatoryRanges(const InodeLocks& locks) const;
  std::vector<SessionNotice> announceMandatory(uint32_t inode, const InodeLocks& locks,
                                               std::set<uint32_t> audience);
  void dropIfEmpty(uint32_t inode);

  const OpenSessions openSessions_;

  mutable std::mutex mutex_;  // guards every field below
  std::map<uint32_t, InodeLocks> inodes_;
  ConfirmationMode confirmationMode_ = ConfirmationMode::kConfirm;
  uint64_t nextChangeId_ = 1;
  std::vector<Acknowledgement> acknowledgements_;
  std::vector<std::string> mismatches_;
};

// Do two ranges of different sessions exclude each other?
bool rangesConflict(const LockedRange& a, const LockedRange& b);

}  // namespace lyr::test

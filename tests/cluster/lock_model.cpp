/*
 * Decides who may hold whole-file and byte-range locks on each inode, and works out which sessions
 * must hear of a change. State sits in inodes_, one entry per inode with its holders and waiters,
 * and public methods that read or change it take mutex_ before calling the private helpers. A
 * refused blocking request leaves its session in a waiter set; a later change turns that set into
 * notices, after which the session has to ask again. Changes to mandatory ranges are announced
 * under rising change ids, which acknowledgements are checked against.
 */
#include "tests/cluster/lock_model.h"

#include <algorithm>

#include "tests/cluster/lock_server_messages.h"

namespace lyr::test {

namespace {

const char* modeName(FileLockMode mode) {
  return mode == FileLockMode::kShared ? "shared" : "exclusive";
}

// Text for the mismatch messages, such as "{0-10/1, 20-30/0}", with the raw flags after the slash.
// A size above 1 means that something already follows the opening brace, so a comma is due.
std::string rangesText(const std::vector<LockedRange>& ranges) {
  std::string text = "{";
  for (const LockedRange& r : ranges) {
    if (text.size() > 1) text += ", ";
    text += std::to_string(r.start) + "-" + std::to_string(r.end) + "/" + std::to_string(r.flags);
  }
  return text + "}";
}

}  // namespace

// The end is exclusive: 0-10 and 10-20 do not overlap, since 10 < 10 fails, while 0-10 and 5-15
// do. Overlapping ranges still coexist when both are shared.
bool rangesConflict(const LockedRange& a, const LockedRange& b) {
  bool overlap = a.start < b.end && b.start < a.end;
  return overlap && !(a.isShared() && b.isShared());
}

LockModel::LockModel(OpenSessions openSessions) : openSessions_(std::move(openSessions)) {}

// Waking grants nothing. Each waiter gets one notice and is forgotten, so a session that is
// refused again has to register again through a new blocking request.
std::vector<SessionNotice> LockModel::wakeFileWaiters(uint32_t inode, InodeLocks& locks) {
  std::vector<SessionNotice> notices;
  for (uint32_t waiter : locks.fileWaiters) {
    notices.push_back({waiter, server::buildFileUnlocked(inode)});
  }
  locks.fileWaiters.clear();
  return notices;
}

std::vector<SessionNotice> LockModel::wakeRangeWaiters(uint32_t inode, InodeLocks& locks) {
  std::vector<SessionNotice> notices;
  for (uint32_t waiter : locks.rangeWaiters) {
    notices.push_back({waiter, server::buildRangeLocksChanged(inode)});
  }
  locks.rangeWaiters.clear();
  return notices;
}

// Keeps inodes_ free of entries with neither holders nor waiters. Any InodeLocks reference to the
// inode may dangle afterwards, so callers do this last.
void LockModel::dropIfEmpty(uint32_t inode) {
  auto it = inodes_.find(inode);
  if (it == inodes_.end()) return;
  const InodeLocks& l = it->second;
  if (l.fileLocks.empty() && l.rangeLocks.empty() && l.fileWaiters.empty() &&
      l.rangeWaiters.empty()) {
    inodes_.erase(it);
  }
}

LockModel::Outcome LockModel::lockFile(uint32_t sessionId, uint32_t inode, FileLockMode mode,
                                       bool nonBlocking) {
  std::lock_guard lock(mutex_);
  InodeLocks& locks = inodes_[inode];
  for (const auto& [holder, held] : locks.fileLocks) {
    // A session's own lock never stands in its way, which lets it change mode. Going from shared
    // to exclusive still fails while another session holds a shared lock.
    if (holder == sessionId) continue;
    if (mode == FileLockMode::kExclusive || held == FileLockMode::kExclusive) {
      if (!nonBlocking) locks.fileWaiters.insert(sessionId);
      // The entry needs no dropIfEmpty here, because the conflicting holder keeps it non-empty.
      return {LyrStatus::kAlreadyLocked, {}};
    }
  }
  Outcome outcome;
  auto held = locks.fileLocks.find(sessionId);
  // Must be worked out before the mode is overwritten below. Only exclusive to shared makes room
  // for others; a new lock or an upgrade wakes nobody.
  bool downgrade = held != locks.fileLocks.end() && held->second == FileLockMode::kExclusive &&
                   mode == FileLockMode::kShared;
  locks.fileLocks[sessionId] = mode;
  // Done before the wake-up, so the session is not told of its own change.
  locks.fileWaiters.erase(sessionId);
  if (downgrade) outcome.notices = wakeFileWaiters(inode, locks);
  return outcome;
}

LockModel::Outcome LockModel::unlockFile(uint32_t sessionId, uint32_t inode) {
  std::lock_guard lock(mutex_);
  Outcome outcome;
  auto it = inodes_.find(inode);
  // Unlocking what is not held is no error: the default Outcome is kOk with no notices.
  if (it == inodes_.end()) return outcome;
  if (it->second.fileLocks.erase(sessionId) != 0) outcome.notices = wakeFileWaiters(inode, it->second);
  dropIfEmpty(inode);
  return outcome;
}

// Sessions without a mandatory range get no entry, so an empty map means the inode has none, and
// comparing two maps shows whether anything mandatory changed.
std::map<uint32_t, std::vector<LockedRange>> LockModel::mandatoryRanges(
    const InodeLocks& locks) const {
  std::map<uint32_t, std::vector<LockedRange>> result;
  for (const auto& [session, ranges] : locks.rangeLocks) {
    for (const LockedRange& range : ranges) {
      if (range.isMandatory()) result[session].push_back(range);
    }
  }
  return result;
}

// Sends the complete current mandatory set, not a difference, so an empty set tells the audience
// that the last such range went. Sessions holding any range on the inode are added to the given
// audience, and the set gives each session one notice. All notices of one change share a change
// id.
std::vector<SessionNotice> LockModel::announceMandatory(uint32_t inode, const InodeLocks& locks,
                                                        std::set<uint32_t> audience) {
  for (const auto& [session, ranges] : locks.rangeLocks) audience.insert(session);
  std::map<uint32_t, std::vector<LockedRange>> mandatory = mandatoryRanges(locks);
  uint64_t changeId = nextChangeId_++;
  std::vector<SessionNotice> notices;
  for (uint32_t session : audience) {
    notices.push_back({session, server::buildMandatoryLocksChanged(inode, changeId,
                                                                   confirmationMode_, mandatory)});
  }
  return notices;
}

LockModel::Outcome LockModel::updateRangeLocks(uint32_t sessionId, uint32_t inode,
                                               bool nonBlocking, std::vector<LockedRange> ranges) {
  // Asked before mutex_ is taken, because the callback is outside code and must not run under the
  // lock.
  std::vector<uint32_t> open = openSessions_(inode);
  std::lock_guard lock(mutex_);
  InodeLocks& locks = inodes_[inode];
  // The new set is accepted or refused as a whole: a single conflict returns before anything of
  // the session's previous set is altered.
  for (const auto& [holder, held] : locks.rangeLocks) {
    if (holder == sessionId) continue;
    for (const LockedRange& mine : ranges) {
      for (const LockedRange& theirs : held) {
        if (!rangesConflict(mine, theirs)) continue;
        if (!nonBlocking) locks.rangeWaiters.insert(sessionId);
        Outcome refused{LyrStatus::kAlreadyLocked, {}};
        dropIfEmpty(inode);
        return refused;
      }
    }
  }
  // Snapshot for the comparison further down; it has to be taken before the session's set is
  // replaced.
  auto before = mandatoryRanges(locks);
  std::vector<LockedRange> previous;
  if (auto it = locks.rangeLocks.find(sessionId); it != locks.rangeLocks.end()) {
    previous = it->second;
  }
  // An empty set is erased rather than stored, which keeps the rule that rangeLocks holds
  // non-empty sets only.
  if (ranges.empty()) {
    locks.rangeLocks.erase(sessionId);
  } else {
    locks.rangeLocks[sessionId] = std::move(ranges);
  }
  locks.rangeWaiters.erase(sessionId);
  Outcome outcome;
  const std::vector<LockedRange>* now = nullptr;
  if (auto it = locks.rangeLocks.find(sessionId); it != locks.rangeLocks.end()) now = &it->second;
  // Resending an identical set wakes nobody. The vectors are compared in order, so the same ranges
  // in another order count as a change.
  if (now == nullptr ? !previous.empty() : *now != previous) {
    outcome.notices = wakeRangeWaiters(inode, locks);
  }
  // Adding a non-mandatory range next to a mandatory one leaves both maps equal, so waiters may be
  // woken without any announcement.
  if (mandatoryRanges(locks) != before) {
    auto announced = announceMandatory(inode, locks, std::set<uint32_t>(open.begin(), open.end()));
    outcome.notices.insert(outcome.notices.end(), announced.begin(), announced.end());
  }
  dropIfEmpty(inode);
  return outcome;
}

// Searches holders in order of session id, and each holder's ranges in stored order. The hit is
// returned as a copy, so it stays valid after the mutex is released.
std::optional<LockedRange> LockModel::conflictWith(uint32_t sessionId, uint32_t inode,
                                                   const LockedRange& range) const {
  std::lock_guard lock(mutex_);
  auto it = inodes_.find(inode);
  if (it == inodes_.end()) return std::nullopt;
  for (const auto& [holder, held] : it->second.rangeLocks) {
    if (holder == sessionId) continue;
    for (const LockedRange& theirs : held) {
      if (rangesConflict(range, theirs)) return theirs;
    }
  }
  return std::nullopt;
}

// Works in two locked phases, because the open sessions must be looked up with mutex_ free: first
// collect the inodes where the session holds ranges, then look up their audiences, then lock again
// and release everything.
std::vector<SessionNotice> LockModel::releaseSession(uint32_t sessionId) {
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [inode, locks] : inodes_) {
      if (locks.rangeLocks.count(sessionId) != 0) open.emplace_back(inode, std::vector<uint32_t>{});
    }
  }
  for (auto& [inode, sessions] : open) sessions = openSessions_(inode);
  std::lock_guard lock(mutex_);
  std::vector<SessionNotice> notices;
  std::vector<uint32_t> inodes;
  // The keys are copied first because dropIfEmpty erases entries, which would invalidate an
  // iterator over inodes_ itself.
  for (auto& [inode, locks] : inodes_) inodes.push_back(inode);
  for (uint32_t inode : inodes) {
    InodeLocks& locks = inodes_[inode];
    // The session's own waits go before the wake-ups below, so no notice is made for it there.
    locks.fileWaiters.erase(sessionId);
    locks.rangeWaiters.erase(sessionId);
    if (locks.fileLocks.erase(sessionId) != 0) {
      auto woken = wakeFileWaiters(inode, locks);
      notices.insert(notices.end(), woken.begin(), woken.end());
    }
    auto held = locks.rangeLocks.find(sessionId);
    if (held != locks.rangeLocks.end()) {
      // Has to be read before the erase on the next step, which destroys the ranges.
      bool mandatory = std::any_of(held->second.begin(), held->second.end(),
                                   [](const LockedRange& r) { return r.isMandatory(); });
      locks.rangeLocks.erase(held);
      auto woken = wakeRangeWaiters(inode, locks);
      notices.insert(notices.end(), woken.begin(), woken.end());
      if (mandatory) {
        std::set<uint32_t> audience;
        for (const auto& [openInode, sessions] : open) {
          if (openInode == inode) audience.insert(sessions.begin(), sessions.end());
        }
        // With its ranges already erased, announceMandatory cannot add the leaving session back.
        audience.erase(sessionId);
        auto announced = announceMandatory(inode, locks, std::move(audience));
        notices.insert(notices.end(), announced.begin(), announced.end());
      }
    }
    dropIfEmpty(inode);
  }
  std::erase_if(notices, [&](const SessionNotice& n) { return n.sessionId == sessionId; });
  return notices;
}

// Takes a fresh change id even though no lock changed, so this announcement can be acknowledged on
// its own.
std::optional<SessionNotice> LockModel::mandatoryAnnouncement(uint32_t sessionId, uint32_t inode) {
  std::lock_guard lock(mutex_);
  auto it = inodes_.find(inode);
  if (it == inodes_.end()) return std::nullopt;
  auto mandatory = mandatoryRanges(it->second);
  if (mandatory.empty()) return std::nullopt;
  return SessionNotice{sessionId, server::buildMandatoryLocksChanged(
                                      inode, nextChangeId_++, confirmationMode_, mandatory)};
}

// Affects announcements built from now on; notices already handed out keep the mode they were
// built with.
void LockModel::setConfirmationMode(ConfirmationMode mode) {
  std::lock_guard lock(mutex_);
  confirmationMode_ = mode;
}

void LockModel::acknowledge(uint32_t sessionId, uint32_t inode, uint64_t changeId) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and nextChangeId_ is the next one to give. If it is 3, then 1 and 2 were
  // announced, while 0 and 3 are noted as mismatches. The acknowledgement is recorded in either
  // case.
  if (changeId == 0 || changeId >= nextChangeId_) {
    mismatches_.push_back("session " + std::to_string(sessionId) +
                          " acknowledged mandatory-lock change " + std::to_string(changeId) +
                          " of inode " + std::to_string(inode) + ", which was never announced");
  }
  acknowledgements_.push_back({sessionId, inode, changeId});
}

std::vector<LockModel::Acknowledgement> LockModel::acknowledgements() const {
  std::lock_guard lock(mutex_);
  return acknowledgements_;
}

std::vector<LockModel::HeldLock> LockModel::allLocks() const {
  std::lock_guard lock(mutex_);
  std::vector<HeldLock> result;
  for (const auto& [inode, locks] : inodes_) {
    for (const auto& [session, mode] : locks.fileLocks) {
      // A file lock has no range, so its mode is carried in the flags of a 0-0 range: kShared for
      // shared, 0 for exclusive.
      uint32_t flags = mode == FileLockMode::kShared ? LockedRange::kShared : 0;
      result.push_back({inode, session, LockedRange::fromFields(0, 0, flags)});
    }
    for (const auto& [session, ranges] : locks.rangeLocks) {
      for (const LockedRange& range : ranges) result.push_back({inode, session, range});
    }
  }
  return result;
}

void LockModel::checkFileLocksReport(uint32_t sessionId, const std::vector<FileLockHeld>& report) {
  std::lock_guard lock(mutex_);
  std::map<uint32_t, FileLockMode> reported;
  // If a report names an inode twice, the last mode counts.
  for (const FileLockHeld& held : report) reported[held.inode] = held.mode;
  for (const auto& [inode, locks] : inodes_) {
    auto held = locks.fileLocks.find(sessionId);
    if (held == locks.fileLocks.end()) continue;
    auto claim = reported.find(inode);
    if (claim == reported.end()) {
      mismatches_.push_back("session " + std::to_string(sessionId) + " left out its " +
                            modeName(held->second) + " lock of inode " + std::to_string(inode));
    } else if (claim->second != held->second) {
      mismatches_.push_back("session " + std::to_string(sessionId) + " reported a " +
                            modeName(claim->second) + " lock of inode " + std::to_string(inode) +
                            ", held " + modeName(held->second));
    }
    // Claims that match a held lock are taken out whether or not the mode agreed, so what remains
    // after the loop is exactly the locks the session does not hold.
    if (claim != reported.end()) reported.erase(claim);
  }
  for (const auto& [inode, mode] : reported) {
    mismatches_.push_back("session " + std::to_string(sessionId) + " reported a " +
                          modeName(mode) + " lock of inode " + std::to_string(inode) +
                          " that it does not hold");
  }
}

void LockModel::checkRangeLocksReport(uint32_t sessionId,
                                      const std::vector<RangeLocksOfInode>& report) {
  std::lock_guard lock(mutex_);
  std::map<uint32_t, std::vector<LockedRange>> reported;
  for (const RangeLocksOfInode& inode : report) reported[inode.inode] = inode.ranges;
  std::map<uint32_t, std::vector<LockedRange>> held;
  for (const auto& [inode, locks] : inodes_) {
    auto it = locks.rangeLocks.find(sessionId);
    if (it != locks.rangeLocks.end()) held[inode] = it->second;
  }
  for (const auto& [inode, ranges] : reported) {
    auto it = held.find(inode);
    // An inode without held ranges compares as an empty set, so reporting an empty set for it is
    // no mismatch. Order matters: the same ranges listed differently are noted.
    std::vector<LockedRange> master = it == held.end() ? std::vector<LockedRange>{} : it->second;
    if (master != ranges) {
      mismatches_.push_back("session " + std::to_string(sessionId) + " reported range locks " +
                            rangesText(ranges) + " of inode " + std::to_string(inode) +
                            ", held " + rangesText(master));
    }
    if (it != held.end()) held.erase(it);
  }
  // Only inodes the report did not mention are left in `held` by now.
  for (const auto& [inode, ranges] : held) {
    mismatches_.push_back("session " + std::to_string(sessionId) + " left out its range locks " +
                          rangesText(ranges) + " of inode " + std::to_string(inode));
  }
}

// Returns a copy of all mismatches so far; the list is never cleared.
std::vector<std::string> LockModel::reportMismatches() const {
  std::lock_guard lock(mutex_);
  return mismatches_;
}

}  // namespace lyr::test

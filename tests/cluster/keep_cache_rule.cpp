/*
 * Tracks a version per file and the version each session last saw, so that an open can tell
 * whether the session's cached pages are still current.
 */
#include "tests/cluster/keep_cache_rule.h"

namespace lyr::test {

bool KeepCacheRule::opened(uint64_t session, uint32_t inode) {
  std::lock_guard lock(mutex_);
  FileState& file = files_[inode];
  auto [known, first] = file.known.try_emplace(session, file.version);
  // A newly added session already holds the current version, so `first` is needed to answer false.
  const bool current = !first && known->second == file.version;
  known->second = file.version;
  return current;
}

void KeepCacheRule::dataChanged(uint64_t session, uint32_t inode) {
  std::lock_guard lock(mutex_);
  FileState& file = files_[inode];
  auto known = file.known.find(session);
  // Must be compared before the bump: a session at 3 of 3 moves to 4, one at 2 stays stale.
  const bool current = known != file.known.end() && known->second == file.version;
  ++file.version;
  // A session's own change leaves its cached pages current when they were before.
  if (current) known->second = file.version;
}

void KeepCacheRule::markOpenAnswer(uint64_t session, uint32_t inode, FileAttributes& attributes) {
  if (opened(session, inode)) {
    attributes.mode |= kKeepCacheModeBit;
  } else {
    attributes.mode &= static_cast<uint16_t>(~kKeepCacheModeBit);
  }
}

}  // namespace lyr::test

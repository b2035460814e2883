// The master's side of the lock messages: readers of the whole-file lock requests (4570,
// 4572), the range-lock set (4590), the conflict query (4593), the listings (4576, 4578), the
// clients' lock reports (4575, 4595) and the acknowledgement of a mandatory-lock change (4606);
// writers of the replies and of the pushed notices: a whole-file lock let go (4574), range
// locks changed (4592), mandatory locks changed (4605) and sharing restrictions dropped
// (4496). Requests are read exactly (version 0, no byte left over) and throw
// IncorrectDeserializationException otherwise.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/lyr_status.h"
#include "protocol/lock_messages.h"
#include "protocol/lock_types.h"
#include "protocol/packet.h"

namespace lyr::test::server {

// Wire values: never renumber.
inline constexpr uint32_t kLockFile = 4570;
inline constexpr uint32_t kUnlockFile = 4572;
inline constexpr uint32_t kFileUnlocked = 4574;
inline constexpr uint32_t kFileLocksHeld = 4575;
inline constexpr uint32_t kListLocks = 4576;
inline constexpr uint32_t kListOpenFiles = 4578;
inline constexpr uint32_t kUpdateRangeLocks = 4590;
inline constexpr uint32_t kRangeLocksChanged = 4592;
inline constexpr uint32_t kCanLockFileRange = 4593;
inline constexpr uint32_t kRangeLocksHeld = 4595;
inline constexpr uint32_t kMandatoryLocksChanged = 4605;
inline constexpr uint32_t kAcknowledgeMandatoryLocks = 4606;
inline constexpr uint32_t kReservedInodesErrors = 4496;

struct LockFileRequest {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  FileLockMode mode = FileLockMode::kExclusive;
  bool nonBlocking = false;
};
LockFileRequest readLockFile(const NetworkPacket& packet);

// 4572 unlockFile, 4576 listLocks and 4578 listOpenFiles: the message id and an inode.
struct InodeOnlyRequest {
  uint32_t messageId = 0;
  uint32_t inode = 0;
};
InodeOnlyRequest readInodeOnlyRequest(const NetworkPacket& packet, uint32_t type);

struct UpdateRangeLocksRequest {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  bool nonBlocking = false;
  std::vector<LockedRange> ranges;
};
UpdateRangeLocksRequest readUpdateRangeLocks(const NetworkPacket& packet);

struct CanLockFileRangeRequest {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  LockedRange range;
};
CanLockFileRangeRequest readCanLockFileRange(const NetworkPacket& packet);

std::vector<FileLockHeld> readFileLocksHeld(const NetworkPacket& packet);
std::vector<RangeLocksOfInode> readRangeLocksHeld(const NetworkPacket& packet);

struct MandatoryLocksAck {
  uint32_t inode = 0;
  uint64_t changeId = 0;
};
MandatoryLocksAck readAcknowledgeMandatoryLocks(const NetworkPacket& packet);

// ---- replies ----

NetworkPacket listLocksReply(uint32_t messageId, const std::vector<LockListRecord>& entries);
NetworkPacket listOpenFilesReply(uint32_t messageId, const std::vector<OpenFileListEntry>& entries);
// Version 1: the range held elsewhere that conflicts.
NetworkPacket canLockFileRangeConflict(uint32_t messageId, const LockedRange& range);

// ---- pushed notices ----

NetworkPacket buildFileUnlocked(uint32_t inode);
NetworkPacket buildRangeLocksChanged(uint32_t inode);
// The mandatory ranges every session holds on the inode, by session.
NetworkPacket buildMandatoryLocksChanged(uint32_t inode, uint64_t changeId, ConfirmationMode mode,
                                         const std::map<uint32_t, std::vector<LockedRange>>& locks);
NetworkPacket buildReservedInodesErrors(const std::vector<std::pair<uint32_t, LyrStatus>>& entries);

}  // namespace lyr::test::server

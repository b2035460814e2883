// Client-master messages for whole-file and byte-range locks, lock tests, the acknowledgement
// of mandatory-lock changes, the lock and open-file listings asked for by local tools, and the
// periodic reports of the locks this client holds. Request writers put kMessageIdPlaceholder
// in the message-id field; reply readers take the whole reply packet. Stateless: any thread.
// Readers throw IncorrectDeserializationException; writers cannot fail on input.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/lyr_status.h"
#include "protocol/common_replies.h"
#include "protocol/lock_types.h"
#include "protocol/packet.h"

namespace lyr {

// One lock of a listing. start 0 with end 0 stands for a whole-file lock.
struct LockListRecord {
  static constexpr uint64_t kMinWireSize = 4 + 5 + 4 + LockedRange::kWireSize;

  uint32_t inode = 0;
  std::string path;
  uint32_t sessionId = 0;  // session of the client holding the lock
  LockedRange range;

  bool operator==(const LockListRecord&) const = default;
};

// One open file of a listing; the three values are passed on to the tool uninterpreted.
struct OpenFileListEntry {
  static constexpr uint64_t kMinWireSize = 4 + 5 + 3 * 4;

  uint32_t inode = 0;
  std::string path;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  uint32_t value3 = 0;

  bool operator==(const OpenFileListEntry&) const = default;
};

void deserialize(WireReader& r, LockListRecord& entry);
void deserialize(WireReader& r, OpenFileListEntry& entry);

// An acquired whole-file lock in the periodic report.
struct FileLockHeld {
  uint32_t inode = 0;
  FileLockMode mode = FileLockMode::kExclusive;
};

// The acquired range locks of one inode in the periodic report (at least one range).
struct RangeLocksOfInode {
  uint32_t inode = 0;
  std::vector<LockedRange> ranges;
};

uint64_t serializedSize(const FileLockHeld& lock);
void serialize(WireWriter& w, const FileLockHeld& lock);
uint64_t serializedSize(const RangeLocksOfInode& locks);
void serialize(WireWriter& w, const RangeLocksOfInode& locks);

namespace cltoma {

namespace lockFile {
inline constexpr uint32_t kType = 4570;
// Flag bits of the request: wire values, never renumber.
inline constexpr uint32_t kSharedFlag = 0x1;
inline constexpr uint32_t kNonBlockingFlag = 0x2;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, FileLockMode mode,
                        BlockingMode blocking);
}  // namespace lockFile

namespace unlockFile {
inline constexpr uint32_t kType = 4572;
NetworkPacket serialize(uint32_t messageId, uint32_t inode);
}  // namespace unlockFile

// One-way report, no message id; entries in ascending inode order, each inode once.
namespace fileLocksHeld {
inline constexpr uint32_t kType = 4575;
NetworkPacket serialize(const std::vector<FileLockHeld>& locks);
}  // namespace fileLocksHeld

namespace listLocks {
inline constexpr uint32_t kType = 4576;
NetworkPacket serialize(uint32_t messageId, uint32_t inode);
}  // namespace listLocks

namespace listOpenFiles {
inline constexpr uint32_t kType = 4578;
NetworkPacket serialize(uint32_t messageId, uint32_t inode);
}  // namespace listOpenFiles

// `ranges` is the whole set the client wants to hold on the inode after the change.
namespace updateRangeLocks {
inline constexpr uint32_t kType = 4590;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, BlockingMode blocking,
                        const std::vector<LockedRange>& ranges);
}  // namespace updateRangeLocks

namespace canLockFileRange {
inline constexpr uint32_t kType = 4593;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, const LockedRange& range);
}  // namespace canLockFileRange

// One-way report, no message id; inodes in ascending order.
namespace rangeLocksHeld {
inline constexpr uint32_t kType = 4595;
NetworkPacket serialize(const std::vector<RangeLocksOfInode>& inodes);
}  // namespace rangeLocksHeld

// One-way answer to a mandatory-lock change notice, no message id.
namespace acknowledgeRemoteMandatoryLocks {
inline constexpr uint32_t kType = 4606;
NetworkPacket serialize(uint32_t inode, uint64_t changeId);
}  // namespace acknowledgeRemoteMandatoryLocks

}  // namespace cltoma

namespace matocl {

// Status-only replies (version 0).
namespace lockFile {
inline constexpr uint32_t kType = 4571;
MessageIdAndStatus deserialize(std::span<const uint8_t> packet);
}  // namespace lockFile

namespace unlockFile {
inline constexpr uint32_t kType = 4573;
MessageIdAndStatus deserialize(std::span<const uint8_t> packet);
}  // namespace unlockFile

namespace updateRangeLocks {
inline constexpr uint32_t kType = 4591;
MessageIdAndStatus deserialize(std::span<const uint8_t> packet);
}  // namespace updateRangeLocks

// Pushed notices (version 0, no message id): the inode whose locks a waiter should recheck.
namespace fileUnlocked {
inline constexpr uint32_t kType = 4574;
uint32_t deserialize(std::span<const uint8_t> packet);
}  // namespace fileUnlocked

namespace rangeLocksChanged {
inline constexpr uint32_t kType = 4592;
uint32_t deserialize(std::span<const uint8_t> packet);
}  // namespace rangeLocksChanged

// Pushed when the mandatory locks of an inode change: the mandatory ranges of every session
// holding some, by session id (a session id that repeats keeps its first entry).
namespace mandatoryLocksChanged {
inline constexpr uint32_t kType = 4605;
struct Notice {
  uint32_t inode = 0;
  uint64_t changeId = 0;  // echoed in the acknowledgement
  ConfirmationMode confirmationMode = ConfirmationMode::kNone;
  std::map<uint32_t, std::vector<LockedRange>> locks;
};
Notice deserialize(std::span<const uint8_t> packet);
}  // namespace mandatoryLocksChanged

// Pushed when the master no longer honours the sharing restrictions of some inodes this client
// reported open; a status byte above the known ones is read as the first unknown code.
namespace reservedInodesErrors {
inline constexpr uint32_t kType = 4496;
struct Entry {
  uint32_t inode = 0;
  LyrStatus status = LyrStatus::kOk;
  bool operator==(const Entry&) const = default;
};
std::vector<Entry> deserialize(std::span<const uint8_t> packet);
}  // namespace reservedInodesErrors

// Version 0: the status form (a failure); version 1: the records.
namespace listLocks {
inline constexpr uint32_t kType = 4577;
struct Records {
  uint32_t messageId = 0;
  std::vector<LockListRecord> entries;
};
MessageIdAndStatus deserializeStatus(std::span<const uint8_t> packet);
Records deserialize(std::span<const uint8_t> packet);
}  // namespace listLocks

namespace listOpenFiles {
inline constexpr uint32_t kType = 4579;
struct Records {
  uint32_t messageId = 0;
  std::vector<OpenFileListEntry> entries;
};
MessageIdAndStatus deserializeStatus(std::span<const uint8_t> packet);
Records deserialize(std::span<const uint8_t> packet);
}  // namespace listOpenFiles

// Version 0: the status form (0 = the range is free); version 1: the conflicting lock.
namespace canLockFileRange {
inline constexpr uint32_t kType = 4594;
struct Conflict {
  uint32_t messageId = 0;
  LockedRange range;
};
MessageIdAndStatus deserializeStatus(std::span<const uint8_t> packet);
Conflict deserialize(std::span<const uint8_t> packet);
}  // namespace canLockFileRange

}  // namespace matocl

}  // namespace lyr

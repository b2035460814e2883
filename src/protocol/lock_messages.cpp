/*
 * Turns lock requests into packets for the master, and its replies and pushed notices into plain
 * values. The writers under cltoma pass their fields to buildVersionedPacket in wire order, with
 * kRequestVersion. The readers under matocl either hand the packet to readStatusForm or open it
 * with openReply, read the fields in the order sent and finish with expectEnd. For the listings
 * and the lock test one packet type has two forms told apart by version, so the caller must know
 * the version before choosing deserializeStatus or deserialize.
 */
#include "protocol/lock_messages.h"

#include <algorithm>

#include "protocol/typed_replies.h"

namespace lyr {

namespace {

constexpr uint32_t kRequestVersion = 0;
// Separates data from status where both share a packet type: the two listings and the conflicting
// range of a lock test.
constexpr uint32_t kRecordsVersion = 1;

// For notices whose body is one inode. There is no message id to return, so the caller cannot pair
// the result with a request. A field added to such a notice must be read before expectEnd.
uint32_t readInodeNotice(std::span<const uint8_t> packet, uint32_t type, std::string_view name) {
  WireReader r = openReply(packet, type, name, 0);
  uint32_t inode = r.u32();
  r.expectEnd();
  return inode;
}

// Needs only a messageId member and an entries member; the type of entries selects the deserialize
// overload, which lets both listings share this body.
template <class Records>
Records readRecords(std::span<const uint8_t> packet, uint32_t type, std::string_view name) {
  WireReader r = openReply(packet, type, name, kRecordsVersion);
  Records records;
  records.messageId = r.u32();
  deserialize(r, records.entries);
  r.expectEnd();
  return records;
}

}  // namespace

// The argument order is the wire order. The range is filled field by field, not through the
// checking LockedRange constructor, so the start 0, end 0 of a whole-file lock can be read.
void deserialize(WireReader& r, LockListRecord& entry) {
  deserializeFields(r, entry.inode, entry.path, entry.sessionId, entry.range);
}

void deserialize(WireReader& r, OpenFileListEntry& entry) {
  deserializeFields(r, entry.inode, entry.path, entry.value1, entry.value2, entry.value3);
}

// Inode (4 bytes) plus mode (1 byte). It must equal what serialize writes below, so a change to
// one needs the other: three locks make 15 bytes of entries.
uint64_t serializedSize(const FileLockHeld&) { return 4 + 1; }

void serialize(WireWriter& w, const FileLockHeld& lock) {
  w.u32(lock.inode);
  w.u8(static_cast<uint8_t>(lock.mode));
}

// The inode's 4 bytes plus the size of the range list, in which each range accounts for 20 bytes.
uint64_t serializedSize(const RangeLocksOfInode& locks) {
  return 4 + serializedSize(locks.ranges);
}

void serialize(WireWriter& w, const RangeLocksOfInode& locks) {
  serializeFields(w, locks.inode, locks.ranges);
}

namespace cltoma {

NetworkPacket lockFile::serialize(uint32_t messageId, uint32_t inode, FileLockMode mode,
                                  BlockingMode blocking) {
  // Exclusive and blocking are the absence of a bit: an exclusive blocking request sends 0, a
  // shared non-blocking one 0x1 | 0x2 = 3.
  uint32_t flags = 0;
  if (mode == FileLockMode::kShared) flags |= kSharedFlag;
  if (blocking == BlockingMode::kNonBlocking) flags |= kNonBlockingFlag;
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, flags);
}

NetworkPacket unlockFile::serialize(uint32_t messageId, uint32_t inode) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode);
}

// Writes the entries as given. The caller keeps the ascending order and the single entry per
// inode, as nothing here sorts or checks.
NetworkPacket fileLocksHeld::serialize(const std::vector<FileLockHeld>& locks) {
  return buildVersionedPacket(kType, kRequestVersion, locks);
}

NetworkPacket listLocks::serialize(uint32_t messageId, uint32_t inode) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode);
}

NetworkPacket listOpenFiles::serialize(uint32_t messageId, uint32_t inode) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode);
}

// An empty `ranges` is still sent: as the list is the whole wanted set, it means the client wants
// to hold nothing on the inode.
NetworkPacket updateRangeLocks::serialize(uint32_t messageId, uint32_t inode,
                                          BlockingMode blocking,
                                          const std::vector<LockedRange>& ranges) {
  // A plain 0 or 1 here, whereas lockFile puts non-blocking into bit 0x2 of its flags word; the
  // two encodings are not interchangeable.
  uint32_t nonBlocking = blocking == BlockingMode::kNonBlocking ? 1 : 0;
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, nonBlocking, ranges);
}

NetworkPacket canLockFileRange::serialize(uint32_t messageId, uint32_t inode,
                                          const LockedRange& range) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, range);
}

NetworkPacket rangeLocksHeld::serialize(const std::vector<RangeLocksOfInode>& inodes) {
  return buildVersionedPacket(kType, kRequestVersion, inodes);
}

// Both values come from the mandatoryLocksChanged notice being answered, and an answer is due only
// when its confirmationMode is kConfirm.
NetworkPacket acknowledgeRemoteMandatoryLocks::serialize(uint32_t inode, uint64_t changeId) {
  return buildVersionedPacket(kType, kRequestVersion, inode, changeId);
}

}  // namespace cltoma

namespace matocl {

MessageIdAndStatus lockFile::deserialize(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::lockFile");
}

MessageIdAndStatus unlockFile::deserialize(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::unlockFile");
}

MessageIdAndStatus updateRangeLocks::deserialize(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::updateRangeLocks");
}

uint32_t fileUnlocked::deserialize(std::span<const uint8_t> packet) {
  return readInodeNotice(packet, kType, "matocl::fileUnlocked");
}

uint32_t rangeLocksChanged::deserialize(std::span<const uint8_t> packet) {
  return readInodeNotice(packet, kType, "matocl::rangeLocksChanged");
}

mandatoryLocksChanged::Notice mandatoryLocksChanged::deserialize(
    std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::mandatoryLocksChanged", 0);
  Notice notice;
  deserializeFields(r, notice.inode, notice.changeId, notice.confirmationMode, notice.locks);
  r.expectEnd();
  return notice;
}

std::vector<reservedInodesErrors::Entry> reservedInodesErrors::deserialize(
    std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::reservedInodesErrors", 0);
  // Read as raw pairs first, so that the status byte can be limited before it becomes a LyrStatus.
  std::vector<std::pair<uint32_t, uint8_t>> fields;
  deserialize(r, fields);
  r.expectEnd();
  std::vector<Entry> entries;
  entries.reserve(fields.size());
  for (auto [inode, status] : fields) {
    // Known codes lie below kLyrStatusCount and pass unchanged; larger bytes collapse to the count
    // itself. With a count of 50, say, 7 stays 7 and 200 becomes 50.
    entries.push_back(Entry{inode, LyrStatus{std::min(status, kLyrStatusCount)}});
  }
  return entries;
}

MessageIdAndStatus listLocks::deserializeStatus(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::listLocks");
}

listLocks::Records listLocks::deserialize(std::span<const uint8_t> packet) {
  // Records means listLocks::Records here, so the same call in listOpenFiles reads a different
  // entry type.
  return readRecords<Records>(packet, kType, "matocl::listLocks");
}

MessageIdAndStatus listOpenFiles::deserializeStatus(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::listOpenFiles");
}

listOpenFiles::Records listOpenFiles::deserialize(std::span<const uint8_t> packet) {
  return readRecords<Records>(packet, kType, "matocl::listOpenFiles");
}

MessageIdAndStatus canLockFileRange::deserializeStatus(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::canLockFileRange");
}

canLockFileRange::Conflict canLockFileRange::deserialize(std::span<const uint8_t> packet) {
  // This form carries a single conflicting lock, not a list: the message id, then one 20-byte
  // range.
  WireReader r = openReply(packet, kType, "matocl::canLockFileRange", kRecordsVersion);
  Conflict conflict;
  deserializeFields(r, conflict.messageId, conflict.range);
  r.expectEnd();
  return conflict;
}

}  // namespace matocl

}  // namespace lyr

/*
 * Translates between lock packets and the plain structs the handlers and the lock model use.
 * Readers go through readVersion0, or through openVersion0 when the records are decoded by hand,
 * and return values that own their data. Writers wrap each record in a small Wire struct whose
 * serializedSize and serialize overloads fix the layout, then pass the vector to
 * buildVersionedPacket. Replies carry the request's message id, pushed notices do not.
 */
#include "tests/cluster/lock_server_messages.h"

#include "protocol/serialization.h"
#include "tests/cluster/namespace_server_messages.h"

namespace lyr::test::server {

namespace {

// For the reports, whose records are read one at a time. Type and version are verified before the
// payload is opened, and the caller must finish with expectEnd.
WireReader openVersion0(const NetworkPacket& packet, uint32_t type, const char* name) {
  verifyPacketType(packet.bytes(), type, name);
  verifyPacketVersion(packet.bytes(), 0);
  return openPayload(packet.bytes());
}

// Names the message for readVersion0; it does not restrict the type, and others get the generic
// name.
const char* requestName(uint32_t type) {
  switch (type) {
    case kUnlockFile: return "cltoma::unlockFile";
    case kListLocks: return "cltoma::listLocks";
    case kListOpenFiles: return "cltoma::listOpenFiles";
    default: return "cltoma::request";
  }
}

// The records of the listings, in their wire order.
struct WireLockListEntry {
  // Borrowed from the caller's vector, so a wrapper is good only while that vector lives; the
  // packet is built before the writer returns.
  const LockListRecord* entry;
};
// Must count exactly what serialize writes below: inode, path, session id, then the range.
uint64_t serializedSize(const WireLockListEntry& e) {
  return 4 + stringSerializedSize(e.entry->path) + 4 + LockedRange::kWireSize;
}
void serialize(WireWriter& w, const WireLockListEntry& e) {
  w.u32(e.entry->inode);
  serializeString(w, e.entry->path);
  w.u32(e.entry->sessionId);
  serialize(w, e.entry->range);
}

struct WireOpenFileEntry {
  const OpenFileListEntry* entry;
};
uint64_t serializedSize(const WireOpenFileEntry& e) {
  // The inode takes 4 bytes, and the three u32 values after the path take the other 12.
  return 4 + stringSerializedSize(e.entry->path) + 12;
}
void serialize(WireWriter& w, const WireOpenFileEntry& e) {
  w.u32(e.entry->inode);
  serializeString(w, e.entry->path);
  w.u32(e.entry->value1);
  w.u32(e.entry->value2);
  w.u32(e.entry->value3);
}

struct WireSessionLocks {
  uint32_t sessionId;
  const std::vector<LockedRange>* ranges;
};
uint64_t serializedSize(const WireSessionLocks& s) {
  // The 8 bytes are the session id and the count written ahead of the ranges. With no ranges only
  // those 8 remain.
  return 8 + LockedRange::kWireSize * s.ranges->size();
}
void serialize(WireWriter& w, const WireSessionLocks& s) {
  w.u32(s.sessionId);
  serialize(w, *s.ranges);
}

struct WireInodeStatus {
  uint32_t inode;
  LyrStatus status;
};
// Four bytes of inode and one of status, which serialize narrows to a u8.
uint64_t serializedSize(const WireInodeStatus&) { return 5; }
void serialize(WireWriter& w, const WireInodeStatus& e) {
  w.u32(e.inode);
  w.u8(static_cast<uint8_t>(e.status));
}

}  // namespace

LockFileRequest readLockFile(const NetworkPacket& packet) {
  LockFileRequest q;
  uint32_t flags = 0;
  readVersion0(packet, kLockFile, "cltoma::lockFile", q.messageId, q.inode, flags);
  // Exclusive is the default: a request without the shared flag asks for an exclusive lock. Bits
  // other than the two tested here are ignored.
  q.mode = (flags & cltoma::lockFile::kSharedFlag) != 0 ? FileLockMode::kShared
                                                         : FileLockMode::kExclusive;
  q.nonBlocking = (flags & cltoma::lockFile::kNonBlockingFlag) != 0;
  return q;
}

InodeOnlyRequest readInodeOnlyRequest(const NetworkPacket& packet, uint32_t type) {
  InodeOnlyRequest q;
  readVersion0(packet, type, requestName(type), q.messageId, q.inode);
  return q;
}

UpdateRangeLocksRequest readUpdateRangeLocks(const NetworkPacket& packet) {
  UpdateRangeLocksRequest q;
  uint32_t nonBlocking = 0;
  readVersion0(packet, kUpdateRangeLocks, "cltoma::updateRangeLocks", q.messageId, q.inode,
               nonBlocking, q.ranges);
  // Travels as a u32; any non-zero value counts as true.
  q.nonBlocking = nonBlocking != 0;
  return q;
}

CanLockFileRangeRequest readCanLockFileRange(const NetworkPacket& packet) {
  CanLockFileRangeRequest q;
  readVersion0(packet, kCanLockFileRange, "cltoma::canLockFileRange", q.messageId, q.inode,
               q.range);
  return q;
}

std::vector<FileLockHeld> readFileLocksHeld(const NetworkPacket& packet) {
  WireReader r = openVersion0(packet, kFileLocksHeld, "cltoma::fileLocksHeld");
  uint32_t count = r.u32();
  // A record is 5 bytes, a u32 inode and a u8 mode. The check comes before the count sizes the
  // vector below, so a count it refuses never reaches the allocation.
  r.requireElements(count, 5);
  std::vector<FileLockHeld> locks(count);
  for (FileLockHeld& lock : locks) {
    lock.inode = r.u32();
    uint8_t mode = r.u8();
    // Only 0 and 1 may be cast to FileLockMode; any other byte rejects the whole report.
    if (mode > 1) throw IncorrectDeserializationException("bad lock mode " + std::to_string(mode));
    lock.mode = static_cast<FileLockMode>(mode);
  }
  // Bytes left after the last record mean that the count and the payload disagree.
  r.expectEnd();
  return locks;
}

std::vector<RangeLocksOfInode> readRangeLocksHeld(const NetworkPacket& packet) {
  WireReader r = openVersion0(packet, kRangeLocksHeld, "cltoma::rangeLocksHeld");
  uint32_t count = r.u32();
  // 8 is the smallest an inode's record can be: its u32 inode and the count of an empty range
  // list.
  r.requireElements(count, 8);
  std::vector<RangeLocksOfInode> inodes(count);
  for (RangeLocksOfInode& inode : inodes) {
    inode.inode = r.u32();
    deserialize(r, inode.ranges);
  }
  r.expectEnd();
  return inodes;
}

// Unlike the requests above, this message has no message id, so the inode comes first.
MandatoryLocksAck readAcknowledgeMandatoryLocks(const NetworkPacket& packet) {
  MandatoryLocksAck q;
  readVersion0(packet, kAcknowledgeMandatoryLocks, "cltoma::acknowledgeRemoteMandatoryLocks",
               q.inode, q.changeId);
  return q;
}

// Listing replies are built as version 1. An empty listing is still a full reply with no records.
NetworkPacket listLocksReply(uint32_t messageId, const std::vector<LockListRecord>& entries) {
  std::vector<WireLockListEntry> wire;
  for (const LockListRecord& entry : entries) wire.push_back({&entry});
  return buildVersionedPacket(kListLocks + 1, 1, messageId, wire);
}

NetworkPacket listOpenFilesReply(uint32_t messageId,
                                 const std::vector<OpenFileListEntry>& entries) {
  std::vector<WireOpenFileEntry> wire;
  for (const OpenFileListEntry& entry : entries) wire.push_back({&entry});
  return buildVersionedPacket(kListOpenFiles + 1, 1, messageId, wire);
}

NetworkPacket canLockFileRangeConflict(uint32_t messageId, const LockedRange& range) {
  return buildVersionedPacket(kCanLockFileRange + 1, 1, messageId, range);
}

// The notice names only the inode, so a woken client learns that something changed but not whether
// its lock would now be granted.
NetworkPacket buildFileUnlocked(uint32_t inode) {
  return buildVersionedPacket(kFileUnlocked, 0, inode);
}

NetworkPacket buildRangeLocksChanged(uint32_t inode) {
  return buildVersionedPacket(kRangeLocksChanged, 0, inode);
}

NetworkPacket buildMandatoryLocksChanged(uint32_t inode, uint64_t changeId, ConfirmationMode mode,
                                         const std::map<uint32_t, std::vector<LockedRange>>& locks) {
  std::vector<WireSessionLocks> wire;
  // Points at the vectors inside the caller's map, which avoids copying the ranges; the map must
  // stay unchanged until the packet is built.
  for (const auto& [session, ranges] : locks) wire.push_back({session, &ranges});
  return buildVersionedPacket(kMandatoryLocksChanged, 0, inode, changeId,
                              static_cast<uint8_t>(mode), wire);
}

// Entries keep the caller's order, and duplicates are written as given.
NetworkPacket buildReservedInodesErrors(
    const std::vector<std::pair<uint32_t, LyrStatus>>& entries) {
  std::vector<WireInodeStatus> wire;
  for (const auto& [inode, status] : entries) wire.push_back({inode, status});
  return buildVersionedPacket(kReservedInodesErrors, 0, wire);
}

}  // namespace lyr::test::server

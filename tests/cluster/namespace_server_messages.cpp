// Readers of the namespace requests and writers of the master's replies.
#include "tests/cluster/namespace_server_messages.h"

#include "protocol/common_replies.h"
#include "protocol/record_serialization.h"
#include "protocol/serialization.h"

namespace lyr::test::server {

namespace {

using U8Name = PelmoraString<uint8_t>;
using U32Value = PelmoraString<uint32_t>;

// The payload of a request (after the version word of a versioned type), read field by field;
// the request must end with its last field.
template <class... Fields>
void readExact(const NetworkPacket& packet, Fields&... fields) {
  // The argument order of the call is the wire order. Two neighbouring fields of the same width,
  // such as uid and gid, can be swapped without an error, so keep the order in step with the
  // message layout.
  WireReader r = openPayload(packet.bytes());
  deserializeFields(r, fields...);
  // Bytes left after the last field raise IncorrectDeserializationException, so a request with an
  // extra field is refused instead of being half understood.
  r.expectEnd();
}

// Decides two things below: how remove and rename requests encode their names, and whether
// attributesReply and nodeReply write a version word.
bool isVersioned(uint32_t type) { return PacketHeader::isVersionedType(type); }

}  // namespace

// ---- requests ----

InodeRequest readInodeRequest(const NetworkPacket& packet) {
  // Serves three request types whose last byte differs in meaning. The result does not carry the
  // type, so the caller must take it from the packet header before using `byte`. The payload is 4
  // + 4 + 4 + 4 + 1 = 17 bytes.
  InodeRequest q{};
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.byte);
  return q;
}

IdRequest readFsStats(const NetworkPacket& packet) {
  // The request has no inode, so `inode` keeps its default of 0.
  IdRequest q;
  readExact(packet, q.messageId);
  return q;
}

IdRequest readReadlink(const NetworkPacket& packet) {
  IdRequest q;
  readExact(packet, q.messageId, q.inode);
  return q;
}

// The version word of a release is already passed over when the payload is opened, which leaves
// the same two fields as in readlink.
IdRequest readRelease(const NetworkPacket& packet) { return readReadlink(packet); }

SetattrRequest readSetattr(const NetworkPacket& packet) {
  SetattrRequest q{};
  // The first uid and gid are the caller's; attrUid and attrGid are the values to set. They have
  // the same type, so a mix-up would go unnoticed here.
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.setMask, q.mode, q.attrUid, q.attrGid,
            q.atime, q.mtime, q.sugidClearMode);
  return q;
}

SymlinkRequest readSymlink(const NetworkPacket& packet) {
  SymlinkRequest q{};
  // The C++ type of a field selects its encoding. U8Name reads a one-byte length and the bare
  // bytes; std::string, used for the target, reads a four-byte length that counts a closing NUL.
  // Hence the local variable: reading into q.name directly would expect the other form.
  U8Name name;
  readExact(packet, q.messageId, q.parent, name, q.target, q.uid, q.gid);
  q.name = name;
  return q;
}

RemoveRequest readRemoveRequest(const NetworkPacket& packet) {
  RemoveRequest q{};
  // The same name has two forms: "abc" is 03 'a' 'b' 'c' in the unversioned requests and 00 00 00
  // 04 'a' 'b' 'c' 00 in the versioned ones. The result is the same, so the caller need not know
  // which form came in.
  if (isVersioned(packet.header().type)) {
    readExact(packet, q.messageId, q.parent, q.name, q.uid, q.gid);
  } else {
    U8Name name;
    readExact(packet, q.messageId, q.parent, name, q.uid, q.gid);
    q.name = name;
  }
  return q;
}

RenameRequest readRenameRequest(const NetworkPacket& packet) {
  RenameRequest q{};
  // Both names change their encoding together; a request does not mix the two forms.
  if (isVersioned(packet.header().type)) {
    readExact(packet, q.messageId, q.sourceParent, q.sourceName, q.destinationParent,
              q.destinationName, q.uid, q.gid);
  } else {
    U8Name source, destination;
    readExact(packet, q.messageId, q.sourceParent, source, q.destinationParent, destination,
              q.uid, q.gid);
    q.sourceName = source;
    q.destinationName = destination;
  }
  return q;
}

LinkRequest readLink(const NetworkPacket& packet) {
  LinkRequest q{};
  U8Name name;
  // The existing node comes first, then the directory and the name of the new entry.
  readExact(packet, q.messageId, q.inode, q.parent, name, q.uid, q.gid);
  q.name = name;
  return q;
}

LookupPathRequest readLookupPath(const NetworkPacket& packet) {
  LookupPathRequest q{};
  // The path is read as a std::string, so its length is not bound to the 255 bytes of a one-byte
  // length.
  readExact(packet, q.messageId, q.inode, q.path, q.flags, q.uid, q.gid);
  return q;
}

MknodRequest readMknod(const NetworkPacket& packet) {
  MknodRequest q{};
  U8Name name;
  // The name has a one-byte length here without a look at the packet's version. Mode and umask are
  // handed on separately; applying the mask is left to the caller.
  readExact(packet, q.messageId, q.parent, name, q.type, q.mode, q.umask, q.uid, q.gid, q.rdev);
  q.name = name;
  return q;
}

MkdirRequest readMkdir(const NetworkPacket& packet) {
  MkdirRequest q{};
  U8Name name;
  readExact(packet, q.messageId, q.parent, name, q.mode, q.umask, q.uid, q.gid, q.copySetGid);
  q.name = name;
  return q;
}

ExchangeRequest readExchangeData(const NetworkPacket& packet) {
  ExchangeRequest q{};
  readExact(packet, q.messageId, q.first, q.second, q.uid, q.gid);
  return q;
}

SnapshotRequest readMakeSnapshot(const NetworkPacket& packet) {
  SnapshotRequest q{};
  U8Name name;
  readExact(packet, q.messageId, q.source, q.destinationParent, name, q.uid, q.gid, q.flag);
  q.name = name;
  return q;
}

GetxattrRequest readGetxattr(const NetworkPacket& packet) {
  GetxattrRequest q{};
  U8Name name;
  // The flag stands before the caller's ids and the reply mode after the name, so the fixed-size
  // fields are not contiguous.
  readExact(packet, q.messageId, q.inode, q.flag, q.uid, q.gid, name, q.replyMode);
  q.name = name;
  return q;
}

SetxattrRequest readSetxattr(const NetworkPacket& packet) {
  SetxattrRequest q{};
  U8Name name;
  // A value has a four-byte length that counts just its own bytes, with no closing NUL, unlike a
  // std::string field.
  U32Value value;
  readExact(packet, q.messageId, q.inode, q.flag, q.uid, q.gid, name, value, q.mode);
  q.name = name;
  q.value = value;
  return q;
}

AclRequest readSetAcl(const NetworkPacket& packet) {
  AclRequest q{};
  // `replyFormat` stays 0 here, and `text` stays empty in the two readers below, because those
  // requests do not carry them.
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.type, q.text);
  return q;
}

AclRequest readGetAcl(const NetworkPacket& packet) {
  AclRequest q{};
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.type, q.replyFormat);
  return q;
}

AclRequest readDeleteAcl(const NetworkPacket& packet) {
  AclRequest q{};
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.type);
  return q;
}

GetPermissionsRequest readGetPermissions(const NetworkPacket& packet) {
  GetPermissionsRequest q{};
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.flags);
  return q;
}

SetPermissionsRequest readSetPermissions(const NetworkPacket& packet) {
  SetPermissionsRequest q{};
  WireReader r = openPayload(packet.bytes());
  // These three words are read to move past them and are then dropped.
  uint32_t values[3];
  deserializeFields(r, q.messageId, q.inode, q.uid, q.groups, q.flags, q.sugidClearMode,
                    values[0], values[1], values[2]);
  // Two counted lists follow the fixed part, with entries of 17 and then 13 bytes. The types of
  // both go into one vector in wire order, so the border between the lists is lost.
  for (uint64_t entrySize : {uint64_t{17}, uint64_t{13}}) {
    uint32_t count = r.u32();
    // Checked before the loop, so a count that the remaining bytes cannot hold is refused before
    // an entry is taken.
    r.requireElements(count, entrySize);
    for (uint32_t i = 0; i < count; ++i) {
      r.skip(8);
      q.permissionTypes.push_back(r.u8());
      // Eight bytes and the type byte are consumed by now, which leaves 17 - 9 = 8 or 13 - 9 = 4
      // bytes of the entry.
      r.skip(entrySize - 9);
    }
  }
  r.expectEnd();
  return q;
}

GetQuotaRequest readGetQuota(const NetworkPacket& packet) {
  GetQuotaRequest q{};
  // Here uid and gid come before the inode, the reverse of most readers above.
  readExact(packet, q.messageId, q.uid, q.gid, q.inode, q.ownerType);
  return q;
}

SubtreeSpecialIdsRequest readSubtreeSetSpecialIds(const NetworkPacket& packet) {
  SubtreeSpecialIdsRequest q{};
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.argument, q.role, q.ids);
  return q;
}

SubtreeSpecialIdsRequest readSubtreeGetSpecialIds(const NetworkPacket& packet) {
  SubtreeSpecialIdsRequest q{};
  // The get form ends after the role, so `ids` stays empty.
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.argument, q.role);
  return q;
}

SubtreeFlagsRequest readSubtreeSetFlags(const NetworkPacket& packet) {
  SubtreeFlagsRequest q{};
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.first, q.second);
  return q;
}

SubtreeFlagsRequest readSubtreeGetFlags(const NetworkPacket& packet) {
  SubtreeFlagsRequest q{};
  // `first` and `second` keep their default of 0, as the get form has no flag words.
  readExact(packet, q.messageId, q.inode, q.uid, q.gid);
  return q;
}

SharingOpenRequest readSharingOpen(const NetworkPacket& packet) {
  SharingOpenRequest q{};
  readExact(packet, q.messageId, q.inode, q.uid, q.gid, q.flags, q.accessMask, q.shareMode);
  return q;
}

UpdateAccessRequest readUpdateAccess(const NetworkPacket& packet) {
  UpdateAccessRequest q{};
  // The request carries no uid or gid, so the caller has no identity to check from it.
  readExact(packet, q.messageId, q.inode, q.accessMask, q.shareMode);
  return q;
}

std::vector<OpenInodeReport> readReservedInodesLegacy(const NetworkPacket& packet) {
  WireReader r = openPayload(packet.bytes());
  std::vector<OpenInodeReport> inodes;
  // There is no count: inodes run to the end of the payload, four bytes apiece. An empty payload
  // gives an empty list, and one to three stray bytes make the last read throw.
  inodes.reserve(r.bytesLeft() / 4);
  while (!r.atEnd()) inodes.push_back(OpenInodeReport{r.u32(), 0, 7});
  return inodes;
}

std::vector<OpenInodeReport> readReservedInodes(const NetworkPacket& packet) {
  WireReader r = openPayload(packet.bytes());
  uint32_t count = r.u32();
  // Must come before the vector is sized: a corrupt count would otherwise decide the allocation.
  // An entry is three words, 12 bytes, so a count of 2 with 12 bytes left is refused.
  r.requireElements(count, 12);
  std::vector<OpenInodeReport> inodes(count);
  for (OpenInodeReport& report : inodes) {
    report.inode = r.u32();
    report.accessMask = r.u32();
    report.shareMode = r.u32();
  }
  r.expectEnd();
  return inodes;
}

// ---- replies ----

NetworkPacket legacyStatus(uint32_t type, uint32_t messageId, LyrStatus status) {
  return buildPacket(type, messageId, status);
}

NetworkPacket versionedStatus(uint32_t type, uint32_t messageId, LyrStatus status) {
  // A status goes out as version 0, while the versioned replies with a body below use 1 or 2, so
  // the version word tells them apart.
  return buildVersionedPacket(type, 0, messageId, status);
}

NetworkPacket attributesReply(uint32_t type, uint32_t messageId,
                              const FileAttributes& attributes) {
  // `type` is the reply's type, for example 411 and not 410; it is written as given and also
  // decides whether a version word is present.
  if (isVersioned(type)) return buildVersionedPacket(type, 1, messageId, attributes);
  return buildPacket(type, messageId, attributes);
}

NetworkPacket nodeReply(uint32_t type, uint32_t messageId, uint32_t inode,
                        const FileAttributes& attributes) {
  if (isVersioned(type)) return buildVersionedPacket(type, 1, messageId, inode, attributes);
  return buildPacket(type, messageId, inode, attributes);
}

NetworkPacket fsStatsReply(uint32_t messageId, const VolumeStatistics& stats) {
  return buildPacket(kFsStats + 1, messageId, stats.totalSpace, stats.availableSpace,
                     stats.trashSpace, stats.reservedSpace, stats.inodes);
}

NetworkPacket readlinkReply(uint32_t messageId, const std::string& target) {
  return buildPacket(kReadlink + 1, messageId, target);
}

namespace {

// One listing entry: u8 name, inode, attributes; names longer than 255 bytes cannot exist.
struct WireDirectoryEntry {
  // Borrowed: the listing must outlive the wrapper, which holds while getDirReply builds its
  // packet.
  const DirectoryListingEntry* entry;
};
uint64_t serializedSize(const WireDirectoryEntry& e) {
  // Must equal what serialize writes. With 47 bytes of attributes an empty name gives 1 + 0 + 4 +
  // 47 = 52.
  return 1 + e.entry->name.size() + 4 + serializedSize(e.entry->attributes);
}
void serialize(WireWriter& w, const WireDirectoryEntry& e) {
  serialize(w, U8Name(e.entry->name));
  w.u32(e.entry->inode);
  serialize(w, e.entry->attributes);
}

struct WireQuotaEntry {
  const QuotaEntry* entry;
};
// One type byte, a four-byte id and six eight-byte words: 1 + 4 + 48 = 53.
uint64_t serializedSize(const WireQuotaEntry&) { return 53; }
void serialize(WireWriter& w, const WireQuotaEntry& e) {
  const QuotaEntry& q = *e.entry;
  w.u8(static_cast<uint8_t>(q.ownerType));
  w.u32(q.ownerId);
  w.u64(q.inodeLimit);
  w.u64(q.inodesUsed);
  // Two constant zero words hold their places between the inode and size figures; without them the
  // size limit would be read from the wrong offset.
  w.u64(0);
  w.u64(0);
  w.u64(q.sizeLimit);
  w.u64(q.sizeUsed);
}

struct WireAclBlock {
  const LyrAcl* acl;
};
uint64_t serializedSize(const WireAclBlock& b) {
  // The short form is a flag byte and four words, 9 bytes. The long form adds the mask and a
  // count, 15 bytes, and 7 per entry, so two entries give 29.
  return b.acl->isMinimal() ? 9 : 15 + 7 * b.acl->entries().size();
}
void serialize(WireWriter& w, const WireAclBlock& b) {
  const LyrAcl& acl = *b.acl;
  w.u8(acl.isMinimal() ? 1 : 0);
  w.u16(acl.owner());
  w.u16(acl.group());
  w.u16(acl.other());
  w.u16(acl.flags());
  // The leading flag byte tells the reader that the block ends here, without mask or count.
  if (acl.isMinimal()) return;
  w.u16(acl.mask());
  w.u32(static_cast<uint32_t>(acl.entries().size()));
  for (const LyrAcl::Entry& entry : acl.entries()) {
    w.u8(static_cast<uint8_t>(entry.type));
    w.u32(entry.id);
    w.u16(entry.permissions);
  }
}

}  // namespace

NetworkPacket getDirReply(uint32_t messageId, const std::vector<DirectoryListingEntry>& entries) {
  // PelmoraVector writes its elements with no count in front, so an empty listing is just the
  // message id. A std::vector would add a count word.
  PelmoraVector<WireDirectoryEntry> wire;
  wire.reserve(entries.size());
  for (const DirectoryListingEntry& entry : entries) wire.push_back(WireDirectoryEntry{&entry});
  return buildPacket(kGetDir + 1, messageId, wire);
}

NetworkPacket lookupPathReply(uint32_t messageId, const LookupPathResult& result) {
  return buildVersionedPacket(kLookupPath + 1, 2, messageId, result.inode, result.attributes,
                              result.name);
}

NetworkPacket renameReply(uint32_t messageId, const RenameResult& result) {
  return buildVersionedPacket(kRename + 1, 1, messageId, result.inode, result.attributes,
                              result.sourceParent, result.destinationParent);
}

NetworkPacket getxattrValueReply(uint32_t messageId, const std::string& value) {
  return buildPacket(kGetxattr + 1, messageId, U32Value(value));
}

NetworkPacket getxattrLengthReply(uint32_t messageId, uint32_t length) {
  // Has the same type as the value reply and no marker of its own. Length 0 and an empty value
  // give identical bytes, so the client must go by what it asked for.
  return buildPacket(kGetxattr + 1, messageId, length);
}

NetworkPacket getAclReply(uint32_t messageId, const std::string& text) {
  return buildVersionedPacket(kGetAcl + 1, 2, messageId, text);
}

NetworkPacket getPermissionsReply(uint32_t messageId, const NodePermissions& permissions) {
  // The two blocks follow each other without a separator; the second is found from the flag and
  // count of the first.
  return buildVersionedPacket(kGetPermissions + 1, 1, messageId, permissions.aclFlags,
                              permissions.attributes, WireAclBlock{&permissions.accessAcl},
                              WireAclBlock{&permissions.defaultAcl});
}

NetworkPacket getQuotaReply(uint32_t messageId, const std::vector<QuotaEntry>& entries) {
  // A std::vector on purpose: this reply has a count word before its entries, unlike the listing.
  std::vector<WireQuotaEntry> wire;
  for (const QuotaEntry& entry : entries) wire.push_back(WireQuotaEntry{&entry});
  return buildVersionedPacket(kGetQuota + 1, 1, messageId, wire);
}

NetworkPacket specialIdsReply(uint32_t messageId, const std::vector<uint32_t>& ids) {
  return buildVersionedPacket(kSubtreeGetSpecialIds + 1, 1, messageId, ids);
}

NetworkPacket subtreeFlagsReply(uint32_t messageId, uint64_t flags) {
  return buildVersionedPacket(kSubtreeGetFlags + 1, 1, messageId, flags);
}

NetworkPacket openReply(uint32_t messageId, const FileAttributes& attributes) {
  // Same body as sharingOpenReply, but without the version word.
  return buildPacket(kOpen + 1, messageId, attributes);
}

NetworkPacket setPermissionsReply(uint32_t messageId, uint32_t first, uint32_t second,
                                  uint32_t third) {
  return buildVersionedPacket(kSetPermissions + 1, 1, messageId, first, second, third);
}

NetworkPacket sharingOpenReply(uint32_t messageId, const FileAttributes& attributes) {
  return buildVersionedPacket(kSharingOpen + 1, 1, messageId, attributes);
}

}  // namespace lyr::test::server

/*
 * Turns namespace and attribute operations into master request packets and reads the replies back
 * into structs. A request is one call to a packet builder, in which the order and types of the
 * arguments define the wire layout; older requests go out without a version, newer ones with
 * version 0. A reply goes through a shared helper that is given the expected type, a name for the
 * message and, where the reply carries data, a function that reads its fields. No state is kept
 * between calls, so matching a reply to its request by message id is left to the caller.
 */
#include "protocol/namespace_messages.h"

#include "protocol/record_serialization.h"
#include "protocol/typed_replies.h"

namespace lyr {

namespace {

// Passed as the field reader to the reply helpers, for legacy and versioned replies alike; it
// reads just the fields both have in common, from the message id on.
MessageIdAndAttributes readMessageIdAndAttributes(WireReader& r) {
  MessageIdAndAttributes reply;
  deserializeFields(r, reply.messageId, reply.attributes);
  return reply;
}

// The inode comes between the message id and the attributes; symlink, renameLegacy, link, mknod
// and mkdir share this layout.
MessageIdInodeAndAttributes readMessageIdInodeAndAttributes(WireReader& r) {
  MessageIdInodeAndAttributes reply;
  deserializeFields(r, reply.messageId, reply.inode, reply.attributes);
  return reply;
}

}  // namespace

// The name is read through a PelmoraName because an entry carries it with a one-byte length, and
// is then moved into the plain string. An entry with an empty name takes 1 + 4 + 35 = 40 bytes.
void deserialize(WireReader& r, DirectoryEntry& entry) {
  PelmoraName name;
  deserializeFields(r, name, entry.inode, entry.attributes);
  entry.name = std::move(name);
}

// ---- requests ----

NetworkPacket cltoma::fsStats::serialize(uint32_t messageId) {
  // Within these definitions a bare kType is the constant of the namespace named in the function's
  // qualified name: 402 here, and 403 in matocl::fsStats.
  return serializeSingleU32Packet(kType, messageId);
}

// The type is a parameter because several requests share this layout; what the last byte means
// depends on it.
NetworkPacket serializeLegacyInodeRequest(uint32_t type, uint32_t messageId, uint32_t inode,
                                          uint32_t uid, uint32_t gid, uint8_t byte) {
  return buildPacket(type, messageId, inode, uid, gid, byte);
}

// Two pairs of ids travel: uid and gid straight after the inode, as in the other inode requests,
// and attributeUid and attributeGid after the mode. They have the same integer type, so swapped
// arguments would compile.
NetworkPacket cltoma::setattr::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                         uint32_t gid, uint8_t setMask, uint16_t mode,
                                         uint32_t attributeUid, uint32_t attributeGid,
                                         uint32_t atime, uint32_t mtime,
                                         SugidClearMode sugidClearMode) {
  return buildPacket(kType, messageId, inode, uid, gid, setMask, mode, attributeUid, attributeGid,
                     atime, mtime, sugidClearMode);
}

NetworkPacket cltoma::readlink::serialize(uint32_t messageId, uint32_t inode) {
  return buildPacket(kType, messageId, inode);
}

// The name is a PelmoraName and the target a std::string. Keep those types, since the packet
// builder sees nothing else that tells the two texts apart.
NetworkPacket cltoma::symlink::serialize(uint32_t messageId, uint32_t parent,
                                         const PelmoraName& name, const std::string& target,
                                         uint32_t uid, uint32_t gid) {
  return buildPacket(kType, messageId, parent, name, target, uid, gid);
}

// Takes the name as a PelmoraName, unlike buildRemoveRequest, which serves the versioned types
// with a std::string. A type number must go to the builder of its own family.
NetworkPacket serializeLegacyRemoveRequest(uint32_t type, uint32_t messageId, uint32_t parent,
                                           const PelmoraName& name, uint32_t uid, uint32_t gid) {
  return buildPacket(type, messageId, parent, name, uid, gid);
}

// Parent and name stay together, the source pair before the destination pair.
NetworkPacket cltoma::renameLegacy::serialize(uint32_t messageId, uint32_t sourceParent,
                                              const PelmoraName& sourceName,
                                              uint32_t destinationParent,
                                              const PelmoraName& destinationName, uint32_t uid,
                                              uint32_t gid) {
  return buildPacket(kType, messageId, sourceParent, sourceName, destinationParent, destinationName,
                     uid, gid);
}

// The existing node goes first, then the directory and name that the new link gets.
NetworkPacket cltoma::link::serialize(uint32_t messageId, uint32_t inode, uint32_t newParent,
                                      const PelmoraName& newName, uint32_t uid, uint32_t gid) {
  return buildPacket(kType, messageId, inode, newParent, newName, uid, gid);
}

NetworkPacket cltoma::makeSnapshot::serialize(uint32_t messageId, uint32_t sourceInode,
                                              uint32_t destinationParent,
                                              const PelmoraName& destinationName, uint32_t uid,
                                              uint32_t gid, uint8_t flag) {
  return buildPacket(kType, messageId, sourceInode, destinationParent, destinationName, uid, gid,
                     flag);
}

// The literal 0 after the type is the request version, here and in the builders below; the message
// id follows it.
NetworkPacket cltoma::lookupPath::build(uint32_t messageId, uint32_t inode, const std::string& path,
                                        uint8_t flags, uint32_t uid, uint32_t gid) {
  return buildVersionedPacket(kType, 0, messageId, inode, path, flags, uid, gid);
}

// Mode and umask are sent as separate fields, so the umask is not applied to the mode here.
NetworkPacket cltoma::mknod::serialize(uint32_t messageId, uint32_t parent, const PelmoraName& name,
                                       uint8_t nodeType, uint16_t mode, uint16_t umask,
                                       uint32_t uid, uint32_t gid, uint32_t rdev) {
  return buildVersionedPacket(kType, 0, messageId, parent, name, nodeType, mode, umask, uid, gid,
                              rdev);
}

// Same order as mknod, but without the node type and device number and with copySetGid as the last
// field.
NetworkPacket cltoma::mkdir::serialize(uint32_t messageId, uint32_t parent, const PelmoraName& name,
                                       uint16_t mode, uint16_t umask, uint32_t uid, uint32_t gid,
                                       bool copySetGid) {
  return buildVersionedPacket(kType, 0, messageId, parent, name, mode, umask, uid, gid, copySetGid);
}

// The removal checks and the removals differ in their type number alone, so the caller's type
// decides whether the master is asked to check or to remove.
NetworkPacket buildRemoveRequest(uint32_t type, uint32_t messageId, uint32_t parent,
                                 const std::string& name, uint32_t uid, uint32_t gid) {
  return buildVersionedPacket(type, 0, messageId, parent, name, uid, gid);
}

// The field order is that of the legacy rename, but both names are std::string here.
NetworkPacket cltoma::rename::serialize(uint32_t messageId, uint32_t sourceParent,
                                        const std::string& sourceName, uint32_t destinationParent,
                                        const std::string& destinationName, uint32_t uid,
                                        uint32_t gid) {
  return buildVersionedPacket(kType, 0, messageId, sourceParent, sourceName, destinationParent,
                              destinationName, uid, gid);
}

NetworkPacket cltoma::exchangeData::serialize(uint32_t messageId, uint32_t firstInode,
                                              uint32_t secondInode, uint32_t uid, uint32_t gid) {
  return buildVersionedPacket(kType, 0, messageId, firstInode, secondInode, uid, gid);
}

// ---- replies ----

matocl::fsStats::Reply matocl::fsStats::deserialize(const NetworkPacket& packet) {
  // There is no status form for this reply, so the result is a plain Reply and not a StatusOr.
  WireReader r = openReply(packet.bytes(), kType, "matocl::fsStats");
  Reply reply;
  LyrVolumeStats& s = reply.stats;
  // The fields add up to 4 + 4 * 8 + 4 = 40 bytes. They are read straight into reply.stats through
  // the reference, and expectEnd refuses a longer payload.
  deserializeFields(r, reply.messageId, s.totalSpace, s.availableSpace, s.thirdValue, s.fourthValue,
                    s.inodes);
  r.expectEnd();
  return reply;
}

// This and the six readers after it return the status as data: a status that reports a failure is
// a normal result here, not an exception.
MessageIdAndStatus matocl::access::deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::access");
}
MessageIdAndStatus matocl::unlinkLegacy::deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::unlinkLegacy");
}
MessageIdAndStatus matocl::rmdirLegacy::deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::rmdirLegacy");
}
MessageIdAndStatus matocl::makeSnapshot::deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::makeSnapshot");
}
// From here on the status replies belong to versioned types, yet the call is the same as for the
// legacy ones: the helper is told the type and no version.
MessageIdAndStatus matocl::canUnlink::deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::canUnlink");
}
MessageIdAndStatus matocl::canRmdir::deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::canRmdir");
}
MessageIdAndStatus matocl::exchangeData::deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::exchangeData");
}

// Legacy replies carry no version, so length tells the forms apart: a status takes 4 + 1 = 5
// bytes, while this data form takes 4 + 35 = 39.
StatusOr<MessageIdAndAttributes> matocl::setattr::deserialize(const NetworkPacket& packet) {
  return readLegacyReply<MessageIdAndAttributes>(packet, kType, "matocl::setattr",
                                                 readMessageIdAndAttributes);
}

StatusOr<matocl::readlink::PathReply> matocl::readlink::deserialize(const NetworkPacket& packet) {
  return readLegacyReply<PathReply>(packet, kType, "matocl::readlink", [](WireReader& r) {
    PathReply reply;
    deserializeFields(r, reply.messageId, reply.path);
    return reply;
  });
}

StatusOr<MessageIdInodeAndAttributes> matocl::symlink::deserialize(const NetworkPacket& packet) {
  return readLegacyReply<MessageIdInodeAndAttributes>(packet, kType, "matocl::symlink",
                                                      readMessageIdInodeAndAttributes);
}

StatusOr<MessageIdInodeAndAttributes> matocl::renameLegacy::deserialize(
    const NetworkPacket& packet) {
  return readLegacyReply<MessageIdInodeAndAttributes>(packet, kType, "matocl::renameLegacy",
                                                      readMessageIdInodeAndAttributes);
}

StatusOr<MessageIdInodeAndAttributes> matocl::link::deserialize(const NetworkPacket& packet) {
  return readLegacyReply<MessageIdInodeAndAttributes>(packet, kType, "matocl::link",
                                                      readMessageIdInodeAndAttributes);
}

// Three payload lengths matter: 4 bytes is an empty listing, 5 a status, and one entry with an
// empty name already makes 4 + 40 = 44.
StatusOr<matocl::getDir::EntriesReply> matocl::getDir::deserialize(const NetworkPacket& packet) {
  // Held in a variable because both paths below use it, so an empty listing and a filled one are
  // read by the same code.
  auto readEntries = [](WireReader& r) {
    EntriesReply reply;
    // The list is read as a PelmoraVector, the wire type, and then moved into the std::vector of
    // the reply.
    PelmoraVector<DirectoryEntry> entries;
    deserializeFields(r, reply.messageId, entries);
    reply.entries = std::move(entries);
    return reply;
  };
  // A listing with no entries is the message id alone: four bytes, one short of the status
  // form, so it is the data form and not a truncated status.
  verifyPacketType(packet.bytes(), kType, "matocl::getDir");
  if (deserializePacketHeader(packet.bytes()).length == sizeof(uint32_t)) {
    WireReader r = openPayload(packet.bytes());
    EntriesReply reply = readEntries(r);
    r.expectEnd();
    return reply;
  }
  return readLegacyReply<EntriesReply>(packet, kType, "matocl::getDir", readEntries);
}

StatusOr<matocl::lookupPath::Reply> matocl::lookupPath::deserialize(const NetworkPacket& packet) {
  // The listed versions are those of the data form. The version is handed to the reader because
  // the two layouts differ at their end.
  return readMultiVersionReply<Reply>(
      packet, kType, "matocl::lookupPath", {2, 1}, [](WireReader& r, uint32_t version) {
        Reply reply;
        LookupResult& l = reply.result;
        deserializeFields(r, reply.messageId, l.inode, l.attributes);
        // The name is the last field, so version 1 simply stops before it and the name keeps its
        // empty default.
        if (version == 2) deserialize(r, l.name);
        return reply;
      });
}

// The 1 is the version of the data form, here and in the readers below; the field reader starts at
// the message id.
StatusOr<MessageIdInodeAndAttributes> matocl::mknod::deserialize(const NetworkPacket& packet) {
  return readVersionedReply<MessageIdInodeAndAttributes>(packet, kType, "matocl::mknod", 1,
                                                         readMessageIdInodeAndAttributes);
}

StatusOr<MessageIdInodeAndAttributes> matocl::mkdir::deserialize(const NetworkPacket& packet) {
  return readVersionedReply<MessageIdInodeAndAttributes>(packet, kType, "matocl::mkdir", 1,
                                                         readMessageIdInodeAndAttributes);
}

// No inode comes back: the attributes in this reply belong to the parent directory, not to the
// removed node.
StatusOr<MessageIdAndAttributes> matocl::unlink::deserialize(const NetworkPacket& packet) {
  return readVersionedReply<MessageIdAndAttributes>(packet, kType, "matocl::unlink", 1,
                                                    readMessageIdAndAttributes);
}

StatusOr<MessageIdAndAttributes> matocl::rmdir::deserialize(const NetworkPacket& packet) {
  return readVersionedReply<MessageIdAndAttributes>(packet, kType, "matocl::rmdir", 1,
                                                    readMessageIdAndAttributes);
}

StatusOr<matocl::rename::Reply> matocl::rename::deserialize(const NetworkPacket& packet) {
  return readVersionedReply<Reply>(packet, kType, "matocl::rename", 1, [](WireReader& r) {
    Reply reply;
    // The moved node comes first, then the source and destination directories. From the message id
    // on that is 4 + 4 + 3 * 35 = 113 bytes. The three attribute blocks have the same type, so a
    // wrong order here would still compile and read without an error.
    deserializeFields(r, reply.messageId, reply.node.inode, reply.node.attributes,
                      reply.sourceParent, reply.destinationParent);
    return reply;
  });
}

}  // namespace lyr

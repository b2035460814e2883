/*
 * Turns extended-attribute, ACL and permission requests into packets, and reply packets back into
 * structs. The argument order in a field-list call is the wire layout, so a record's size, write
 * and read functions must name the same fields in the same order. Requests go out plain or with a
 * version; replies come back as a status, as data, or as either of the two, sorted out by shared
 * helpers. Nothing is kept between calls.
 */
#include "protocol/xattr_acl_messages.h"

#include "protocol/record_serialization.h"
#include "protocol/typed_replies.h"

namespace lyr {

// Adds up to kMinWireSize, 17: 8 bytes for target and 4 each for first and second leave 1 for
// type. A new field has to go into all three functions and that constant, or the size computed for
// the packet no longer matches what is written.
uint64_t serializedSize(const PermissionEntry& e) {
  return serializedSizeOf(e.target, e.type, e.first, e.second);
}
void serialize(WireWriter& w, const PermissionEntry& e) {
  serializeFields(w, e.target, e.type, e.first, e.second);
}
void deserialize(WireReader& r, PermissionEntry& e) {
  deserializeFields(r, e.target, e.type, e.first, e.second);
}

// The sum here is 8 + 1 + 4 = 13, with one value where the longer entry has two.
uint64_t serializedSize(const ShortPermissionEntry& e) {
  return serializedSizeOf(e.target, e.type, e.value);
}
void serialize(WireWriter& w, const ShortPermissionEntry& e) {
  serializeFields(w, e.target, e.type, e.value);
}
void deserialize(WireReader& r, ShortPermissionEntry& e) {
  deserializeFields(r, e.target, e.type, e.value);
}

// The fixed fields take 8 + 1 + 3 * 4 = 21 bytes, and kMinWireSize is 29, so two empty lists still
// cost 8. A change with one entry in each list takes 29 + 17 + 13 = 59 bytes.
uint64_t serializedSize(const PermissionsChange& c) {
  return serializedSizeOf(c.changeFlags, c.sugidClearMode, c.firstValue, c.secondValue,
                          c.thirdValue, c.entries, c.shortEntries);
}
void serialize(WireWriter& w, const PermissionsChange& c) {
  serializeFields(w, c.changeFlags, c.sugidClearMode, c.firstValue, c.secondValue, c.thirdValue,
                  c.entries, c.shortEntries);
}
void deserialize(WireReader& r, PermissionsChange& c) {
  deserializeFields(r, c.changeFlags, c.sugidClearMode, c.firstValue, c.secondValue, c.thirdValue,
                    c.entries, c.shortEntries);
}

namespace cltoma::getxattr {
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint8_t flagByte, uint32_t uid,
                        uint32_t gid, const PelmoraName& name, uint8_t replyMode) {
  return buildPacket(kType, messageId, inode, flagByte, uid, gid, name, replyMode);
}
}  // namespace cltoma::getxattr

namespace matocl::getxattr {
namespace {
constexpr const char* kName = "matocl::getxattr";
}  // namespace

// Both getxattr readers accept the same packet type, so the type cannot tell a value from a
// length; call this one only for a request sent with reply mode 0.
StatusOr<ValueReply> deserializeValue(const NetworkPacket& packet) {
  return readLegacyReply<ValueReply>(packet, kType, kName, [](WireReader& r) {
    ValueReply reply;
    // The declared type picks the encoding: this is the type setxattr writes its value with, while
    // getAcl reads its text as a plain std::string.
    XattrValue value;
    deserializeFields(r, reply.messageId, value);
    reply.value = std::move(value);
    return reply;
  });
}

// The data form is two 32-bit fields, 4 + 4 = 8 bytes, so it cannot be mistaken for a status form
// of at most 5.
StatusOr<LengthReply> deserializeLength(const NetworkPacket& packet) {
  return readLegacyReply<LengthReply>(packet, kType, kName, [](WireReader& r) {
    LengthReply reply;
    deserializeFields(r, reply.messageId, reply.length);
    return reply;
  });
}
}  // namespace matocl::getxattr

namespace cltoma::setxattr {
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint8_t flagByte, uint32_t uid,
                        uint32_t gid, const PelmoraName& name, const XattrValue& value,
                        SetxattrMode mode) {
  // The value is written in every mode, so a removal still carries an empty one ahead of the mode.
  return buildPacket(kType, messageId, inode, flagByte, uid, gid, name, value, mode);
}
}  // namespace cltoma::setxattr

namespace matocl::setxattr {
MessageIdAndStatus deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::setxattr");
}
}  // namespace matocl::setxattr

namespace cltoma::setAcl {
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        AclType aclType, const std::string& acl) {
  return buildVersionedPacket(kType, kVersion, messageId, inode, uid, gid, aclType, acl);
}
}  // namespace cltoma::setAcl

namespace matocl::setAcl {
MessageIdAndStatus deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::setAcl");
}
}  // namespace matocl::setAcl

namespace cltoma::getAcl {
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        AclType aclType, uint8_t replyFormat) {
  return buildVersionedPacket(kType, kVersion, messageId, inode, uid, gid, aclType, replyFormat);
}
}  // namespace cltoma::getAcl

namespace matocl::getAcl {
// A reply of version 1 goes to the status form and fails there; it is not tried as text. The
// setPermissions reader splits the other way, treating only version 0 as a status.
StatusOr<TextReply> deserialize(const NetworkPacket& packet) {
  return readVersionedReply<TextReply>(packet, kType, "matocl::getAcl", kTextVersion,
                                       [](WireReader& r) {
                                         TextReply reply;
                                         deserializeFields(r, reply.messageId, reply.acl);
                                         return reply;
                                       });
}
}  // namespace matocl::getAcl

namespace cltoma::deleteAcl {
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        AclType aclType) {
  return buildVersionedPacket(kType, 0, messageId, inode, uid, gid, aclType);
}
}  // namespace cltoma::deleteAcl

namespace matocl::deleteAcl {
MessageIdAndStatus deserialize(const NetworkPacket& packet) {
  return readStatusForm(packet.bytes(), kType, "matocl::deleteAcl");
}
}  // namespace matocl::deleteAcl

namespace cltoma::getPermissions {
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint64_t requestFlags) {
  return buildVersionedPacket(kType, 0, messageId, inode, uid, gid, requestFlags);
}
}  // namespace cltoma::getPermissions

namespace matocl::getPermissions {
Reply deserialize(const NetworkPacket& packet) {
  WireReader r = openReply(packet.bytes(), kType, "matocl::getPermissions", kVersion);
  Reply reply;
  deserializeFields(r, reply.messageId, reply.info.aclFlags, reply.info.attributes);
  // Both ACLs are read whatever aclFlags says. They share one reader, so access must come before
  // default, and expectEnd may run only after the second.
  reply.info.accessAcl.deserialize(r);
  reply.info.defaultAcl.deserialize(r);
  r.expectEnd();
  return reply;
}
}  // namespace matocl::getPermissions

namespace cltoma::setPermissions {
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                        const std::vector<uint32_t>& groups, const PermissionsChange& change) {
  // The other requests send a single gid; this one sends a list of groups in its place.
  return buildVersionedPacket(kType, 0, messageId, inode, uid, groups, change);
}
}  // namespace cltoma::setPermissions

namespace matocl::setPermissions {
StatusOr<ResultReply> deserialize(const NetworkPacket& packet) {
  return readDataUnlessStatusReply<ResultReply>(
      packet, kType, "matocl::setPermissions", kResultVersion, [](WireReader& r) {
        ResultReply reply;
        PermissionsChangeResult& result = reply.result;
        deserializeFields(r, reply.messageId, result.firstValue, result.secondValue,
                          result.thirdValue);
        return reply;
      });
}
}  // namespace matocl::setPermissions

}  // namespace lyr

// Requests and replies of the master protocol for extended attributes, POSIX ACLs and the
// permission pack of a node: getxattr (also the name list and lengths), setxattr (also
// removal), setAcl, getAcl, deleteAcl, getPermissions and setPermissions.
// Writers return a complete NetworkPacket and never throw. Readers take the whole reply packet,
// check its type, choose the form (payload length or version word) and throw
// IncorrectDeserializationException (AclEntryTypeOutOfRangeException for a bad entry type).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/file_attributes.h"
#include "protocol/attribute_enums.h"
#include "protocol/lyr_acl.h"
#include "protocol/packet.h"
#include "protocol/reply_variant.h"

namespace lyr {

using XattrValue = PelmoraString<uint32_t>;

// One entry of the first list of a permission change; carried, not interpreted.
struct PermissionEntry {
  static constexpr uint64_t kMinWireSize = 17;
  uint64_t target = 0;
  PermissionType type{};
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const PermissionEntry&) const = default;
};
uint64_t serializedSize(const PermissionEntry& entry);
void serialize(WireWriter& w, const PermissionEntry& entry);
void deserialize(WireReader& r, PermissionEntry& entry);

// One entry of the second list of a permission change; carried, not interpreted.
struct ShortPermissionEntry {
  static constexpr uint64_t kMinWireSize = 13;
  uint64_t target = 0;
  PermissionType type{};
  uint32_t value = 0;
  bool operator==(const ShortPermissionEntry&) const = default;
};
uint64_t serializedSize(const ShortPermissionEntry& entry);
void serialize(WireWriter& w, const ShortPermissionEntry& entry);
void deserialize(WireReader& r, ShortPermissionEntry& entry);

// A permission change as a local tool sends it; the client reads only bit 0 of changeFlags.
struct PermissionsChange {
  static constexpr uint64_t kChangeFlagRecursive = 1;  // apply to the whole subtree
  static constexpr uint64_t kMinWireSize = 29;

  uint64_t changeFlags = 0;
  SugidClearMode sugidClearMode{};
  uint32_t firstValue = 0;
  uint32_t secondValue = 0;
  uint32_t thirdValue = 0;
  std::vector<PermissionEntry> entries;
  std::vector<ShortPermissionEntry> shortEntries;
  bool operator==(const PermissionsChange&) const = default;
};
uint64_t serializedSize(const PermissionsChange& change);
void serialize(WireWriter& w, const PermissionsChange& change);
void deserialize(WireReader& r, PermissionsChange& change);

// The three values the master answers a permission change with; handed back to the tool.
struct PermissionsChangeResult {
  uint32_t firstValue = 0;
  uint32_t secondValue = 0;
  uint32_t thirdValue = 0;
  bool operator==(const PermissionsChangeResult&) const = default;
};

// Bits of PermissionsInfo::aclFlags.
inline constexpr uint64_t kHasAccessAcl = 1;
inline constexpr uint64_t kHasDefaultAcl = 2;

// The permission pack of a node. A fresh record holds flags 0, default attributes and two
// minimal all-zero ACLs (hashes computed).
struct PermissionsInfo {
  uint64_t aclFlags = 0;
  FileAttributes attributes;
  LyrAcl accessAcl;
  LyrAcl defaultAcl;
};

namespace cltoma::getxattr {
inline constexpr uint32_t kType = 478;
// What the reply carries.
inline constexpr uint8_t kReplyValue = 0;
inline constexpr uint8_t kReplyLength = 1;
// The empty name asks for the list of names, each followed by a 0 byte.
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint8_t flagByte, uint32_t uid,
                        uint32_t gid, const PelmoraName& name, uint8_t replyMode);
}  // namespace cltoma::getxattr

namespace matocl::getxattr {
inline constexpr uint32_t kType = 479;
struct ValueReply {
  uint32_t messageId = 0;
  std::string value;
};
struct LengthReply {
  uint32_t messageId = 0;
  uint32_t length = 0;
};
// A payload of at most 5 bytes is the legacy status form; otherwise the form the request asked
// for (reply mode 0: value, 1: length).
StatusOr<ValueReply> deserializeValue(const NetworkPacket& packet);
StatusOr<LengthReply> deserializeLength(const NetworkPacket& packet);
}  // namespace matocl::getxattr

namespace cltoma::setxattr {
inline constexpr uint32_t kType = 480;
// The value is empty for SetxattrMode::kRemove.
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint8_t flagByte, uint32_t uid,
                        uint32_t gid, const PelmoraName& name, const XattrValue& value,
                        SetxattrMode mode);
}  // namespace cltoma::setxattr

namespace matocl::setxattr {
inline constexpr uint32_t kType = 481;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::setxattr

namespace cltoma::setAcl {
inline constexpr uint32_t kType = 1531;
inline constexpr uint32_t kVersion = 1;
// `acl` is the text form of LyrAcl.
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        AclType aclType, const std::string& acl);
}  // namespace cltoma::setAcl

namespace matocl::setAcl {
inline constexpr uint32_t kType = 1532;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::setAcl

namespace cltoma::getAcl {
inline constexpr uint32_t kType = 1533;
inline constexpr uint32_t kVersion = 1;
// The reply format the client asks for: the ACL's text form.
inline constexpr uint8_t kReplyFormatText = 1;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        AclType aclType, uint8_t replyFormat);
}  // namespace cltoma::getAcl

namespace matocl::getAcl {
inline constexpr uint32_t kType = 1534;
inline constexpr uint32_t kTextVersion = 2;
struct TextReply {
  uint32_t messageId = 0;
  std::string acl;
};
// Version 2: the ACL's text form; any other version: the status form (which requires 0).
StatusOr<TextReply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::getAcl

namespace cltoma::deleteAcl {
inline constexpr uint32_t kType = 1535;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        AclType aclType);
}  // namespace cltoma::deleteAcl

namespace matocl::deleteAcl {
inline constexpr uint32_t kType = 1536;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::deleteAcl

namespace cltoma::getPermissions {
inline constexpr uint32_t kType = 4622;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint64_t requestFlags);
}  // namespace cltoma::getPermissions

namespace matocl::getPermissions {
inline constexpr uint32_t kType = 4623;
inline constexpr uint32_t kVersion = 1;
struct Reply {
  uint32_t messageId = 0;
  PermissionsInfo info;
};
// Version 1 only; there is no status form.
Reply deserialize(const NetworkPacket& packet);
}  // namespace matocl::getPermissions

namespace cltoma::setPermissions {
inline constexpr uint32_t kType = 4620;
// `groups` ends with the caller's primary group.
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                        const std::vector<uint32_t>& groups, const PermissionsChange& change);
}  // namespace cltoma::setPermissions

namespace matocl::setPermissions {
inline constexpr uint32_t kType = 4621;
inline constexpr uint32_t kResultVersion = 1;
struct ResultReply {
  uint32_t messageId = 0;
  PermissionsChangeResult result;
};
// Version 0: the status form; any other version: the result form (which requires 1).
StatusOr<ResultReply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::setPermissions

}  // namespace lyr

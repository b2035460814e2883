// The master's side of the namespace, attribute, extended-attribute, ACL, permission, quota,
// subtree and open/release messages: readers of the client's requests and writers of the
// master's replies, on the protocol's serialization primitives. Requests are read exactly:
// a short or long request throws IncorrectDeserializationException.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/file_attributes.h"
#include "core/lyr_status.h"
#include "protocol/lyr_acl.h"
#include "protocol/packet.h"
#include "protocol/serialization.h"
#include "tests/cluster/namespace_types.h"

namespace lyr::test::server {

// Reads a version-0 request of `type` whose payload is exactly `fields`, in order.
template <class... Fields>
void readVersion0(const NetworkPacket& packet, uint32_t type, const char* name,
                  Fields&... fields) {
  verifyPacketType(packet.bytes(), type, name);
  verifyPacketVersion(packet.bytes(), 0);
  WireReader r = openPayload(packet.bytes());
  deserializeFields(r, fields...);
  r.expectEnd();
}

// Request types (wire values: never renumber) and the reply type is the request type + 1.
enum NamespaceRequestType : uint32_t {
  kFsStats = 402, kAccess = 404, kSetattr = 410, kReadlink = 412, kSymlink = 414,
  kUnlinkLegacy = 420, kRmdirLegacy = 422, kRenameLegacy = 424, kLink = 426, kGetDir = 428,
  kOpen = 430, kMakeSnapshot = 468, kGetxattr = 478, kSetxattr = 480,
  kReservedInodesLegacy = 499, kMknod = 1416, kMkdir = 1418, kSetAcl = 1531, kGetAcl = 1533,
  kDeleteAcl = 1535, kGetQuota = 1541, kLookupPath = 4407, kCanUnlink = 4420,
  kCanRmdir = 4422, kUnlink = 4424, kRmdir = 4426, kRename = 4428, kSharingOpen = 4430,
  kExchangeData = 4484, kReservedInodes = 4499, kSubtreeSetSpecialIds = 4596,
  kSubtreeGetSpecialIds = 4598, kRelease = 4600, kUpdateAccess = 4602, kSetPermissions = 4620,
  kGetPermissions = 4622, kSubtreeSetFlags = 4638, kSubtreeGetFlags = 4640,
};

// ---- requests ----

// 404 access (mask), 428 getDir (flags), 430 open (flags): id, inode, uid, gid, one byte.
struct InodeRequest { uint32_t messageId, inode, uid, gid; uint8_t byte; };
InodeRequest readInodeRequest(const NetworkPacket& packet);

// 402 fsStats and 412 readlink (id, inode) and 4600 release (version, id, inode).
struct IdRequest { uint32_t messageId = 0; uint32_t inode = 0; };
IdRequest readFsStats(const NetworkPacket& packet);
IdRequest readReadlink(const NetworkPacket& packet);
IdRequest readRelease(const NetworkPacket& packet);

struct SetattrRequest {
  uint32_t messageId, inode, uid, gid;
  uint8_t setMask;
  uint16_t mode;
  uint32_t attrUid, attrGid, atime, mtime;
  uint8_t sugidClearMode;
};
SetattrRequest readSetattr(const NetworkPacket& packet);

struct SymlinkRequest { uint32_t messageId, parent; std::string name, target; uint32_t uid, gid; };
SymlinkRequest readSymlink(const NetworkPacket& packet);

// 420, 422 (u8 names) and 4420, 4422, 4424, 4426 (string names).
struct RemoveRequest { uint32_t messageId, parent; std::string name; uint32_t uid, gid; };
RemoveRequest readRemoveRequest(const NetworkPacket& packet);

// 424 (u8 names) and 4428 (string names).
struct RenameRequest {
  uint32_t messageId, sourceParent;
  std::string sourceName;
  uint32_t destinationParent;
  std::string destinationName;
  uint32_t uid, gid;
};
RenameRequest readRenameRequest(const NetworkPacket& packet);

struct LinkRequest { uint32_t messageId, inode, parent; std::string name; uint32_t uid, gid; };
LinkRequest readLink(const NetworkPacket& packet);

struct LookupPathRequest { uint32_t messageId, inode; std::string path; uint8_t flags; uint32_t uid, gid; };
LookupPathRequest readLookupPath(const NetworkPacket& packet);

struct MknodRequest {
  uint32_t messageId, parent;
  std::string name;
  uint8_t type;
  uint16_t mode, umask;
  uint32_t uid, gid, rdev;
};
MknodRequest readMknod(const NetworkPacket& packet);

struct MkdirRequest {
  uint32_t messageId, parent;
  std::string name;
  uint16_t mode, umask;
  uint32_t uid, gid;
  bool copySetGid;
};
MkdirRequest readMkdir(const NetworkPacket& packet);

struct ExchangeRequest { uint32_t messageId, first, second, uid, gid; };
ExchangeRequest readExchangeData(const NetworkPacket& packet);

struct SnapshotRequest {
  uint32_t messageId, source, destinationParent;
  std::string name;
  uint32_t uid, gid;
  uint8_t flag;
};
SnapshotRequest readMakeSnapshot(const NetworkPacket& packet);

struct GetxattrRequest { uint32_t messageId, inode; uint8_t flag; uint32_t uid, gid; std::string name; uint8_t replyMode; };
GetxattrRequest readGetxattr(const NetworkPacket& packet);

struct SetxattrRequest {
  uint32_t messageId, inode;
  uint8_t flag;
  uint32_t uid, gid;
  std::string name, value;
  uint8_t mode;
};
SetxattrRequest readSetxattr(const NetworkPacket& packet);

// 1531 setAcl (with text), 1533 getAcl (with reply format), 1535 deleteAcl.
struct AclRequest { uint32_t messageId, inode, uid, gid; AclType type; std::string text; uint8_t replyFormat = 0; };
AclRequest readSetAcl(const NetworkPacket& packet);
AclRequest readGetAcl(const NetworkPacket& packet);
AclRequest readDeleteAcl(const NetworkPacket& packet);

struct GetPermissionsRequest { uint32_t messageId, inode, uid, gid; uint64_t flags; };
GetPermissionsRequest readGetPermissions(const NetworkPacket& packet);

// 4620: the caller (uid and groups, the primary group last), the start node and the change;
// the change's values and entries are the tool's and are read but not interpreted.
struct SetPermissionsRequest {
  uint32_t messageId, inode, uid;
  std::vector<uint32_t> groups;
  uint64_t flags;  // bit 0: the whole subtree
  uint8_t sugidClearMode;
  std::vector<uint8_t> permissionTypes;  // of every entry of both lists
};
SetPermissionsRequest readSetPermissions(const NetworkPacket& packet);

struct GetQuotaRequest { uint32_t messageId, uid, gid, inode; uint8_t ownerType; };
GetQuotaRequest readGetQuota(const NetworkPacket& packet);

struct SubtreeSpecialIdsRequest {
  uint32_t messageId, inode, uid, gid, argument;
  uint8_t role;
  std::vector<uint32_t> ids;  // the set request only
};
SubtreeSpecialIdsRequest readSubtreeSetSpecialIds(const NetworkPacket& packet);
SubtreeSpecialIdsRequest readSubtreeGetSpecialIds(const NetworkPacket& packet);

struct SubtreeFlagsRequest { uint32_t messageId, inode, uid, gid; uint64_t first = 0, second = 0; };
SubtreeFlagsRequest readSubtreeSetFlags(const NetworkPacket& packet);
SubtreeFlagsRequest readSubtreeGetFlags(const NetworkPacket& packet);

struct SharingOpenRequest { uint32_t messageId, inode, uid, gid; uint8_t flags; uint32_t accessMask, shareMode; };
SharingOpenRequest readSharingOpen(const NetworkPacket& packet);

struct UpdateAccessRequest { uint32_t messageId, inode, accessMask, shareMode; };
UpdateAccessRequest readUpdateAccess(const NetworkPacket& packet);

// 499: bare inodes (neutral sharing words); 4499: version 0, count, then triples.
std::vector<OpenInodeReport> readReservedInodesLegacy(const NetworkPacket& packet);
std::vector<OpenInodeReport> readReservedInodes(const NetworkPacket& packet);

// ---- replies ----

NetworkPacket legacyStatus(uint32_t type, uint32_t messageId, LyrStatus status);
NetworkPacket versionedStatus(uint32_t type, uint32_t messageId, LyrStatus status);
// [version 1 for versioned types], id, attributes.
NetworkPacket attributesReply(uint32_t type, uint32_t messageId, const FileAttributes& attributes);
// [version 1 for versioned types], id, inode, attributes.
NetworkPacket nodeReply(uint32_t type, uint32_t messageId, uint32_t inode,
                        const FileAttributes& attributes);
NetworkPacket fsStatsReply(uint32_t messageId, const VolumeStatistics& stats);
NetworkPacket readlinkReply(uint32_t messageId, const std::string& target);
NetworkPacket getDirReply(uint32_t messageId, const std::vector<DirectoryListingEntry>& entries);
NetworkPacket lookupPathReply(uint32_t messageId, const LookupPathResult& result);
NetworkPacket renameReply(uint32_t messageId, const RenameResult& result);
NetworkPacket getxattrValueReply(uint32_t messageId, const std::string& value);
NetworkPacket getxattrLengthReply(uint32_t messageId, uint32_t length);
NetworkPacket getAclReply(uint32_t messageId, const std::string& text);
NetworkPacket getPermissionsReply(uint32_t messageId, const NodePermissions& permissions);
NetworkPacket getQuotaReply(uint32_t messageId, const std::vector<QuotaEntry>& entries);
NetworkPacket specialIdsReply(uint32_t messageId, const std::vector<uint32_t>& ids);
NetworkPacket subtreeFlagsReply(uint32_t messageId, uint64_t flags);
NetworkPacket openReply(uint32_t messageId, const FileAttributes& attributes);
NetworkPacket sharingOpenReply(uint32_t messageId, const FileAttributes& attributes);
// 4621 version 1: the three result values.
NetworkPacket setPermissionsReply(uint32_t messageId, uint32_t first, uint32_t second,
                                  uint32_t third);

}  // namespace lyr::test::server

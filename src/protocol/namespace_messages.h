// Requests and replies of the master protocol for the namespace and attributes: file-system
// statistics, access checks, setattr, symbolic and hard links, node creation, the removal checks
// and removals, renames, directory listing, path look-up, data exchange and snapshots.
// Writers return a complete NetworkPacket and never throw. Readers take the whole reply packet,
// check its type, choose the form (payload length for legacy replies, version word for
// versioned ones) and throw IncorrectDeserializationException. Names read from the wire are
// returned as they are; the metadata layer judges them. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/file_attributes.h"
#include "protocol/attribute_enums.h"
#include "protocol/packet.h"
#include "protocol/reply_variant.h"

namespace lyr {

// Volume statistics as the master reports them.
struct LyrVolumeStats {
  uint64_t totalSpace = 0;      // bytes
  uint64_t availableSpace = 0;  // bytes
  uint64_t thirdValue = 0;      // kept, not used by the client
  uint64_t fourthValue = 0;     // kept, not used by the client
  uint32_t inodes = 0;          // inodes in use
  bool operator==(const LyrVolumeStats&) const = default;
};

// One entry of a directory listing: [u8 name length][name][u32 inode][FileAttributes].
struct DirectoryEntry {
  static constexpr uint64_t kMinWireSize = 1 + 4 + 35;
  std::string name;
  uint32_t inode = 0;
  FileAttributes attributes;
  bool operator==(const DirectoryEntry&) const = default;
};
void deserialize(WireReader& r, DirectoryEntry& entry);

// A node: its inode and attributes.
struct NodeInfo {
  uint32_t inode = 0;
  FileAttributes attributes;
  bool operator==(const NodeInfo&) const = default;
};

// The result of a path look-up; the name is empty when the master did not send one.
struct LookupResult {
  uint32_t inode = 0;
  FileAttributes attributes;
  std::string name;
  bool operator==(const LookupResult&) const = default;
};

// Bits of the look-up flags.
inline constexpr uint8_t kLookupResolveSymlinks = 0x01;  // only together with the override bit
inline constexpr uint8_t kLookupCaseInsensitive = 0x02;
inline constexpr uint8_t kLookupOverrideSymlinks = 0x04;  // overrides the master's own setting

// ---- legacy requests ----

namespace cltoma::fsStats {
inline constexpr uint32_t kType = 402;
NetworkPacket serialize(uint32_t messageId);
}  // namespace cltoma::fsStats

// The legacy request of {message id, inode, uid, gid, one byte}: access (404, the access mask),
// getDir (428, flags 1) and open (430, the masked open flags).
NetworkPacket serializeLegacyInodeRequest(uint32_t type, uint32_t messageId, uint32_t inode,
                                          uint32_t uid, uint32_t gid, uint8_t byte);

namespace cltoma::access {
inline constexpr uint32_t kType = 404;
}  // namespace cltoma::access

namespace cltoma::setattr {
inline constexpr uint32_t kType = 410;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint8_t setMask, uint16_t mode, uint32_t attributeUid,
                        uint32_t attributeGid, uint32_t atime, uint32_t mtime,
                        SugidClearMode sugidClearMode);
}  // namespace cltoma::setattr

namespace cltoma::readlink {
inline constexpr uint32_t kType = 412;
NetworkPacket serialize(uint32_t messageId, uint32_t inode);
}  // namespace cltoma::readlink

namespace cltoma::symlink {
inline constexpr uint32_t kType = 414;
NetworkPacket serialize(uint32_t messageId, uint32_t parent, const PelmoraName& name,
                        const std::string& target, uint32_t uid, uint32_t gid);
}  // namespace cltoma::symlink

// The legacy removal of {message id, parent inode, name, uid, gid}: unlinkLegacy (420) and
// rmdirLegacy (422).
NetworkPacket serializeLegacyRemoveRequest(uint32_t type, uint32_t messageId, uint32_t parent,
                                           const PelmoraName& name, uint32_t uid, uint32_t gid);

namespace cltoma::unlinkLegacy {
inline constexpr uint32_t kType = 420;
}  // namespace cltoma::unlinkLegacy

namespace cltoma::rmdirLegacy {
inline constexpr uint32_t kType = 422;
}  // namespace cltoma::rmdirLegacy

namespace cltoma::renameLegacy {
inline constexpr uint32_t kType = 424;
NetworkPacket serialize(uint32_t messageId, uint32_t sourceParent, const PelmoraName& sourceName,
                        uint32_t destinationParent, const PelmoraName& destinationName,
                        uint32_t uid, uint32_t gid);
}  // namespace cltoma::renameLegacy

namespace cltoma::link {
inline constexpr uint32_t kType = 426;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t newParent,
                        const PelmoraName& newName, uint32_t uid, uint32_t gid);
}  // namespace cltoma::link

namespace cltoma::getDir {
inline constexpr uint32_t kType = 428;
inline constexpr uint8_t kFlags = 1;
}  // namespace cltoma::getDir

namespace cltoma::makeSnapshot {
inline constexpr uint32_t kType = 468;
NetworkPacket serialize(uint32_t messageId, uint32_t sourceInode, uint32_t destinationParent,
                        const PelmoraName& destinationName, uint32_t uid, uint32_t gid,
                        uint8_t flag);
}  // namespace cltoma::makeSnapshot

// ---- versioned requests (version 0) ----

namespace cltoma::lookupPath {
inline constexpr uint32_t kType = 4407;
NetworkPacket build(uint32_t messageId, uint32_t inode, const std::string& path, uint8_t flags,
                    uint32_t uid, uint32_t gid);
}  // namespace cltoma::lookupPath

namespace cltoma::mknod {
inline constexpr uint32_t kType = 1416;
// nodeType is a FileAttributes type letter; rdev is 0 except for device nodes.
NetworkPacket serialize(uint32_t messageId, uint32_t parent, const PelmoraName& name,
                        uint8_t nodeType, uint16_t mode, uint16_t umask, uint32_t uid, uint32_t gid,
                        uint32_t rdev);
}  // namespace cltoma::mknod

namespace cltoma::mkdir {
inline constexpr uint32_t kType = 1418;
NetworkPacket serialize(uint32_t messageId, uint32_t parent, const PelmoraName& name, uint16_t mode,
                        uint16_t umask, uint32_t uid, uint32_t gid, bool copySetGid);
}  // namespace cltoma::mkdir

// The versioned removal and removal check of {version 0, message id, parent inode, name string,
// uid, gid}: canUnlink (4420), canRmdir (4422), unlink (4424) and rmdir (4426).
NetworkPacket buildRemoveRequest(uint32_t type, uint32_t messageId, uint32_t parent,
                                 const std::string& name, uint32_t uid, uint32_t gid);

namespace cltoma::canUnlink {
inline constexpr uint32_t kType = 4420;
}  // namespace cltoma::canUnlink
namespace cltoma::canRmdir {
inline constexpr uint32_t kType = 4422;
}  // namespace cltoma::canRmdir
namespace cltoma::unlink {
inline constexpr uint32_t kType = 4424;
}  // namespace cltoma::unlink
namespace cltoma::rmdir {
inline constexpr uint32_t kType = 4426;
}  // namespace cltoma::rmdir

namespace cltoma::rename {
inline constexpr uint32_t kType = 4428;
NetworkPacket serialize(uint32_t messageId, uint32_t sourceParent, const std::string& sourceName,
                        uint32_t destinationParent, const std::string& destinationName,
                        uint32_t uid, uint32_t gid);
}  // namespace cltoma::rename

namespace cltoma::exchangeData {
inline constexpr uint32_t kType = 4484;
NetworkPacket serialize(uint32_t messageId, uint32_t firstInode, uint32_t secondInode, uint32_t uid,
                        uint32_t gid);
}  // namespace cltoma::exchangeData

// ---- replies ----

namespace matocl::fsStats {
inline constexpr uint32_t kType = 403;
struct Reply {
  uint32_t messageId = 0;
  LyrVolumeStats stats;
};
// One form only: the payload is exactly 40 bytes.
Reply deserialize(const NetworkPacket& packet);
}  // namespace matocl::fsStats

// Legacy status only.
namespace matocl::access {
inline constexpr uint32_t kType = 405;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::access
namespace matocl::unlinkLegacy {
inline constexpr uint32_t kType = 421;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::unlinkLegacy
namespace matocl::rmdirLegacy {
inline constexpr uint32_t kType = 423;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::rmdirLegacy
namespace matocl::makeSnapshot {
inline constexpr uint32_t kType = 469;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::makeSnapshot

// Legacy status (payload of at most 5 bytes) or data.
namespace matocl::setattr {
inline constexpr uint32_t kType = 411;
StatusOr<MessageIdAndAttributes> deserialize(const NetworkPacket& packet);
}  // namespace matocl::setattr
namespace matocl::readlink {
inline constexpr uint32_t kType = 413;
struct PathReply {
  uint32_t messageId = 0;
  std::string path;
};
StatusOr<PathReply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::readlink
namespace matocl::symlink {
inline constexpr uint32_t kType = 415;
StatusOr<MessageIdInodeAndAttributes> deserialize(const NetworkPacket& packet);
}  // namespace matocl::symlink
namespace matocl::renameLegacy {
inline constexpr uint32_t kType = 425;
StatusOr<MessageIdInodeAndAttributes> deserialize(const NetworkPacket& packet);
}  // namespace matocl::renameLegacy
namespace matocl::link {
inline constexpr uint32_t kType = 427;
StatusOr<MessageIdInodeAndAttributes> deserialize(const NetworkPacket& packet);
}  // namespace matocl::link
namespace matocl::getDir {
inline constexpr uint32_t kType = 429;
struct EntriesReply {
  uint32_t messageId = 0;
  std::vector<DirectoryEntry> entries;  // in the order of the wire
};
StatusOr<EntriesReply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::getDir

// Versioned: the data form by its version, every other version read as the status form (which
// requires version 0).
namespace matocl::lookupPath {
inline constexpr uint32_t kType = 4408;
struct Reply {
  uint32_t messageId = 0;
  LookupResult result;
};
// Version 2 carries the node's name, version 1 does not.
StatusOr<Reply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::lookupPath
namespace matocl::mknod {
inline constexpr uint32_t kType = 1417;
StatusOr<MessageIdInodeAndAttributes> deserialize(const NetworkPacket& packet);
}  // namespace matocl::mknod
namespace matocl::mkdir {
inline constexpr uint32_t kType = 1419;
StatusOr<MessageIdInodeAndAttributes> deserialize(const NetworkPacket& packet);
}  // namespace matocl::mkdir
namespace matocl::unlink {
inline constexpr uint32_t kType = 4425;
// Version 1: the parent directory's attributes after the removal.
StatusOr<MessageIdAndAttributes> deserialize(const NetworkPacket& packet);
}  // namespace matocl::unlink
namespace matocl::rmdir {
inline constexpr uint32_t kType = 4427;
StatusOr<MessageIdAndAttributes> deserialize(const NetworkPacket& packet);
}  // namespace matocl::rmdir
namespace matocl::rename {
inline constexpr uint32_t kType = 4429;
struct Reply {
  uint32_t messageId = 0;
  NodeInfo node;  // the node that was moved
  FileAttributes sourceParent;
  FileAttributes destinationParent;
};
StatusOr<Reply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::rename

// Versioned status only.
namespace matocl::canUnlink {
inline constexpr uint32_t kType = 4421;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::canUnlink
namespace matocl::canRmdir {
inline constexpr uint32_t kType = 4423;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::canRmdir
namespace matocl::exchangeData {
inline constexpr uint32_t kType = 4485;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::exchangeData

}  // namespace lyr

// Requests and replies of the master protocol for open files and chunks: open (plain and with
// sharing words), release, access updates, chunk locations for reading, chunk write locks and
// their end, one- and two-step truncation, the object description of a stub file, the two
// one-way reports of the client's open inodes, and the pushed notice of a changed file length.
// Writers return a complete NetworkPacket; a writer given a version it does not have stops the
// process (programming error). Readers take the whole reply packet, check its type, choose the
// form by payload length or version word and throw IncorrectDeserializationException.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/file_attributes.h"
#include "core/network_address.h"
#include "protocol/chunk_part.h"
#include "protocol/packet.h"
#include "protocol/reply_variant.h"

namespace lyr {

// The id of a chunk that does not exist: nothing is read from chunk servers for it.
inline constexpr uint64_t kEmptyChunkId = 0;

// Open flags as the client's callers set them. Bits 3, 4, 6 and 7 come only from local tools
// through the master proxy and are carried unchanged in the sharing open.
inline constexpr uint8_t kOpenRead = 0x01;
inline constexpr uint8_t kOpenWrite = 0x02;
inline constexpr uint8_t kOpenCreate = 0x04;
inline constexpr uint8_t kOpenSync = 0x20;  // O_SYNC or O_DSYNC
// The bits the plain open carries.
inline constexpr uint8_t kLegacyOpenFlagsMask = 0x87;

// Sharing words: the access the opener wants (bit 0 read, bit 1 write) and the access it lets
// others have (7 everything, 0 nothing). In memory one u64, accessMask in the low half.
inline constexpr uint32_t kNeutralAccessMask = 0;
inline constexpr uint32_t kNeutralShareMode = 7;
constexpr uint64_t makeSharingPair(uint32_t accessMask, uint32_t shareMode) {
  return accessMask | (uint64_t{shareMode} << 32);
}
constexpr uint32_t accessMaskOf(uint64_t sharingPair) {
  return static_cast<uint32_t>(sharingPair);
}
constexpr uint32_t shareModeOf(uint64_t sharingPair) {
  return static_cast<uint32_t>(sharingPair >> 32);
}
inline constexpr uint64_t kNeutralSharingPair =
    makeSharingPair(kNeutralAccessMask, kNeutralShareMode);

// A chunk server's address and the part of the chunk it holds; default: 0.0.0.0:0, standard.
struct ChunkPartWithAddress {
  NetworkAddress address;
  ChunkPart chunkPart;
  bool operator==(const ChunkPartWithAddress&) const = default;
};
uint64_t serializedSize(const ChunkPartWithAddress& location);
void serialize(WireWriter& w, const ChunkPartWithAddress& location);
void deserialize(WireReader& r, ChunkPartWithAddress& location);
constexpr uint64_t minWireSize(std::type_identity<ChunkPartWithAddress>) {
  return 4 + 2 + 1;
}

// The storage node group of a file when the master names none.
inline constexpr const char* kDefaultStorageNodeGroup = "_";

struct OpenFileInfo {
  FileAttributes attributes;
  std::string storageNodeGroup = kDefaultStorageNodeGroup;  // the file's QoS key
};

struct ChunkReadInfo {
  uint64_t fileLength = 0;
  uint64_t chunkId = 0;  // kEmptyChunkId: nothing to read
  uint32_t chunkVersion = 0;
  std::vector<ChunkPartWithAddress> locations;
};

struct ChunkWriteInfo {
  uint64_t fileLength = 0;
  uint32_t lockId = 0;
  uint64_t chunkId = 0;
  uint32_t chunkVersion = 0;
  std::vector<ChunkPartWithAddress> locations;
};

// Lock id 0: the truncation is complete. Otherwise the client finishes it under that lock;
// currentLength is the length before the truncation.
struct TruncateInfo {
  uint64_t currentLength = 0;
  uint32_t lockId = 0;
  bool operator==(const TruncateInfo&) const = default;
};

struct ObjectReadInfo {
  uint64_t objectLength = 0;
  std::string objectKey;  // the object within its bucket
  std::string linkKey;    // the link whose access data serve the read
};

// One inode of the open-inode report with the client's combined sharing words for it.
struct ReservedInode {
  static constexpr uint64_t kMinWireSize = 12;
  uint32_t inode = 0;
  uint32_t accessMask = kNeutralAccessMask;
  uint32_t shareMode = kNeutralShareMode;
  bool operator==(const ReservedInode&) const = default;
};
uint64_t serializedSize(const ReservedInode& entry);
void serialize(WireWriter& w, const ReservedInode& entry);
void deserialize(WireReader& r, ReservedInode& entry);

// ---- requests ----

namespace cltoma::open {
inline constexpr uint32_t kType = 430;
// The flags are sent masked with kLegacyOpenFlagsMask.
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint8_t flags);
}  // namespace cltoma::open

namespace cltoma::sharingOpen {
inline constexpr uint32_t kType = 4430;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint8_t flags, uint32_t accessMask, uint32_t shareMode);
}  // namespace cltoma::sharingOpen

namespace cltoma::release {
inline constexpr uint32_t kType = 4600;
NetworkPacket serialize(uint32_t messageId, uint32_t inode);
}  // namespace cltoma::release

namespace cltoma::updateAccess {
inline constexpr uint32_t kType = 4602;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t accessMask,
                        uint32_t shareMode);
}  // namespace cltoma::updateAccess

namespace cltoma::readChunk {
inline constexpr uint32_t kType = 1432;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t chunkIndex);
}  // namespace cltoma::readChunk

namespace cltoma::writeChunk {
inline constexpr uint32_t kType = 1434;
// Version 0 has no keep-mtime byte (keepMtime is ignored); version 1 always carries it.
NetworkPacket serialize(uint32_t version, uint32_t messageId, uint32_t inode, uint32_t chunkIndex,
                        uint32_t lockId, bool keepMtime);
}  // namespace cltoma::writeChunk

namespace cltoma::writeChunkEnd {
inline constexpr uint32_t kType = 1436;
// Wire order: chunk id, lock id, inode, file length, [keep mtime] (version 1 only).
NetworkPacket serialize(uint32_t version, uint32_t messageId, uint64_t chunkId, uint32_t lockId,
                        uint32_t inode, uint64_t fileLength, bool keepMtime);
}  // namespace cltoma::writeChunkEnd

namespace cltoma::truncate {
inline constexpr uint32_t kType = 1464;
// The flag this client sends: the file is held open by the data service.
inline constexpr uint8_t kFlagOpened = 1;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint8_t flag, uint32_t uid,
                        uint32_t gid, uint64_t length);
}  // namespace cltoma::truncate

namespace cltoma::truncateEnd {
inline constexpr uint32_t kType = 1497;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint64_t length, uint32_t lockId);
}  // namespace cltoma::truncateEnd

namespace cltoma::readObject {
inline constexpr uint32_t kType = 4636;
NetworkPacket serialize(uint32_t messageId, uint32_t inode);
}  // namespace cltoma::readObject

// One-way open-inode reports (no message id, no reply); inodes in ascending order, as given.
namespace cltoma::reservedInodesLegacy {
inline constexpr uint32_t kType = 499;
NetworkPacket serialize(std::span<const uint32_t> inodes);
}  // namespace cltoma::reservedInodesLegacy

namespace cltoma::reservedInodes {
inline constexpr uint32_t kType = 4499;
NetworkPacket serialize(const std::vector<ReservedInode>& inodes);
}  // namespace cltoma::reservedInodes

// ---- replies and notices ----

// Pushed when a file's length changed at the master (version 0, no message id).
namespace matocl::fileLengthChanged {
inline constexpr uint32_t kType = 4551;
struct Notice {
  uint32_t inode = 0;
  uint64_t length = 0;
  bool operator==(const Notice&) const = default;
};
Notice deserialize(std::span<const uint8_t> packet);
}  // namespace matocl::fileLengthChanged

namespace matocl::open {
inline constexpr uint32_t kType = 431;
// A payload of at most 5 bytes is the status form (always a failure).
StatusOr<MessageIdAndAttributes> deserialize(const NetworkPacket& packet);
}  // namespace matocl::open

namespace matocl::sharingOpen {
inline constexpr uint32_t kType = 4431;
struct Reply {
  uint32_t messageId = 0;
  OpenFileInfo info;
};
// Version 2: attributes and the storage node group; 1: attributes, group "_"; any other
// version is read as the status form.
StatusOr<Reply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::sharingOpen

// Versioned status only.
namespace matocl::release {
inline constexpr uint32_t kType = 4601;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::release
namespace matocl::updateAccess {
inline constexpr uint32_t kType = 4603;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::updateAccess
namespace matocl::writeChunkEnd {
inline constexpr uint32_t kType = 1437;
MessageIdAndStatus deserialize(const NetworkPacket& packet);
}  // namespace matocl::writeChunkEnd

// Version 0 is the status form; every other version must be the data form of version 1.
namespace matocl::readChunk {
inline constexpr uint32_t kType = 1433;
struct Reply {
  uint32_t messageId = 0;
  ChunkReadInfo info;
};
StatusOr<Reply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::readChunk
namespace matocl::writeChunk {
inline constexpr uint32_t kType = 1435;
struct Reply {
  uint32_t messageId = 0;
  ChunkWriteInfo info;
};
StatusOr<Reply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::writeChunk
namespace matocl::readObject {
inline constexpr uint32_t kType = 4637;
struct Reply {
  uint32_t messageId = 0;
  ObjectReadInfo info;
};
StatusOr<Reply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::readObject

namespace matocl::truncate {
inline constexpr uint32_t kType = 1465;
struct Reply {
  uint32_t messageId = 0;
  TruncateInfo info;
};
// Version 1: complete (the attributes are read and dropped), TruncateInfo (0, 0); version 2:
// current length and lock id, exactly; any other version is read as the status form.
StatusOr<Reply> deserialize(const NetworkPacket& packet);
}  // namespace matocl::truncate

namespace matocl::truncateEnd {
inline constexpr uint32_t kType = 1498;
struct Done {
  uint32_t messageId = 0;
};
// Version 1: done (the attributes are read and dropped); any other version is read as the
// status form, so an unknown version is refused rather than taken for success.
StatusOr<Done> deserialize(const NetworkPacket& packet);
}  // namespace matocl::truncateEnd

}  // namespace lyr

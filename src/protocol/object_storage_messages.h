// Client-master messages of object storage links: creating, reading, finding and deleting
// links, turning a file into an object-storage stub and fetching the access data of a link.
// The u64 arguments come from local tools and are passed through unchanged. Replies with a
// data form carry a DetailedStatus in their version 0 form. Stateless: any thread. Readers
// throw IncorrectDeserializationException or one of its out-of-range subclasses.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "protocol/aws_s3_access_info.h"
#include "protocol/object_storage_link.h"
#include "protocol/packet.h"
#include "protocol/typed_replies.h"

namespace lyr {

// A link as the master reports it; the path and the two values are passed on uninterpreted.
struct ObjectStorageLinkInfo {
  static constexpr uint64_t kMinWireSize = 5 + ObjectStorageLink::kMinWireSize + 2 * 8;

  std::string path;
  ObjectStorageLink link;
  uint64_t value1 = 0;
  uint64_t value2 = 0;
};

uint64_t serializedSize(const ObjectStorageLinkInfo& info);
void serialize(WireWriter& w, const ObjectStorageLinkInfo& info);
void deserialize(WireReader& r, ObjectStorageLinkInfo& info);

namespace cltoma {

// Carries only the five metadata strings of the link, no name and no provider.
namespace createObjectStorageLink {
inline constexpr uint32_t kType = 4624;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint64_t argument, const ObjectStorageLink::AmazonS3Metadata& metadata);
}  // namespace createObjectStorageLink

namespace getObjectStorageLink {
inline constexpr uint32_t kType = 4626;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid);
}  // namespace getObjectStorageLink

namespace deleteObjectStorageLink {
inline constexpr uint32_t kType = 4628;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint64_t argument);
}  // namespace deleteObjectStorageLink

// The criteria go out in ascending byte order of their keys.
namespace findObjectStorageLinks {
inline constexpr uint32_t kType = 4630;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid,
                        uint64_t argument, const std::map<std::string, std::string>& criteria);
}  // namespace findObjectStorageLinks

namespace makeObjectStorageStub {
inline constexpr uint32_t kType = 4632;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint32_t uid, uint32_t gid);
}  // namespace makeObjectStorageStub

// Names the link by its key; carries no uid and gid.
namespace getObjectStorageLinkAccess {
inline constexpr uint32_t kType = 4634;
NetworkPacket serialize(uint32_t messageId, const std::string& linkKey);
}  // namespace getObjectStorageLinkAccess

}  // namespace cltoma

namespace matocl {

struct MessageIdAndLinkInfo {
  uint32_t messageId = 0;
  ObjectStorageLinkInfo info;
};

// Version 0: the detailed status form; version 1: the link.
namespace createObjectStorageLink {
inline constexpr uint32_t kType = 4625;
MessageIdAndDetailedStatus deserializeDetailedStatus(std::span<const uint8_t> packet);
MessageIdAndLinkInfo deserialize(std::span<const uint8_t> packet);
}  // namespace createObjectStorageLink

namespace getObjectStorageLink {
inline constexpr uint32_t kType = 4627;
MessageIdAndDetailedStatus deserializeDetailedStatus(std::span<const uint8_t> packet);
MessageIdAndLinkInfo deserialize(std::span<const uint8_t> packet);
}  // namespace getObjectStorageLink

// Only the detailed status form; status 0 means the link was deleted.
namespace deleteObjectStorageLink {
inline constexpr uint32_t kType = 4629;
MessageIdAndDetailedStatus deserializeDetailedStatus(std::span<const uint8_t> packet);
}  // namespace deleteObjectStorageLink

// Version 0: the detailed status form; version 1: the links found.
namespace findObjectStorageLinks {
inline constexpr uint32_t kType = 4631;
struct Reply {
  uint32_t messageId = 0;
  std::vector<ObjectStorageLinkInfo> links;
};
MessageIdAndDetailedStatus deserializeDetailedStatus(std::span<const uint8_t> packet);
Reply deserialize(std::span<const uint8_t> packet);
}  // namespace findObjectStorageLinks

namespace makeObjectStorageStub {
inline constexpr uint32_t kType = 4633;
MessageIdAndStatus deserialize(std::span<const uint8_t> packet);
}  // namespace makeObjectStorageStub

// Version 0: the detailed status form; version 1: the access data.
namespace getObjectStorageLinkAccess {
inline constexpr uint32_t kType = 4635;
struct Reply {
  uint32_t messageId = 0;
  AwsS3AccessInfo access;
};
MessageIdAndDetailedStatus deserializeDetailedStatus(std::span<const uint8_t> packet);
Reply deserialize(std::span<const uint8_t> packet);
}  // namespace getObjectStorageLinkAccess

}  // namespace matocl

}  // namespace lyr

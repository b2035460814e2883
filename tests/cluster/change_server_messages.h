// The master's side of the change notices: readers of the subscription requests (4554, 4556)
// and of the change announcement (4559), writers of the pushed change notice (4558, versions 0
// to 3) and of the file-length notice (4551). Requests are read exactly (version 0, no byte
// left over) and throw IncorrectDeserializationException otherwise.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/packet.h"

namespace lyr::test::server {

// Wire values: never renumber.
inline constexpr uint32_t kSubscribe = 4554;
inline constexpr uint32_t kUnsubscribe = 4556;
inline constexpr uint32_t kMetadataChanged = 4558;
inline constexpr uint32_t kBroadcastChange = 4559;
inline constexpr uint32_t kFileLengthChanged = 4551;

struct SubscribeRequest {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  uint16_t events = 0;
  uint16_t options = 0;
};
SubscribeRequest readSubscribe(const NetworkPacket& packet);

struct UnsubscribeRequest {
  uint32_t messageId = 0;
  uint32_t inode = 0;
};
UnsubscribeRequest readUnsubscribe(const NetworkPacket& packet);

struct BroadcastChange {
  uint32_t inode = 0;
  uint16_t events = 0;
};
BroadcastChange readBroadcastChange(const NetworkPacket& packet);

// The fields of a change notice; each version carries a prefix of them (0: id and flags;
// 1: and the path; 2: and the directory; 3: and the extra flags).
struct MetadataChangedFields {
  uint32_t id = 0;
  std::string path;
  std::string directory;
  uint16_t flags = 0;
  uint32_t extraFlags = 0;
};
NetworkPacket buildMetadataChanged(uint32_t version, const MetadataChangedFields& fields);
NetworkPacket buildFileLengthChanged(uint32_t inode, uint64_t length);

}  // namespace lyr::test::server

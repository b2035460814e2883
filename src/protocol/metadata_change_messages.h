// Client-master messages of the metadata change notifications: subscribing to and
// unsubscribing from the changes below a directory, and announcing a change of a metadata
// file. Stateless: any thread. Readers throw IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/common_replies.h"
#include "protocol/packet.h"

namespace lyr {

// Event mask bits, shared with the pushed change notifications: wire values, never renumber.
namespace metadata_event {
inline constexpr uint16_t kCreate = 0x01;
inline constexpr uint16_t kDelete = 0x02;
inline constexpr uint16_t kPermissions = 0x04;
inline constexpr uint16_t kLength = 0x08;
inline constexpr uint16_t kMoveFrom = 0x10;
inline constexpr uint16_t kMoveTo = 0x20;
inline constexpr uint16_t kMetafile = 0x40;
}  // namespace metadata_event

// Subscription option bits: wire values, never renumber. kAlways1 and kAlways8 are set in
// every subscription the client makes.
namespace metadata_subscription {
inline constexpr uint16_t kAlways1 = 0x01;
inline constexpr uint16_t kShowPath = 0x02;
inline constexpr uint16_t kGetMine = 0x04;
inline constexpr uint16_t kAlways8 = 0x08;
}  // namespace metadata_subscription

namespace cltoma {

namespace metadataChangeSubscribe {
inline constexpr uint32_t kType = 4554;
NetworkPacket serialize(uint32_t messageId, uint32_t inode, uint16_t events, uint16_t options);
}  // namespace metadataChangeSubscribe

namespace metadataChangeUnsubscribe {
inline constexpr uint32_t kType = 4556;
NetworkPacket serialize(uint32_t messageId, uint32_t inode);
}  // namespace metadataChangeUnsubscribe

// One-way, no message id.
namespace broadcastMetadataChange {
inline constexpr uint32_t kType = 4559;
NetworkPacket serialize(uint32_t inode, uint16_t events);
}  // namespace broadcastMetadataChange

}  // namespace cltoma

namespace matocl {

namespace metadataChangeSubscribe {
inline constexpr uint32_t kType = 4555;
MessageIdAndStatus deserialize(std::span<const uint8_t> packet);
}  // namespace metadataChangeSubscribe

namespace metadataChangeUnsubscribe {
inline constexpr uint32_t kType = 4557;
MessageIdAndStatus deserialize(std::span<const uint8_t> packet);
}  // namespace metadataChangeUnsubscribe

}  // namespace matocl

}  // namespace lyr

/*
 * Builds the client's subscribe, unsubscribe and broadcast requests by handing their fields, in
 * wire order, to the shared packet builder, and reads the two replies as a message id with a
 * status.
 */
#include "protocol/metadata_change_messages.h"

#include "protocol/typed_replies.h"

namespace lyr {

namespace {
// Shared by the three requests, so changing it changes them together.
constexpr uint32_t kRequestVersion = 0;
}  // namespace

NetworkPacket cltoma::metadataChangeSubscribe::serialize(uint32_t messageId, uint32_t inode,
                                                         uint16_t events, uint16_t options) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, events, options);
}

NetworkPacket cltoma::metadataChangeUnsubscribe::serialize(uint32_t messageId, uint32_t inode) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode);
}

// Carries no message id, so no reply can be matched to it.
NetworkPacket cltoma::broadcastMetadataChange::serialize(uint32_t inode, uint16_t events) {
  return buildVersionedPacket(kType, kRequestVersion, inode, events);
}

MessageIdAndStatus matocl::metadataChangeSubscribe::deserialize(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::metadataChangeSubscribe");
}

MessageIdAndStatus matocl::metadataChangeUnsubscribe::deserialize(
    std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::metadataChangeUnsubscribe");
}

}  // namespace lyr

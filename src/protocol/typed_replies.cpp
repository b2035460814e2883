/*
 * Reads replies that hold just a message id and a status, checking the type before decoding.
 */
#include "protocol/typed_replies.h"

namespace lyr {

MessageIdAndStatus readStatusForm(std::span<const uint8_t> packet, uint32_t expectedType,
                                  std::string_view messageName) {
  verifyPacketType(packet, expectedType, messageName);
  // The expected type, already matched against the packet, decides the layout: versioned types
  // have four more bytes, the version, before the message id.
  if (PacketHeader::isVersionedType(expectedType)) return deserializeStatusReply(packet);
  return deserializeMessageIdAndStatus(packet);
}

MessageIdAndDetailedStatus readDetailedStatusForm(std::span<const uint8_t> packet,
                                                  uint32_t expectedType,
                                                  std::string_view messageName) {
  WireReader r = openReply(packet, expectedType, messageName, 0);
  MessageIdAndDetailedStatus reply;
  deserializeFields(r, reply.messageId, reply.status);
  r.expectEnd();
  return reply;
}

}  // namespace lyr

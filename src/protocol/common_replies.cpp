/*
 * Reads and writes the status byte and the reply bodies that several messages share. The
 * whole-reply readers open the payload, take the fields in wire order and finish with expectEnd,
 * so trailing bytes are not accepted. The serialize and deserialize overloads handle just their
 * own fields and leave the end check to the caller.
 */
#include "protocol/common_replies.h"

#include <algorithm>

namespace lyr {

LyrStatus deserializeStatus(WireReader& r) {
  // A byte of 200 becomes 73, so an unfamiliar code reads as the unknown status instead of raising
  // an input error.
  return static_cast<LyrStatus>(std::min(r.u8(), kUnknownStatusCode));
}

uint64_t serializedSize(const LyrStatus&) { return 1; }

void serialize(WireWriter& w, const LyrStatus& status) { w.u8(static_cast<uint8_t>(status)); }

void deserialize(WireReader& r, LyrStatus& status) { status = deserializeStatus(r); }

MessageIdAndStatus deserializeMessageIdAndStatus(std::span<const uint8_t> packet) {
  WireReader r = openPayload(packet);
  MessageIdAndStatus result;
  result.messageId = r.u32();
  result.status = deserializeStatus(r);
  r.expectEnd();
  return result;
}

MessageIdAndStatus deserializeStatusReply(std::span<const uint8_t> packet) {
  // Has to be tested here, since the reader called next skips the version word.
  verifyPacketVersion(packet, 0);
  return deserializeMessageIdAndStatus(packet);
}

MessageIdAndAttributes deserializeMessageIdAndAttributes(std::span<const uint8_t> packet) {
  WireReader r = openPayload(packet);
  MessageIdAndAttributes result;
  deserializeFields(r, result.messageId, result.attributes);
  r.expectEnd();
  return result;
}

MessageIdInodeAndAttributes deserializeMessageIdInodeAndAttributes(
    std::span<const uint8_t> packet) {
  WireReader r = openPayload(packet);
  MessageIdInodeAndAttributes result;
  deserializeFields(r, result.messageId, result.inode, result.attributes);
  r.expectEnd();
  return result;
}

bool isLegacyStatusForm(std::span<const uint8_t> packet) {
  // Five bytes are the 4-byte message id plus the status byte.
  return deserializePacketHeader(packet).length <= 5;
}

uint64_t serializedSize(const DetailedStatus& s) {
  return serializedSizeOf(s.status, s.message, s.details);
}

void serialize(WireWriter& w, const DetailedStatus& s) {
  serializeFields(w, s.status, s.message, s.details);
}

void deserialize(WireReader& r, DetailedStatus& s) {
  deserializeFields(r, s.status, s.message, s.details);
}

}  // namespace lyr

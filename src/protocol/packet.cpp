/*
 * Reads, checks and patches whole packets. A packet starts with two 32-bit words, type and length;
 * versioned types add a version word, and the payload follows. The type therefore decides where
 * the payload and the message id begin. Reply readers enter through openReply, which checks type
 * and version before it hands out a reader placed on the payload.
 */
#include "protocol/packet.h"

#include <string>

namespace lyr {

namespace {

// Offset of the message id: after the header, and after the version word when versioned.
// Checks what getMessageId and setMessageId share.
size_t messageIdOffset(std::span<const uint8_t> packet) {
  WireReader r(packet);
  uint32_t type = r.u32();
  r.skip(4);
  // The id is at offset 8 without a version word and at 12 with one.
  if (PacketHeader::isVersionedType(type)) r.skip(4);
  if (r.bytesLeft() > kMaxPayloadSize) throw IncorrectDeserializationException(wire_text::kTooMuchData);
  // Guarantees four bytes at the returned offset; setMessageId relies on this when it writes into
  // the frame directly.
  r.require(4);
  return r.position();
}

uint32_t readU32At(std::span<const uint8_t> packet, size_t offset) {
  WireReader r(packet.subspan(offset));
  return r.u32();
}

}  // namespace

PacketHeader NetworkPacket::header() const { return deserializePacketHeader(frame_); }

uint32_t NetworkPacket::getMessageId() const { return readU32At(frame_, messageIdOffset(frame_)); }

void NetworkPacket::setMessageId(uint32_t expectedId, uint32_t newId) {
  size_t offset = messageIdOffset(frame_);
  uint32_t current = readU32At(frame_, offset);
  // Compared before anything is written, so a mismatch leaves the frame unchanged.
  if (current != expectedId) {
    throw IncorrectDeserializationException("expected packet ID " + std::to_string(expectedId) +
                                            " when setting packet message ID, got " +
                                            std::to_string(current));
  }
  // Most significant byte first: 0x01020304 is shifted by 24, 16, 8 and 0 and stored as 01 02 03
  // 04.
  for (int i = 0; i < 4; ++i) frame_[offset + i] = static_cast<uint8_t>(newId >> (24 - 8 * i));
}

NetworkPacket serializeHeaderOnlyPacket(uint32_t type) { return buildPacket(type); }

NetworkPacket serializeSingleU32Packet(uint32_t type, uint32_t value) {
  return buildPacket(type, value);
}

PacketHeader deserializePacketHeader(std::span<const uint8_t> packet) {
  // The limit is applied to the whole span here, header included, while deserializePacketVersion
  // counts only what follows the header.
  if (packet.size() > kMaxPayloadSize) throw IncorrectDeserializationException(wire_text::kTooMuchData);
  WireReader r(packet);
  PacketHeader header;
  header.type = r.u32();
  header.length = r.u32();
  return header;
}

// Call only for versioned types: the type is not looked at, and in other packets this word is
// already payload.
uint32_t deserializePacketVersion(std::span<const uint8_t> packet) {
  WireReader r(packet);
  r.skip(PacketHeader::kSize);
  if (r.bytesLeft() > kMaxPayloadSize) throw IncorrectDeserializationException(wire_text::kTooMuchData);
  return r.u32();
}

void verifyPacketVersion(std::span<const uint8_t> packet, uint32_t expectedVersion) {
  uint32_t version = deserializePacketVersion(packet);
  if (version != expectedVersion) {
    throw IncorrectDeserializationException("expected packet version " +
                                            std::to_string(expectedVersion) + ", got " +
                                            std::to_string(version));
  }
}

void verifyPacketType(std::span<const uint8_t> packet, uint32_t expectedType,
                      std::string_view messageName) {
  PacketHeader header = deserializePacketHeader(packet);
  if (header.type != expectedType) {
    throw IncorrectDeserializationException(
        "unexpected packet type #" + std::to_string(header.type) + " while trying to deserialize " +
        std::string(messageName) + " (#" + std::to_string(expectedType) + ")");
  }
}

WireReader openPayload(std::span<const uint8_t> packet) {
  PacketHeader header = deserializePacketHeader(packet);
  WireReader r(packet);
  r.skip(PacketHeader::kSize);
  if (PacketHeader::isVersionedType(header.type)) r.skip(4);
  // The new reader starts at the payload, so its positions no longer count the header or version
  // word.
  return WireReader::forPayload(packet.subspan(r.position()));
}

WireReader openReply(std::span<const uint8_t> packet, uint32_t expectedType,
                     std::string_view messageName, uint32_t expectedVersion) {
  verifyPacketType(packet, expectedType, messageName);
  // Must follow the type check: only then does expectedType also tell whether this packet has a
  // version word. For unversioned types expectedVersion is ignored.
  if (PacketHeader::isVersionedType(expectedType)) verifyPacketVersion(packet, expectedVersion);
  return openPayload(packet);
}

}  // namespace lyr

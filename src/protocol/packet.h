// Packets: the 8-byte header {u32 type, u32 payload length}, NetworkPacket (one whole packet in
// one buffer), the builders every message writer uses and the checks every reply reader starts
// with. Types 0..1000 are legacy (the payload starts with the fields; a request's message id
// first); larger types are versioned (a u32 version word, then the message id, then fields).
// A NetworkPacket is owned by one thread at a time. Readers throw
// IncorrectDeserializationException; builders stop the process only on programming errors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <utility>

#include "core/logging.h"
#include "core/stats_countable.h"
#include "protocol/serialization.h"

namespace lyr {

struct PacketHeader {
  // Bounds of the versioned family.
  static constexpr uint32_t kMinLyrPacketType = 1001;
  static constexpr uint32_t kMaxLyrPacketType = 20000;
  static constexpr uint32_t kSize = 8;

  static constexpr bool isVersionedType(uint32_t type) { return type > 1000; }

  uint32_t type = 0;
  uint32_t length = 0;  // payload bytes, not counting the header

  bool operator==(const PacketHeader&) const = default;
};

// What every request writer puts into the message-id field; the master connection replaces it
// before the first send.
inline constexpr uint32_t kMessageIdPlaceholder = 0xDEAD70AD;

// Every object, copies and moved-from ones included, counts in "objects.NetworkPacket".
class NetworkPacket : public StatsCountable<NetworkPacket> {
 public:
  static constexpr const char* kTypeName = "NetworkPacket";

  NetworkPacket() = default;
  explicit NetworkPacket(std::vector<uint8_t> frame) : frame_(std::move(frame)) {}
  NetworkPacket(const NetworkPacket&) = default;
  NetworkPacket& operator=(const NetworkPacket&) = default;
  // Moving takes the buffer and leaves the source empty.
  NetworkPacket(NetworkPacket&& other) noexcept
      : StatsCountable<NetworkPacket>(std::move(other)), frame_(std::exchange(other.frame_, {})) {}
  NetworkPacket& operator=(NetworkPacket&& other) noexcept {
    frame_ = std::exchange(other.frame_, {});
    return *this;
  }

  std::span<const uint8_t> bytes() const { return frame_; }
  // The buffer itself, for the packet reader that fills it and for writers of raw frames.
  std::vector<uint8_t>& frame() { return frame_; }
  const std::vector<uint8_t>& frame() const { return frame_; }
  size_t size() const { return frame_.size(); }
  bool empty() const { return frame_.empty(); }

  PacketHeader header() const;
  // The message id of a request or reply: packet offset 8 (legacy) or 12 (versioned).
  uint32_t getMessageId() const;
  // Replaces the message id, which must equal `expectedId`; otherwise throws and leaves the
  // packet unchanged.
  void setMessageId(uint32_t expectedId, uint32_t newId);

 private:
  std::vector<uint8_t> frame_;
};

// ---- builders ----

namespace packet_detail {
template <class... Fields>
NetworkPacket build(uint32_t type, const Fields&... fields) {
  uint64_t payload = serializedSizeOf(fields...);
  LYR_ASSERT(payload <= UINT32_MAX);
  std::vector<uint8_t> frame;
  frame.reserve(PacketHeader::kSize + payload);
  WireWriter w(frame);
  w.u32(type);
  w.u32(static_cast<uint32_t>(payload));
  serializeFields(w, fields...);
  LYR_ASSERT(frame.size() == PacketHeader::kSize + payload);
  return NetworkPacket(std::move(frame));
}
}  // namespace packet_detail

// A packet of any family whose payload is `fields` in order (a legacy request puts its message
// id first). The payload length is computed; the buffer is allocated once.
template <class... Fields>
NetworkPacket buildPacket(uint32_t type, const Fields&... fields) {
  return packet_detail::build(type, fields...);
}

// A versioned packet: the version word, then `fields` (a request puts its message id first).
// The type must lie in the versioned range.
template <class... Fields>
NetworkPacket buildVersionedPacket(uint32_t type, uint32_t version, const Fields&... fields) {
  LYR_ASSERT(type >= PacketHeader::kMinLyrPacketType && type <= PacketHeader::kMaxLyrPacketType);
  return packet_detail::build(type, version, fields...);
}

// The 8-byte packet {type, 0}: keep-alive (0), server information request (510).
NetworkPacket serializeHeaderOnlyPacket(uint32_t type);
// The 12-byte packet of a header and one u32.
NetworkPacket serializeSingleU32Packet(uint32_t type, uint32_t value);

// ---- readers (on whole packets; the header's length field is not consulted, the size is) ----

PacketHeader deserializePacketHeader(std::span<const uint8_t> packet);
uint32_t deserializePacketVersion(std::span<const uint8_t> packet);
// "expected packet version <expected>, got <received>".
void verifyPacketVersion(std::span<const uint8_t> packet, uint32_t expectedVersion);
// "unexpected packet type #<type> while trying to deserialize <name> (#<expected>)", where the
// name carries its direction prefix ("matocl::getxattr").
void verifyPacketType(std::span<const uint8_t> packet, uint32_t expectedType,
                      std::string_view messageName);

// A reader of the payload: after the header, and after the version word of a versioned type.
// Refuses a payload above kMaxPayloadSize.
WireReader openPayload(std::span<const uint8_t> packet);

// Type check, version check (versioned types only) and the payload reader, in that order: the
// start of every reply reader. The caller reads the fields and ends with expectEnd().
WireReader openReply(std::span<const uint8_t> packet, uint32_t expectedType,
                     std::string_view messageName, uint32_t expectedVersion = 0);

}  // namespace lyr

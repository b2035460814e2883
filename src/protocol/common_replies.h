// The reply forms many master replies share (a bare status, a node's attributes, a node's inode
// and attributes), DetailedStatus and MasterResponse. The form readers take the whole reply
// packet, after the caller has checked its type; they throw IncorrectDeserializationException.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/file_attributes.h"
#include "core/lyr_status.h"
#include "protocol/packet.h"
#include "protocol/record_serialization.h"

namespace lyr {

// Status bytes above this read as it ("Unknown LYR Status").
inline constexpr uint8_t kUnknownStatusCode = 73;

// One status byte; above 73 reads as 73. The overloads let messages list a status among their
// fields.
LyrStatus deserializeStatus(WireReader& r);
uint64_t serializedSize(const LyrStatus& status);
void serialize(WireWriter& w, const LyrStatus& status);
void deserialize(WireReader& r, LyrStatus& status);
constexpr uint64_t minWireSize(std::type_identity<LyrStatus>) { return 1; }

struct MessageIdAndStatus {
  uint32_t messageId = 0;
  LyrStatus status{};
};

struct MessageIdAndAttributes {
  uint32_t messageId = 0;
  FileAttributes attributes;
};

struct MessageIdInodeAndAttributes {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  FileAttributes attributes;
};

// The legacy status form (13 bytes) for types up to 1000, else the versioned one (17 bytes);
// the version word is not looked at.
MessageIdAndStatus deserializeMessageIdAndStatus(std::span<const uint8_t> packet);
// The versioned status form with version word 0.
MessageIdAndStatus deserializeStatusReply(std::span<const uint8_t> packet);
// [version word], message id, FileAttributes; the version word is not looked at.
MessageIdAndAttributes deserializeMessageIdAndAttributes(std::span<const uint8_t> packet);
// [version word], message id, inode, FileAttributes; the version word is not looked at.
MessageIdInodeAndAttributes deserializeMessageIdInodeAndAttributes(
    std::span<const uint8_t> packet);

// A legacy reply that has a data form is a status when its payload length field is 5 or less.
bool isLegacyStatusForm(std::span<const uint8_t> packet);

// A status with two texts, raised as LyrDetailedError by the operations that receive it.
struct DetailedStatus {
  LyrStatus status{};
  std::string message;
  std::string details;

  bool operator==(const DetailedStatus&) const = default;
};
uint64_t serializedSize(const DetailedStatus& status);
void serialize(WireWriter& w, const DetailedStatus& status);
void deserialize(WireReader& r, DetailedStatus& status);
constexpr uint64_t minWireSize(std::type_identity<DetailedStatus>) { return 11; }

// What the request path returns: the reply and the UUID of the server that sent it. Members
// are destroyed text first, then packet.
struct MasterResponse {
  NetworkPacket packet;
  std::string serverUuid;
  uint64_t connectionId = 0;  // the connection instance that carried the reply
};

}  // namespace lyr

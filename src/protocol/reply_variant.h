// StatusOr<Data>: the decoded reply of a request whose answer is either the status form or a
// data form, and the form choosers that the message readers share: a legacy reply is a status
// when its payload length field is at most 5, a versioned reply is data when its version word
// is a data version and is otherwise read as the status form (which then requires 0), or, for
// the replies whose status form is version 0 alone, every other version is read as the data
// form (which then requires its data version).
// Stateless; any thread. The readers throw IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "protocol/common_replies.h"
#include "protocol/packet.h"

namespace lyr {

template <class Data>
using StatusOr = std::variant<MessageIdAndStatus, Data>;

// A legacy reply with a status form and a data form; `readData(WireReader&)` reads the payload
// of the data form (message id first) and must consume it all.
template <class Data, class ReadData>
StatusOr<Data> readLegacyReply(const NetworkPacket& packet, uint32_t type, std::string_view name,
                               ReadData readData) {
  verifyPacketType(packet.bytes(), type, name);
  if (isLegacyStatusForm(packet.bytes())) return deserializeMessageIdAndStatus(packet.bytes());
  WireReader r = openPayload(packet.bytes());
  Data data = readData(r);
  r.expectEnd();
  return data;
}

// A versioned reply whose form is chosen by its version word; `readData(WireReader&)` reads
// the payload after the version word (message id first) and must consume it all.
template <class Data, class ReadData>
StatusOr<Data> readVersionedReply(const NetworkPacket& packet, uint32_t type, std::string_view name,
                                  uint32_t dataVersion, ReadData readData) {
  verifyPacketType(packet.bytes(), type, name);
  if (deserializePacketVersion(packet.bytes()) != dataVersion) {
    return deserializeStatusReply(packet.bytes());
  }
  WireReader r = openPayload(packet.bytes());
  Data data = readData(r);
  r.expectEnd();
  return data;
}

// As readVersionedReply for a reply with several data versions; `readData(WireReader&, version)`
// reads the form of the version it is given.
template <class Data, class ReadData>
StatusOr<Data> readMultiVersionReply(const NetworkPacket& packet, uint32_t type,
                                     std::string_view name,
                                     std::initializer_list<uint32_t> dataVersions,
                                     ReadData readData) {
  verifyPacketType(packet.bytes(), type, name);
  const uint32_t version = deserializePacketVersion(packet.bytes());
  for (uint32_t dataVersion : dataVersions) {
    if (version != dataVersion) continue;
    WireReader r = openPayload(packet.bytes());
    Data data = readData(r, version);
    r.expectEnd();
    return data;
  }
  return deserializeStatusReply(packet.bytes());
}

// A versioned reply whose status form is version 0; every other version is read as the data
// form, which fails unless the version word is `dataVersion`.
template <class Data, class ReadData>
StatusOr<Data> readDataUnlessStatusReply(const NetworkPacket& packet, uint32_t type,
                                         std::string_view name, uint32_t dataVersion,
                                         ReadData readData) {
  verifyPacketType(packet.bytes(), type, name);
  if (deserializePacketVersion(packet.bytes()) == 0) return deserializeStatusReply(packet.bytes());
  WireReader r = openReply(packet.bytes(), type, name, dataVersion);
  Data data = readData(r);
  r.expectEnd();
  return data;
}

}  // namespace lyr

/*
 * Converts the master's change-notice packets to and from plain structs: the readers take version
 * 0 requests apart, and the builders lay out the two notices that are pushed to sessions.
 */
#include "tests/cluster/change_server_messages.h"

#include <stdexcept>

#include "protocol/serialization.h"
#include "tests/cluster/namespace_server_messages.h"

namespace lyr::test::server {

SubscribeRequest readSubscribe(const NetworkPacket& packet) {
  SubscribeRequest q;
  readVersion0(packet, kSubscribe, "cltoma::metadataChangeSubscribe", q.messageId, q.inode,
               q.events, q.options);
  return q;
}

UnsubscribeRequest readUnsubscribe(const NetworkPacket& packet) {
  UnsubscribeRequest q;
  readVersion0(packet, kUnsubscribe, "cltoma::metadataChangeUnsubscribe", q.messageId, q.inode);
  return q;
}

BroadcastChange readBroadcastChange(const NetworkPacket& packet) {
  BroadcastChange q;
  readVersion0(packet, kBroadcastChange, "cltoma::broadcastMetadataChange", q.inode, q.events);
  return q;
}

NetworkPacket buildMetadataChanged(uint32_t version, const MetadataChangedFields& f) {
  // The flags follow the strings instead of the id, so a reader must know the version to find
  // them. f.extraFlags is sent in version 3 alone, and the lower versions drop the fields they
  // lack without an error.
  switch (version) {
    case 0: return buildVersionedPacket(kMetadataChanged, 0, f.id, f.flags);
    case 1: return buildVersionedPacket(kMetadataChanged, 1, f.id, f.path, f.flags);
    case 2:
      return buildVersionedPacket(kMetadataChanged, 2, f.id, f.path, f.directory, f.flags);
    case 3:
      return buildVersionedPacket(kMetadataChanged, 3, f.id, f.path, f.directory, f.flags,
                                  f.extraFlags);
    default:
      // ChangeNotices does not get here, because its setVersion() lets only 0 to 3 through; other
      // callers can.
      throw std::invalid_argument("no change notice of version " + std::to_string(version));
  }
}

NetworkPacket buildFileLengthChanged(uint32_t inode, uint64_t length) {
  return buildVersionedPacket(kFileLengthChanged, 0, inode, length);
}

}  // namespace lyr::test::server

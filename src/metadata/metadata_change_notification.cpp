/*
 * Decodes a pushed change packet, letting the version read first decide which optional fields
 * follow.
 */
#include "metadata/metadata_change_notification.h"

#include "protocol/packet.h"
#include "protocol/serialization.h"

namespace lyr {

MetadataChangeNotification matocl::metadataChanged::deserialize(std::span<const uint8_t> packet) {
  MetadataChangeNotification n;
  const uint32_t version = deserializePacketVersion(packet);
  if (version > 3) return n;
  WireReader r = openReply(packet, kType, "matocl::metadataChanged", version);
  n.id = r.u32();
  if (version >= 1) deserialize(r, n.path);
  if (version >= 2) deserialize(r, n.directory);
  n.flags = r.u16();
  // Versions 0 to 2 leave extraFlags at 0, so kKeepCaches is never set for them.
  if (version == 3) n.extraFlags = r.u32();
  r.expectEnd();
  return n;
}

}  // namespace lyr

/*
 * Builds the bandwidth request and reads its reply and the pushed group configuration; the
 * argument order in each call is the field order on the wire.
 */
#include "protocol/bandwidth_messages.h"

namespace lyr {

NetworkPacket cltoma::iolimit::serialize(uint32_t messageId, uint32_t uid, uint32_t gid,
                                         const std::string& group, uint64_t size) {
  constexpr uint64_t kReserved = 0;
  return buildVersionedPacket(kType, kVersion, messageId, uid, gid, kReserved, group, size);
}

matocl::iolimit::Reply matocl::iolimit::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::iolimit", kVersion);
  Reply reply;
  BandwidthGrant& g = reply.grant;
  deserializeFields(r, reply.messageId, g.reserved, g.grantedBytes, g.validityUs,
                    g.rateWindowUs, g.retryDelayUs);
  r.expectEnd();
  return reply;
}

matocl::iolimitsConfig::Config matocl::iolimitsConfig::deserialize(
    std::span<const uint8_t> packet) {
  // Tested before openReply, so a packet of another version gives an empty configuration and its
  // fields are not read.
  if (deserializePacketVersion(packet) != kVersion) return Config{};
  WireReader r = openReply(packet, kType, "matocl::iolimitsConfig", kVersion);
  Config config;
  deserializeFields(r, config.flags, config.groups);
  r.expectEnd();
  return config;
}

}  // namespace lyr

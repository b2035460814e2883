#include "control/forwarded_identity.h"

#include <array>

#include "protocol/namespace_messages.h"
#include "protocol/object_storage_messages.h"
#include "protocol/quota_messages.h"
#include "protocol/subtree_messages.h"

namespace lyr {

namespace {

constexpr uint32_t kLegacyFirstField = PacketHeader::kSize + 4;         // after the message id
constexpr uint32_t kVersionedFirstField = PacketHeader::kSize + 4 + 4;  // version, message id

// The requests an unprivileged tool may send on: those whose identity the master checks.
const std::array<ForwardedRequestLayout, 15> kLayouts = {{
    {cltoma::fsStats::kType, std::nullopt, false, 0},
    {cltoma::access::kType, std::nullopt, true, 1},
    {cltoma::setattr::kType, std::nullopt, true, 1},
    {cltoma::getDir::kType, std::nullopt, true, 1},
    {cltoma::getQuota::kType, cltoma::getQuota::kVersion, true, 0},
    {cltoma::exchangeData::kType, 0, true, 2},
    {cltoma::subtreeSetSpecialIds::kType, 0, true, 1},
    {cltoma::subtreeGetSpecialIds::kType, 0, true, 1},
    {cltoma::subtreeSetFlags::kType, 0, true, 1},
    {cltoma::subtreeGetFlags::kType, 0, true, 1},
    {cltoma::createObjectStorageLink::kType, 0, true, 1},
    {cltoma::getObjectStorageLink::kType, 0, true, 1},
    {cltoma::deleteObjectStorageLink::kType, 0, true, 1},
    {cltoma::findObjectStorageLinks::kType, 0, true, 1},
    {cltoma::makeObjectStorageStub::kType, 0, true, 1},
}};

uint32_t u32At(const NetworkPacket& packet, size_t offset) {
  WireReader r(packet.bytes().subspan(offset));
  return r.u32();
}

[[noreturn]] void refuse(const std::string& why) {
  throw ForwardRefusedException("master proxy refused a forwarded request: " + why,
                                LyrStatus::kOperationNotPermitted);
}

}  // namespace

std::optional<ForwardedRequestLayout> forwardedRequestLayout(uint32_t type) {
  for (const ForwardedRequestLayout& layout : kLayouts) {
    if (layout.type == type) return layout;
  }
  return std::nullopt;
}

void checkForwardedIdentity(const NetworkPacket& packet, const std::optional<PeerIdentity>& peer,
                            bool privileged) {
  if (!peer) refuse("the peer cannot be identified");
  if (privileged) return;
  const uint32_t type = packet.header().type;
  const std::optional<ForwardedRequestLayout> layout = forwardedRequestLayout(type);
  if (!layout) refuse("type " + std::to_string(type) + " is not forwarded for uid " +
                      std::to_string(peer->uid));
  size_t uidOffset = kLegacyFirstField;
  if (layout->version) {
    if (packet.size() < PacketHeader::kSize + 4 || u32At(packet, PacketHeader::kSize) != *layout->version) {
      refuse("type " + std::to_string(type) + " in an unknown version");
    }
    uidOffset = kVersionedFirstField;
  }
  if (!layout->carriesIdentity) return;
  uidOffset += 4 * size_t{layout->fieldsBeforeUid};
  if (packet.size() < uidOffset + 8) refuse("type " + std::to_string(type) + " too short");
  const uint32_t uid = u32At(packet, uidOffset);
  const uint32_t gid = u32At(packet, uidOffset + 4);
  if (uid != peer->uid || !peer->hasGroup(gid)) {
    refuse("uid " + std::to_string(uid) + " gid " + std::to_string(gid) + " claimed by uid " +
           std::to_string(peer->uid));
  }
}

NetworkPacket forwardedStatusReply(uint32_t type, LyrStatus status) {
  const uint8_t statusByte = static_cast<uint8_t>(status);
  if (PacketHeader::isVersionedType(type)) {
    return buildPacket(type + 1, uint32_t{0}, uint32_t{0}, statusByte);
  }
  return buildPacket(type + 1, uint32_t{0}, statusByte);
}

}  // namespace lyr

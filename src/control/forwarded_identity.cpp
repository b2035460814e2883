/*
 * Decides whether a tool's raw request may go to the master. checkForwardedIdentity refuses an
 * unidentified peer, lets a privileged one through unread, and for the rest calls
 * readForwardedRequest, which finds the type in kForms and runs that entry's reader over the body.
 * The identity found is then compared with the peer's. Refusals leave as ForwardRefusedException,
 * and forwardedStatusReply builds a status answer in the master's layout.
 */
#include "control/forwarded_identity.h"

#include <array>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/attribute_enums.h"
#include "protocol/namespace_messages.h"
#include "protocol/object_storage_messages.h"
#include "protocol/quota_messages.h"
#include "protocol/serialization.h"
#include "protocol/subtree_messages.h"

namespace lyr {

namespace {

constexpr uint32_t kRequestVersion = 0;

// Reads the fields of one request form after its version word, all of them, and returns the
// identity it carries; none for a request about no one.
using FormReader = std::optional<ForwardedIdentity> (*)(WireReader& r);

// {message id, inode, uid, gid} and then `rest`.
template <class... Rest>
std::optional<ForwardedIdentity> inodeCall(WireReader& r) {
  uint32_t messageId = 0, inode = 0;
  ForwardedIdentity identity;
  std::tuple<Rest...> rest;
  deserializeFields(r, messageId, inode, identity.uid, identity.gid);
  // The fields after the identity are decoded only to check them and to move the reader past them;
  // their values are dropped. With Rest empty, as in inodeCall<>, nothing is read here and the
  // message has to end at the gid.
  std::apply([&](auto&... fields) { deserializeFields(r, fields...); }, rest);
  return identity;
}

struct ForwardedForm {
  uint32_t type;
  uint32_t version;  // checked for versioned types only
  FormReader read;
};

// The requests an unprivileged tool may send on: those whose identity the master checks, each
// read whole by its own reader.
const std::array<ForwardedForm, 15> kForms = {{
    {cltoma::fsStats::kType, 0,
     [](WireReader& r) -> std::optional<ForwardedIdentity> {
       // This form carries no identity: the empty result makes checkForwardedIdentity skip the
       // comparison, though the packet still has to match the form.
       uint32_t messageId = 0;
       deserializeFields(r, messageId);
       return std::nullopt;
     }},
    {cltoma::access::kType, 0, inodeCall<uint8_t>},
    {cltoma::setattr::kType, 0,
     inodeCall<uint8_t, uint16_t, uint32_t, uint32_t, uint32_t, uint32_t, SugidClearMode>},
    {cltoma::getDir::kType, 0, inodeCall<uint8_t>},
    {cltoma::getQuota::kType, cltoma::getQuota::kVersion,
     [](WireReader& r) -> std::optional<ForwardedIdentity> {
       // The identity comes before the inode here, so inodeCall would take the gid for the uid.
       uint32_t messageId = 0, inode = 0;
       QuotaOwnerType ownerType{};
       ForwardedIdentity identity;
       deserializeFields(r, messageId, identity.uid, identity.gid, inode, ownerType);
       return identity;
     }},
    {cltoma::exchangeData::kType, kRequestVersion,
     [](WireReader& r) -> std::optional<ForwardedIdentity> {
       // Two inodes precede the identity, so inodeCall would take the second one for the uid.
       uint32_t messageId = 0, first = 0, second = 0;
       ForwardedIdentity identity;
       deserializeFields(r, messageId, first, second, identity.uid, identity.gid);
       return identity;
     }},
    {cltoma::subtreeSetSpecialIds::kType, kRequestVersion,
     inodeCall<uint32_t, SpecialIdRole, std::vector<uint32_t>>},
    {cltoma::subtreeGetSpecialIds::kType, kRequestVersion, inodeCall<uint32_t, SpecialIdRole>},
    {cltoma::subtreeSetFlags::kType, kRequestVersion, inodeCall<uint64_t, uint64_t>},
    {cltoma::subtreeGetFlags::kType, kRequestVersion, inodeCall<>},
    {cltoma::createObjectStorageLink::kType, kRequestVersion,
     inodeCall<uint64_t, std::string, std::string, std::string, std::string, std::string>},
    {cltoma::getObjectStorageLink::kType, kRequestVersion, inodeCall<>},
    {cltoma::deleteObjectStorageLink::kType, kRequestVersion, inodeCall<uint64_t>},
    {cltoma::findObjectStorageLinks::kType, kRequestVersion,
     inodeCall<uint64_t, std::map<std::string, std::string>>},
    {cltoma::makeObjectStorageStub::kType, kRequestVersion, inodeCall<uint64_t>},
}};

[[noreturn]] void refuse(const std::string& why) {
  throw ForwardRefusedException("master proxy refused a forwarded request: " + why,
                                LyrStatus::kOperationNotPermitted);
}

}  // namespace

std::optional<ForwardedIdentity> readForwardedRequest(const NetworkPacket& packet) {
  const uint32_t type = packet.header().type;
  for (const ForwardedForm& form : kForms) {
    if (form.type != type) continue;
    try {
      WireReader r = openReply(packet.bytes(), type, "forwarded request", form.version);
      std::optional<ForwardedIdentity> identity = form.read(r);
      // Bytes past the last field would otherwise reach the master without having been read here.
      r.expectEnd();
      return identity;
    } catch (const Exception& e) {
      refuse("type " + std::to_string(type) + " not in its form: " + e.message());
    }
  }
  // Reached for a type with no entry in kForms; to admit a new one, add an entry whose reader
  // takes every field.
  refuse("type " + std::to_string(type) + " is not forwarded for an unprivileged tool");
}

void checkForwardedIdentity(const NetworkPacket& packet, const std::optional<PeerIdentity>& peer,
                            bool privileged) {
  // Tested before `privileged`, so a peer without an identity is refused even when that flag is
  // set.
  if (!peer) refuse("the peer cannot be identified");
  if (privileged) return;
  const std::optional<ForwardedIdentity> claimed = readForwardedRequest(packet);
  // The uid has to be equal, while the gid may be any group of the peer. For uid 1000 in groups
  // 1000 and 27, a claim of 1000/27 passes, but 1000/0 and 1001/1000 are refused.
  if (claimed && (claimed->uid != peer->uid || !peer->hasGroup(claimed->gid))) {
    refuse("uid " + std::to_string(claimed->uid) + " gid " + std::to_string(claimed->gid) +
           " claimed by uid " + std::to_string(peer->uid));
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

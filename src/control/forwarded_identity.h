// The identity rules for master requests that local tools send through the proxy unchanged.
// The master believes the uid and gid a request carries, so a request from a peer that is
// neither the superuser nor the mount owner goes out only when its type is one whose identity
// fields are known here and they name the peer's own user and one of its groups; every other
// request of such a peer is refused. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "control/peer_identity.h"
#include "core/exception.h"
#include "protocol/packet.h"

namespace lyr {

// A forwarded request refused by the identity rules; answered with status 1, never sent.
LYR_DEFINE_EXCEPTION(ForwardRefusedException, Exception);

// Where a forwardable request carries its identity.
struct ForwardedRequestLayout {
  uint32_t type = 0;
  std::optional<uint32_t> version;  // the version word; none for legacy types
  bool carriesIdentity = true;      // false: a request about no one (statistics)
  uint32_t fieldsBeforeUid = 0;     // u32 fields between the message id and the uid
};

// The layout of `type`, or none when an unprivileged peer may not send it.
std::optional<ForwardedRequestLayout> forwardedRequestLayout(uint32_t type);

// Throws ForwardRefusedException unless `packet` may go out for `peer` as it stands.
// `privileged`: the peer is the superuser or the mount owner, whose requests go as they are.
void checkForwardedIdentity(const NetworkPacket& packet, const std::optional<PeerIdentity>& peer,
                            bool privileged);

// The master's status-form reply to a request of `requestType`, with message id 0: type + 1,
// the version word 0 for versioned types, the message id, the status byte.
NetworkPacket forwardedStatusReply(uint32_t requestType, LyrStatus status);

}  // namespace lyr

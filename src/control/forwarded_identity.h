// The identity rules for master requests that local tools send through the proxy unchanged.
// The master believes the uid and gid a request carries, so a request from a peer that is
// neither the superuser nor the mount owner goes out only when its type is one whose form is
// known here, it is exactly in that form (read whole by its own reader, nothing left over), and
// its identity names the peer's own user and one of its groups; every other request of such a
// peer is refused. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "control/peer_identity.h"
#include "core/exception.h"
#include "protocol/packet.h"

namespace lyr {

// A forwarded request refused by the identity rules; answered with status 1, never sent.
LYR_DEFINE_EXCEPTION(ForwardRefusedException, Exception);

// The identity a forwarded request claims.
struct ForwardedIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Reads `packet` whole by the reader of its type and returns the identity it claims (none for a
// request about no one). Throws ForwardRefusedException for a type an unprivileged peer may
// not send, and for a packet not exactly in its type's form (short, long, a value out of range,
// another version).
std::optional<ForwardedIdentity> readForwardedRequest(const NetworkPacket& packet);

// Throws ForwardRefusedException unless `packet` may go out for `peer` as it stands.
// `privileged`: the peer is the superuser or the mount owner, whose requests go as they are.
void checkForwardedIdentity(const NetworkPacket& packet, const std::optional<PeerIdentity>& peer,
                            bool privileged);

// The master's status-form reply to a request of `requestType`, with message id 0: type + 1,
// the version word 0 for versioned types, the message id, the status byte.
NetworkPacket forwardedStatusReply(uint32_t requestType, LyrStatus status);

}  // namespace lyr

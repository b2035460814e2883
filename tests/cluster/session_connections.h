// Which open connections carry which client session, so that the master can push packets to a
// session (lock notices, change notices, bandwidth configuration) from any thread. A connection
// joins when it registers, reclaims or registers with a shadow, and leaves when it ends.
// Thread-safe: one mutex guards the table and is never held while a packet is written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/packet.h"

namespace lyr::test {

class ServerSession;

class SessionConnections {
 public:
  void add(uint32_t sessionId, const std::shared_ptr<ServerSession>& connection);
  // The connection has ended; true when it was the session's last open connection to the
  // server `serverIndex`.
  bool remove(uint32_t sessionId, const ServerSession& connection);

  // The session's open connections to metadata server `serverIndex` (not the advertiser's).
  std::vector<std::shared_ptr<ServerSession>> of(uint32_t sessionId, int serverIndex) const;
  // Writes `packet` on each of them outside TLS; returns how many took it.
  size_t send(uint32_t sessionId, int serverIndex, const NetworkPacket& packet) const;

 private:
  mutable std::mutex mutex_;  // guards connections_
  std::map<uint32_t, std::vector<std::weak_ptr<ServerSession>>> connections_;
};

}  // namespace lyr::test

// A registered client session for the cluster's multi-session tests: one WireTestClient that
// registers with a password (optionally below a subfolder), sends requests with fresh message
// ids and receives their replies, and sets aside the packets the master pushes meanwhile
// (change, length, lock and sharing notices, bandwidth configuration), in arrival order.
// One thread at a time. Waits are those of WireTestClient (a safety limit, never a measure);
// throws std::runtime_error when the connection fails or the registration is refused.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "core/network_address.h"
#include "protocol/packet.h"
#include "tests/cluster/wire_test_client.h"

namespace lyr::test {

class SessionTestClient {
 public:
  explicit SessionTestClient(const NetworkAddress& master, const std::string& subfolder = "/");

  uint32_t sessionId() const { return sessionId_; }
  const std::string& token() const { return token_; }
  WireTestClient& wire() { return client_; }

  // Sends `request` with a fresh message id (in place of the placeholder) and returns the
  // packet that carries that id; pushed packets that come first are set aside.
  NetworkPacket exchange(NetworkPacket request);
  // Sends a one-way message.
  void send(const NetworkPacket& packet) { client_.send(packet); }

  // The next pushed packet: one set aside, else the next one that arrives.
  NetworkPacket nextPushed();
  // Pushed packets set aside so far; a request answered after a change on another session
  // shows whether that change pushed anything here.
  std::deque<NetworkPacket>& pushed() { return pushed_; }
  // An exchange that has no effect, after which pushed() holds everything the master sent
  // before it.
  void sync();

  void unregister();

 private:
  static bool isPushed(uint32_t type);

  WireTestClient client_;
  uint32_t sessionId_ = 0;
  std::string token_;
  uint32_t nextMessageId_ = 1;
  std::deque<NetworkPacket> pushed_;
};

}  // namespace lyr::test

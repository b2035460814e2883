// A blocking client for the cluster's tests: one TCP connection that sends and receives whole
// packets (src/protocol's NetworkPacket), with the start and end of TLS around a registration
// (Botan TLS 1.2 client trusting a given CA). Waits are bounded by a generous safety limit,
// never used as a measure. One thread at a time. Throws std::runtime_error on connection
// failures, EOF and TLS errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/network_address.h"
#include "protocol/packet.h"
#include "tests/cluster/packet_stream.h"

namespace lyr::test {

class WireTestClient {
 public:
  static constexpr std::chrono::seconds kSafetyLimit{20};

  explicit WireTestClient(const NetworkAddress& address);
  ~WireTestClient();
  WireTestClient(const WireTestClient&) = delete;
  WireTestClient& operator=(const WireTestClient&) = delete;

  void send(const NetworkPacket& packet);
  // Sends the packets in one write (plain text only), as a client pipelining requests does.
  void sendTogether(const std::vector<NetworkPacket>& packets);
  // The next packet, or std::runtime_error when the server closes the connection.
  NetworkPacket receive();
  // Sends `request` and returns the next packet.
  NetworkPacket exchange(const NetworkPacket& request);
  // True when the server closes the connection before sending anything more.
  bool waitForClose();

  // Sends 4402 in plain text and completes a TLS handshake trusting `caFile`.
  void startTls(const std::string& caFile);
  // Sends 4403 inside TLS and goes on in plain text without close_notify.
  void endTls();
  bool inTls() const;

 private:
  bool readMore();
  class Tls;

  int fd_ = -1;
  PacketStream received_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace lyr::test

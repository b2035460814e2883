// AprSocket: an IPv4 TCP connection over APR, the plain Socket of every connection the client
// opens or accepts. Non-blocking once connected. One thread at a time, except that one thread
// may send while another receives; a peer that has closed makes a send throw, never raises
// SIGPIPE. Movable, not copyable;
// the connection closes when the object is destroyed. Owns a private APR pool (no pool is
// shared between sockets). Every failure throws SocketException (status 22).
// Process-wide statistics: "AprSocket.socket-count" (gauge), "AprSocket.created",
// "AprSocket.connected" and "AprSocket.closed" (counters), updated atomically.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/network_address.h"
#include "core/os_exception.h"
#include "core/scoped_gauge_increment.h"
#include "core/stopwatch.h"
#include "net/socket.h"

namespace lyr {

class AprSocket : public Socket {
 public:
  // Not connected, no socket yet.
  AprSocket();
  // Adopts an accepted, connected socket and the pool it lives in (both handed over). The peer
  // is recorded with port 0.
  AprSocket(apr_socket_t* socket, apr_pool_t* pool);
  AprSocket(AprSocket&& other) noexcept;
  AprSocket& operator=(AprSocket&& other) noexcept;
  AprSocket(const AprSocket&) = delete;
  AprSocket& operator=(const AprSocket&) = delete;
  ~AprSocket() override;

  // Blocking connect that waits at most `timeoutUs`; the socket is non-blocking afterwards.
  void connect(const std::string& host, uint16_t port, uint64_t timeoutUs);
  void connect(const NetworkAddress& address, uint64_t timeoutUs);
  // Non-blocking connect; a pending connect completes through markConnected (a Multiplexer
  // calls it when the socket becomes writable).
  void startConnecting(const std::string& host, uint16_t port);
  void startConnecting(const NetworkAddress& address);
  // Records a completed non-blocking connect ("histograms.connect", "AprSocket.connected").
  void markConnected();

  bool isConnected() const { return connected_; }
  const NetworkAddress& getRemoteAddress() const { return remoteAddress_; }
  apr_socket_t* aprSocket() const { return socket_; }

  uint32_t receive(uint8_t* buffer, uint32_t capacity) override;
  uint32_t send(const uint8_t* bytes, uint32_t length) override;
  // Sends from at most the first 32 buffers in one vectored call.
  uint32_t sendv(std::span<const IoBuffer> buffers) override;
  bool waitForRead(uint64_t timeoutUs) override;
  bool waitForWrite(uint64_t timeoutUs) override;

  // Buffers of one sendv call at most.
  static constexpr size_t kMaxIoVectors = 32;

 private:
  apr_status_t beginConnect(const std::string& host, uint16_t port, uint64_t timeoutUs);
  bool waitFor(int16_t events, uint64_t timeoutUs, const char* pollError,
               const char* closedError);

  NetworkAddress remoteAddress_{};
  bool connected_ = false;
  Stopwatch connectStopwatch_;
  apr_pool_t* pool_ = nullptr;
  apr_socket_t* socket_ = nullptr;
  ScopedGaugeIncrement socketCountHold_;
};

// Throws SocketException(message, status) unless status is APR_SUCCESS.
void checkAprStatus(apr_status_t status, const std::string& message);

}  // namespace lyr

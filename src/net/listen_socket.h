// Listening sockets: accept incoming TCP connections with a time-out that another thread can cut
// short. ListenSocketTCP listens on an IPv4 host and port (0: the system chooses) and reports
// what it is bound to; ListenSocketUnix cannot be built on this APR and always throws.
// One thread calls accept; wakeUp may be called from any thread at any time. Each accepted
// connection is an independent AprSocket with its own pool, so it may outlive the listener and
// be destroyed on any thread. Neither copied nor moved. Failures throw SocketException.
#pragma once

#include <apr_network_io.h>
#include <apr_poll.h>
#include <apr_pools.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/apr_socket.h"

namespace lyr {

class ListenSocket {
 public:
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  virtual ~ListenSocket();

  // Waits at most `timeoutUs` for a connection; empty on time-out, wake-up or a vanished client.
  virtual std::unique_ptr<AprSocket> accept(uint64_t timeoutUs);
  // Makes a wait in accept (or the next one) end at once.
  virtual void wakeUp();

 protected:
  ListenSocket(int family, const std::string& host, uint16_t port);
  ListenSocket() = default;
  apr_socket_t* socket() const { return socket_; }

 private:
  std::unique_ptr<AprSocket> acceptReady();
  void release() noexcept;

  apr_pool_t* pool_ = nullptr;
  apr_socket_t* socket_ = nullptr;
  apr_pollset_t* pollset_ = nullptr;
};

class ListenSocketTCP : public ListenSocket {
 public:
  ListenSocketTCP(const std::string& host, uint16_t port);
  uint32_t boundAddress() const { return boundAddress_; }  // host byte order
  uint16_t boundPort() const { return boundPort_; }

 private:
  uint32_t boundAddress_ = 0;
  uint16_t boundPort_ = 0;
};

class ListenSocketUnix : public ListenSocket {
 public:
  // Always throws SocketException("Unix sockets not available in libapr").
  explicit ListenSocketUnix(const std::string& path);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace lyr

// The admin interface of lyr-testcluster: a TCP listener on 127.0.0.1 that reads command lines
// (see admin_commands.h) and writes one reply line per command. A thread per connection, at
// most kMaxConnections at once. Thread-safe; the destructor closes everything and joins all
// threads. Throws std::runtime_error when it cannot listen.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "tests/cluster/loopback_acceptor.h"
#include "tests/cluster/test_cluster.h"

namespace lyr::test {

class AdminServer {
 public:
  static constexpr size_t kMaxConnections = 16;

  // Port 0: any free port.
  AdminServer(TestCluster& cluster, uint16_t port);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  uint16_t port() const { return acceptor_.port(); }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };

  void accepted(int fd);  // on the accept thread
  void serve(Connection& connection);

  TestCluster& cluster_;
  std::mutex mutex_;  // guards connections_ and their done flags
  std::list<Connection> connections_;
  LoopbackAcceptor acceptor_;  // last: its thread calls accepted() until stopped
};

}  // namespace lyr::test

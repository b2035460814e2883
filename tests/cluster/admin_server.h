// The admin interface of lyr-testcluster: a TCP listener on 127.0.0.1 that reads command lines
// (see admin_commands.h) and writes one reply line per command. A thread per connection, at
// most kMaxConnections at once. Thread-safe; the destructor closes everything and joins all
// threads. Throws std::runtime_error when it cannot listen.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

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

  uint16_t port() const { return port_; }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };

  void acceptLoop();
  void serve(Connection& connection);

  TestCluster& cluster_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mutex_;  // guards connections_ and their done flags
  std::list<Connection> connections_;
};

}  // namespace lyr::test

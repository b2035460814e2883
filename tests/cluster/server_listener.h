// One listening socket of the test cluster on 127.0.0.1: the topology advertiser's or a
// metadata server's. An accept thread gives every connection its own ServerSession thread, up
// to kMaxConnections at once. Thread-safe; the destructor (or stop()) closes the socket and
// every connection and joins all threads. Throws std::runtime_error when it cannot listen.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_core.h"
#include "tests/cluster/loopback_acceptor.h"
#include "tests/cluster/server_session.h"

namespace lyr::test {

class ServerListener {
 public:
  static constexpr size_t kMaxConnections = 512;

  // Port 0: any free port.
  ServerListener(ClusterCore& core, int serverIndex, bool advertiser, uint16_t port);
  ~ServerListener();
  ServerListener(const ServerListener&) = delete;
  ServerListener& operator=(const ServerListener&) = delete;

  uint16_t port() const { return acceptor_.port(); }
  int serverIndex() const { return serverIndex_; }
  bool isAdvertiser() const { return advertiser_; }

  // The connections that are still open.
  std::vector<std::shared_ptr<ServerSession>> connections() const;
  // Closes every open connection; the listener keeps accepting.
  void closeConnections();
  void stop();

 private:
  struct Worker {
    std::shared_ptr<ServerSession> session;
    std::thread thread;
  };

  void accepted(int fd);  // on the accept thread
  void reapFinished();    // caller holds mutex_

  ClusterCore& core_;
  const int serverIndex_;
  const bool advertiser_;
  mutable std::mutex mutex_;  // guards workers_ and stopped_
  std::list<Worker> workers_;
  bool stopped_ = false;
  LoopbackAcceptor acceptor_;  // last: its thread calls accepted() until stopped
};

}  // namespace lyr::test

/*
 * Serves admin commands over TCP, one thread per connection, answering each received line with one
 * reply line. A finished thread only sets its done flag; its thread and descriptor are reclaimed
 * at the next accept or in the destructor.
 */
#include "tests/cluster/admin_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/cluster/admin_commands.h"
#include "tests/support/tls_test_server.h"

namespace lyr::test {

namespace {

// A command line longer than this ends the connection.
constexpr size_t kMaxLineLength = 1 << 20;

}  // namespace

AdminServer::AdminServer(TestCluster& cluster, uint16_t port)
    : cluster_(cluster), acceptor_("admin interface", port, 16) {
  acceptor_.start([this](int fd) { accepted(fd); });
}

// Shutting the sockets down wakes threads blocked in recv. The joins happen without mutex_,
// because serve takes it on its way out and would otherwise deadlock.
AdminServer::~AdminServer() {
  acceptor_.stop();
  {
    std::lock_guard lock(mutex_);
    for (Connection& connection : connections_) ::shutdown(connection.fd, SHUT_RDWR);
  }
  for (Connection& connection : connections_) {
    connection.thread.join();
    ::close(connection.fd);
  }
}

void AdminServer::accepted(int fd) {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();
      ::close(it->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  if (connections_.size() >= kMaxConnections) {
    ::close(fd);
    return;
  }
  // The thread keeps a reference to this element, so the container must not relocate elements when
  // others are added or erased.
  Connection& connection = connections_.emplace_back();
  connection.fd = fd;
  connection.thread = std::thread([this, &connection] { serve(connection); });
}

void AdminServer::serve(Connection& connection) {
  std::string pending;
  char buffer[4096];
  while (true) {
    size_t end;
    // One read may bring several lines or part of one; an unfinished line stays in pending until
    // its newline arrives.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply = runAdminCommand(cluster_, line) + "\n";
      if (!writeAll(connection.fd, reply.data(), reply.size())) break;
    }
    ssize_t n = ::recv(connection.fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || pending.size() > kMaxLineLength) break;
    pending.append(buffer, static_cast<size_t>(n));
  }
  std::lock_guard lock(mutex_);
  connection.done = true;
}

}  // namespace lyr::test

#include "tests/cluster/server_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/logging.h"

namespace lyr::test {

ServerListener::ServerListener(ClusterCore& core, int serverIndex, bool advertiser,
                               uint16_t port)
    : core_(core), serverIndex_(serverIndex), advertiser_(advertiser) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    std::string reason = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("test cluster: cannot listen on 127.0.0.1:" +
                             std::to_string(port) + ": " + reason);
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ServerListener::~ServerListener() {
  stop();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void ServerListener::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  char byte = 0;
  (void)!::write(stopPipe_[1], &byte, 1);
  acceptThread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.session->close();
  for (Worker& worker : workers) worker.thread.join();
}

std::vector<std::shared_ptr<ServerSession>> ServerListener::connections() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ServerSession>> open;
  for (const Worker& worker : workers_) {
    if (!worker.session->finished()) open.push_back(worker.session);
  }
  return open;
}

void ServerListener::closeConnections() {
  for (auto& session : connections()) session->close();
}

void ServerListener::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->session->finished()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerListener::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(mutex_);
    reapFinished();
    if (stopped_ || workers_.size() >= kMaxConnections) {
      LYR_LOG_WARNING << "test cluster: connection refused (" << workers_.size()
                      << " connections open)";
      ::close(fd);
      continue;
    }
    auto session = std::make_shared<ServerSession>(core_, fd, serverIndex_, advertiser_);
    workers_.push_back(Worker{session, std::thread([session] { session->run(); })});
  }
}

}  // namespace lyr::test

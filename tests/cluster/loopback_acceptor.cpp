#include "tests/cluster/loopback_acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lyr::test {

LoopbackAcceptor::LoopbackAcceptor(const std::string& server, uint16_t port, int backlog) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, backlog) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // Taken before close(), which may change errno.
    std::string reason = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error(server + ": cannot listen on 127.0.0.1:" + std::to_string(port) +
                             ": " + reason);
  }
  // For port 0 this is the port the kernel chose, filled in by getsockname().
  port_ = ntohs(address.sin_port);
}

LoopbackAcceptor::~LoopbackAcceptor() {
  // The thread must be gone before the descriptors it polls are closed.
  stop();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void LoopbackAcceptor::start(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void LoopbackAcceptor::stop() {
  std::lock_guard lock(mutex_);
  if (!acceptThread_.joinable()) return;
  char byte = 0;
  (void)!::write(stopPipe_[1], &byte, 1);
  acceptThread_.join();
}

void LoopbackAcceptor::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Checked before accepting, so a connection still pending at stop() is left alone.
    if (n < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handler_(fd);
  }
}

}  // namespace lyr::test

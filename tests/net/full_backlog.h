// A loopback listener that never accepts and whose queue is already full, so that a further
// connect to it stays pending until its time-out. One thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "net/apr_socket.h"

namespace lyr::test {

class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("FullBacklog: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    fillers_.resize(8);
    for (auto& filler : fillers_) {
      filler.startConnecting("127.0.0.1", port_);
    }
  }
  ~FullBacklog() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<AprSocket> fillers_;
};

}  // namespace lyr::test

// Blocking loopback TCP for the bare baselines that benchmarks measure a client or a server
// against: a connected socket with TCP_NODELAY, sends and receives of exact byte counts, and a
// peer that serves the one connection it accepts on a port of its own. Failures throw
// std::runtime_error with the system's text. A descriptor belongs to one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/network_address.h"

namespace lyr::bench {

[[noreturn]] inline void throwSystemError(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A socket connected to `address`; the caller closes it.
inline int connectTo(const NetworkAddress& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throwSystemError("socket");
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(address.ip);
  target.sin_port = htons(address.port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    ::close(fd);
    throwSystemError("connect to " + address.toString());
  }
  setNoDelay(fd);
  return fd;
}

inline void sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) throwSystemError("send");
    data += sent;
    size -= static_cast<size_t>(sent);
  }
}

// Receives exactly `size` bytes; a peer that closes first is a failure.
// Sends every byte of `count` parts in order, as few sends as the socket allows.
inline void sendAll(int fd, iovec* parts, size_t count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  while (message.msg_iovlen > 0) {
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throwSystemError("sendmsg");
    while (message.msg_iovlen > 0 && static_cast<size_t>(sent) >= message.msg_iov->iov_len) {
      sent -= static_cast<ssize_t>(message.msg_iov->iov_len);
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + sent;
      message.msg_iov->iov_len -= static_cast<size_t>(sent);
    }
  }
}

inline void receiveAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, MSG_WAITALL);
    if (got == 0) throw std::runtime_error("connection closed");
    if (got < 0) throwSystemError("recv");
    data += got;
    size -= static_cast<size_t>(got);
  }
}

// A peer on a loopback port of its own that runs `serve` on the one connection it accepts; an
// exception from `serve` just ends the connection. The destructor waits for `serve` to return,
// so the benchmark closes its side first.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throwSystemError("loopback listener");
    }
    address_ = NetworkAddress(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      setNoDelay(fd);
      try {
        serve(fd);
      } catch (const std::exception&) {
      }
      ::close(fd);
    });
  }
  ~LoopbackPeer() {
    thread_.join();
    ::close(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  NetworkAddress address() const { return address_; }

 private:
  int listener_ = -1;
  NetworkAddress address_;
  std::thread thread_;
};

}  // namespace lyr::bench

// LoopbackAcceptor: a listening TCP socket on 127.0.0.1 and the thread that accepts on it, for
// the servers of the test cluster (metadata servers, the advertiser, the admin interface). Each
// accepted socket (close-on-exec) goes to the owner's handler, run on the accept thread, which
// takes it over: it keeps it or closes it. stop(), also run by the destructor, ends the accept
// thread; the sockets already handed over stay the owner's. Thread-safe. The constructor throws
// std::runtime_error when it cannot listen.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lyr::test {

class LoopbackAcceptor {
 public:
  using Handler = std::function<void(int fd)>;

  // Listens on `port` (0: any free port); `server` names it in the error text ("test cluster").
  LoopbackAcceptor(const std::string& server, uint16_t port, int backlog);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  uint16_t port() const { return port_; }
  // Starts accepting; at most once.
  void start(Handler handler);
  // Stops accepting and joins the accept thread; idempotent.
  void stop();

 private:
  void acceptLoop();

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  Handler handler_;
  std::mutex mutex_;  // guards acceptThread_ across start() and stop()
  std::thread acceptThread_;
};

}  // namespace lyr::test

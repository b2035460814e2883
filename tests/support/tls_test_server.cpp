/*
 * Accepts loopback connections one after another on a worker thread, and the mode decides whether
 * each is echoed over TLS, switched between plain text and TLS, read in silence or answered with
 * junk. Socket bytes pass through `pending`, which plainPhase and tlsPhase hand to each other,
 * into the Botan channel; its callbacks write records to the socket and collect the decrypted data
 * that tlsPhase echoes. Each wait for input also watches a stop pipe, through which the destructor
 * ends the thread. The worker and the test share the alert and error lists under one mutex.
 */
#include "tests/support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <botan/auto_rng.h>
#include <botan/tls_callbacks.h>
#include <botan/tls_policy.h>
#include <botan/tls_server.h>
#include <botan/tls_session_manager.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "tests/support/tls_file_credentials.h"

namespace lyr::test {

bool writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// One server-side TLS channel over a connected descriptor.
class ServerSession : public Botan::TLS::Callbacks {
 public:
  ServerSession(int fd, TlsFileCredentials& credentials, Botan::RandomNumberGenerator& rng,
                std::function<void(const std::string&)> onAlert)
      : fd_(fd),
        sessions_(rng),
        onAlert_(std::move(onAlert)),
        server_(*this, sessions_, credentials, policy_, rng) {}

  void tls_emit_data(const uint8_t data[], size_t size) override {
    if (!writeAll(fd_, data, size)) {
      // Unwinds through the channel call into tlsPhase, which records the text and gives up the
      // connection.
      throw std::runtime_error("peer gone while the server was writing");
    }
  }
  void tls_record_received(uint64_t, const uint8_t data[], size_t size) override {
    // Appends because one received_data call can deliver several records; tlsPhase empties the
    // string once that call has returned.
    received_.append(reinterpret_cast<const char*>(data), size);
  }
  void tls_alert(Botan::TLS::Alert alert) override { onAlert_(alert.type_string()); }
  bool tls_session_established(const Botan::TLS::Session&) override { return false; }

  Botan::TLS::Server& channel() { return server_; }
  std::string& received() { return received_; }

 private:
  int fd_;
  Botan::TLS::Policy policy_;
  Botan::TLS::Session_Manager_In_Memory sessions_;
  std::function<void(const std::string&)> onAlert_;
  std::string received_;
  // Members are built in declaration order, and server_ refers to policy_ and sessions_, so it
  // must stay below them.
  Botan::TLS::Server server_;
};

}  // namespace

TlsTestServer::TlsTestServer(Options options) : options_(std::move(options)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back into
  // the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe(stopPipe_) != 0) {
    if (listenFd_ >= 0) {
      ::close(listenFd_);
    }
    throw std::runtime_error("TlsTestServer: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since run() uses the listening socket and the stop pipe at once.
  thread_ = std::thread([this] { run(); });
}

TlsTestServer::~TlsTestServer() {
  // Nothing reads this byte, so the pipe stays readable and every nested wait gives up in turn.
  // The descriptors are closed only after the join because the thread still polls them until then.
  char byte = 0;
  (void)!::write(stopPipe_[1], &byte, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<std::string> TlsTestServer::receivedAlerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

std::vector<std::string> TlsTestServer::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

void TlsTestServer::recordAlert(const std::string& name) {
  std::lock_guard lock(mutex_);
  alerts_.push_back(name);
}

void TlsTestServer::recordError(const std::string& text) {
  std::lock_guard lock(mutex_);
  errors_.push_back(text);
}

bool TlsTestServer::waitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A stop request wins even when fd has data too. A hang-up on fd counts as readable, and the
    // following recv reports it.
    return n > 0 && fds[1].revents == 0;
  }
}

void TlsTestServer::run() {
  while (waitReadable(listenFd_)) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    // An exception leaving the thread function would terminate the process. Unreadable credential
    // files end up here, as tlsPhase loads them outside its own try block.
    try {
      serve(fd);
    } catch (const std::exception& e) {
      recordError(e.what());
    }
    ::close(fd);
  }
}

void TlsTestServer::serve(int fd) {
  std::string pending;
  char buffer[4096];
  switch (options_.mode) {
    case Mode::kTls:
      tlsPhase(fd, pending);
      return;
    case Mode::kStartTls:
      while (plainPhase(fd, pending) && tlsPhase(fd, pending)) {
      }
      return;
    case Mode::kSilent:
      while (waitReadable(fd) && ::recv(fd, buffer, sizeof(buffer), 0) > 0) {
      }
      return;
    case Mode::kGarbage:
      if (waitReadable(fd) && ::recv(fd, buffer, sizeof(buffer), 0) > 0) {
        const std::string junk = "HTTP/1.0 400 this is not TLS\r\n\r\n";
        writeAll(fd, junk.data(), junk.size());
      }
      return;
  }
}

// Echoes plain lines; returns true when a STARTTLS line asks for TLS (leftover bytes stay in
// pending), false when the peer has gone.
bool TlsTestServer::plainPhase(int fd, std::string& pending) {
  char buffer[4096];
  while (true) {
    size_t end;
    // With "a\nSTARTTLS\n" plus the first TLS bytes in pending, "a\n" is echoed, the next line
    // returns true and the TLS bytes stay for tlsPhase.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "STARTTLS") {
        return true;
      }
      line += '\n';
      if (!writeAll(fd, line.data(), line.size())) {
        return false;
      }
    }
    if (!waitReadable(fd)) {
      return false;
    }
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
}

// Runs one TLS session; returns true when it ended with END/END-ACK (and the connection goes on
// in plain text), false when the peer has gone or the session failed.
bool TlsTestServer::tlsPhase(int fd, std::string& pending) {
  Botan::AutoSeeded_RNG rng;
  TlsFileCredentials credentials(options_.certFile, options_.keyFile);
  ServerSession session(fd, credentials, rng, [this](const std::string& a) { recordAlert(a); });
  bool counted = false;
  char buffer[4096];
  try {
    while (true) {
      // Runs before the first wait because the client's hello may have arrived together with
      // STARTTLS; waiting first could block on bytes already read. The swap leaves pending empty
      // for the next phase.
      if (!pending.empty()) {
        std::string input;
        input.swap(pending);
        session.channel().received_data(reinterpret_cast<const uint8_t*>(input.data()),
                                        input.size());
      }
      if (!counted && session.channel().is_active()) {
        counted = true;
        ++handshakes_;
      }
      std::string& data = session.received();
      if (options_.mode == Mode::kStartTls) {
        // For "abcEND\n", find gives 3, so "abc" is echoed before the acknowledgement.
        size_t end = data.find("END\n");
        if (end != std::string::npos) {
          std::string before = data.substr(0, end);
          data.clear();
          if (!before.empty()) {
            session.channel().send(before);
          }
          session.channel().send("END-ACK\n");
          // END-ACK is the last TLS record; the session is dropped without a closing alert and the
          // socket stays open for plainPhase.
          return true;
        }
      }
      if (!data.empty()) {
        session.channel().send(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        data.clear();
      }
      if (session.channel().is_closed() || !waitReadable(fd)) {
        return false;
      }
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return false;
      }
      pending.assign(buffer, static_cast<size_t>(n));
    }
  } catch (const std::exception& e) {
    // A handshake that Botan rejects throws out of received_data and is recorded here.
    recordError(e.what());
    return false;
  }
}

}  // namespace lyr::test

// A TLS 1.2 server on a free loopback port for the transport tests, built on Botan's TLS server.
// Serves one connection at a time on its own thread; construction starts it, destruction stops
// and joins it. Accessors are thread-safe. Throws std::runtime_error when it cannot listen.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lyr::test {

class TlsTestServer {
 public:
  enum class Mode {
    kTls,       // TLS from the first byte; application data is echoed back
    kStartTls,  // plain lines echoed; the line "STARTTLS" starts TLS, whose data is echoed
                // until the record "END\n", answered by "END-ACK\n"; then plain lines again
    kSilent,    // accepts and reads, never answers
    kGarbage,   // answers the first bytes with something that is not TLS, then closes
  };

  struct Options {
    Mode mode = Mode::kTls;
    std::string certFile;  // PEM chain, leaf first
    std::string keyFile;   // PKCS#8 private key
  };

  explicit TlsTestServer(Options options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // Names of the alerts received from clients, in arrival order ("bad_certificate", ...).
  std::vector<std::string> receivedAlerts() const;
  int handshakesCompleted() const { return handshakes_.load(); }
  // Failures met while serving (TLS errors of a refused handshake and the like).
  std::vector<std::string> errors() const;

 private:
  void run();
  void serve(int fd);
  bool plainPhase(int fd, std::string& pending);
  bool tlsPhase(int fd, std::string& pending);
  bool waitReadable(int fd);
  void recordAlert(const std::string& name);
  void recordError(const std::string& text);

  Options options_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  mutable std::mutex mutex_;  // guards alerts_ and errors_
  std::vector<std::string> alerts_;
  std::vector<std::string> errors_;
  std::thread thread_;
};

// Writes all bytes to a blocking descriptor; false when the peer is gone.
bool writeAll(int fd, const void* data, size_t size);

}  // namespace lyr::test

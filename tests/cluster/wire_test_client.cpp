/*
 * Drives one blocking TCP connection as a test's client, in plain text or through a Botan TLS
 * client. Whether `tls_` is set decides how send() writes, while incoming bytes always go from
 * readMore() into `received_`, which cuts them into packets. During TLS `received_` hands records
 * to Tls::feed() through a callback, so startTls() and endTls() must switch both members in step.
 */
#include "tests/cluster/wire_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <botan/auto_rng.h>
#include <botan/certstor.h>
#include <botan/credentials_manager.h>
#include <botan/tls_callbacks.h>
#include <botan/tls_client.h>
#include <botan/tls_policy.h>
#include <botan/tls_session_manager.h>
#include <botan/x509cert.h>

#include <cerrno>
#include <stdexcept>

#include "tests/cluster/server_session_messages.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_test_server.h"

namespace lyr::test {

namespace {

class ClientCredentials : public Botan::Credentials_Manager {
 public:
  explicit ClientCredentials(const std::string& caFile) {
    store_.add_certificate(Botan::X509_Certificate(caFile));
  }
  // The same store is returned for every type and context. Botan gets a bare pointer, so this
  // object must outlive the TLS client that uses it.
  std::vector<Botan::Certificate_Store*> trusted_certificate_authorities(
      const std::string&, const std::string&) override {
    return {&store_};
  }

 private:
  Botan::Certificate_Store_In_Memory store_;
};

// The test CA publishes no revocation data.
class ClientPolicy : public Botan::TLS::Policy {
 public:
  // Botan's default policy asks for revocation information when it checks the chain.
  bool require_cert_revocation_info() const override { return false; }
};

}  // namespace

class WireTestClient::Tls : public Botan::TLS::Callbacks {
 public:
  // Constructing `client_` already emits the ClientHello through tls_emit_data(), so `fd_` and
  // everything else the callbacks use must be initialised before it. The server certificate is
  // checked against TestPki::kServerHostName, although the connection was made by address.
  Tls(int fd, const std::string& caFile)
      : fd_(fd),
        credentials_(caFile),
        sessions_(rng_),
        client_(*this, sessions_, credentials_, policy_, rng_,
                Botan::TLS::Server_Information(TestPki::kServerHostName, 0),
                Botan::TLS::Protocol_Version::TLS_V12) {}

  void tls_emit_data(const uint8_t data[], size_t size) override {
    if (!writeAll(fd_, data, size)) throw std::runtime_error("server gone during TLS");
  }
  void tls_record_received(uint64_t, const uint8_t data[], size_t size) override {
    if (plaintext_ != nullptr) plaintext_->insert(plaintext_->end(), data, data + size);
  }
  // Only fatal alerts end the exchange; a warning such as close_notify is passed over.
  void tls_alert(Botan::TLS::Alert alert) override {
    if (alert.is_fatal()) throw std::runtime_error("TLS alert " + alert.type_string());
  }
  bool tls_session_established(const Botan::TLS::Session&) override { return false; }

  void feed(std::span<const uint8_t> record, std::vector<uint8_t>& plaintext) {
    plaintext_ = &plaintext;
    client_.received_data(record.data(), record.size());
    plaintext_ = nullptr;
  }

  int fd_;
  Botan::AutoSeeded_RNG rng_;
  ClientCredentials credentials_;
  ClientPolicy policy_;
  Botan::TLS::Session_Manager_In_Memory sessions_;
  std::vector<uint8_t>* plaintext_ = nullptr;
  Botan::TLS::Client client_;
};

WireTestClient::WireTestClient(const NetworkAddress& address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(address.ip);
  peer.sin_port = htons(address.port);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to " + address.toString());
  }
  // Without this, small packets could be held back while earlier data awaits acknowledgement.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

WireTestClient::~WireTestClient() {
  tls_.reset();
  ::close(fd_);
}

bool WireTestClient::inTls() const { return tls_ != nullptr; }

void WireTestClient::send(const NetworkPacket& packet) {
  if (tls_) {
    tls_->client_.send(packet.bytes().data(), packet.size());
  } else if (!writeAll(fd_, packet.bytes().data(), packet.size())) {
    throw std::runtime_error("server gone while sending");
  }
}

void WireTestClient::sendTogether(const std::vector<NetworkPacket>& packets) {
  // The joined bytes go straight to the socket, so inside TLS they would bypass encryption.
  if (tls_) throw std::logic_error("sendTogether is for plain text");
  std::vector<uint8_t> bytes;
  for (const NetworkPacket& packet : packets) {
    bytes.insert(bytes.end(), packet.bytes().begin(), packet.bytes().end());
  }
  if (!writeAll(fd_, bytes.data(), bytes.size())) {
    throw std::runtime_error("server gone while sending");
  }
}

// Waits at most kSafetyLimit (20 s, passed to poll() as 20000 ms) for each read, not for a whole
// packet. A timeout throws, while end of stream and receive errors both return false. One read may
// bring part of a packet or several.
bool WireTestClient::readMore() {
  pollfd fd{fd_, POLLIN, 0};
  int ready = ::poll(&fd, 1, static_cast<int>(
                                 std::chrono::milliseconds(kSafetyLimit).count()));
  if (ready == 0) throw std::runtime_error("no data from the server within the safety limit");
  uint8_t buffer[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, sizeof(buffer), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  received_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  return true;
}

NetworkPacket WireTestClient::receive() {
  while (true) {
    // Buffered packets are served first: one that came with an earlier read would otherwise leave
    // poll() waiting for data that may never come.
    if (std::optional<NetworkPacket> packet = received_.next()) return std::move(*packet);
    if (!readMore()) throw std::runtime_error("the server closed the connection");
  }
}

// Returns whatever packet is next, so replies to earlier requests must have been received before.
NetworkPacket WireTestClient::exchange(const NetworkPacket& request) {
  send(request);
  return receive();
}

bool WireTestClient::waitForClose() {
  try {
    receive();
    return false;
  } catch (const std::runtime_error& e) {
    // Must match the text thrown by receive(), since a timeout is also a std::runtime_error and
    // has to give false. A packet that arrives instead is consumed and lost.
    return std::string(e.what()) == "the server closed the connection";
  }
}

void WireTestClient::startTls(const std::string& caFile) {
  // Sent before `tls_` exists, so it leaves unencrypted.
  send(buildVersionedPacket(server::kStartTls, 0));
  tls_ = std::make_unique<Tls>(fd_, caFile);
  received_.startTls([this](std::span<const uint8_t> record, std::vector<uint8_t>& plaintext) {
    tls_->feed(record, plaintext);
  });
  while (!tls_->client_.is_active()) {
    // Handles every buffered record before reading again, and checks after each one whether the
    // handshake is done. Reading too early could wait for bytes the server has already sent.
    if (received_.decryptRecord()) continue;
    if (!readMore()) throw std::runtime_error("the server closed the connection in the handshake");
  }
}

void WireTestClient::endTls() {
  // `tls_` is still set, so this request is encrypted. `received_` then leaves TLS before `tls_`
  // is destroyed, because its callback dereferences `tls_`.
  send(buildVersionedPacket(server::kEndTls, 0));
  received_.endTls();
  tls_.reset();
}

}  // namespace lyr::test

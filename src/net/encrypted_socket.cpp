/*
 * Runs a Botan TLS client over a wrapped socket by pulling. receiveStep() reads ciphertext and
 * feeds it to the channel, which calls back into this object before returning: tls_emit_data()
 * writes ciphertext out and tls_record_received() appends plaintext to received_. The constructor
 * repeats that step until the channel is active, and receive() repeats it until there is plaintext
 * to hand over. Botan's exceptions are turned into TlsException at the calls into the channel,
 * while time-outs and socket errors pass through unchanged.
 */
#include "net/encrypted_socket.h"

#include <arpa/inet.h>
#include <botan/tls_exceptn.h>

#include <algorithm>

#include "core/duration.h"

namespace lyr {

namespace {

constexpr size_t kReceiveStepSize = 4096;
constexpr size_t kMaxSessions = 1000;
constexpr std::chrono::seconds kSessionLifetime{7200};
constexpr size_t kIoBufferReserve = 10240;

// inet_pton returns 1 only for a complete dotted address, so a host name or malformed text gives
// false.
bool isIpv4Text(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string timeoutText(uint64_t us) {
  return formatDuration(std::chrono::microseconds(us), false);
}

}  // namespace

EncryptedSocket::EncryptedSocket(Socket& socket, const std::string& caPath,
                                 bool caPathIsDirectory, uint64_t timeoutUs,
                                 std::vector<std::string> expectedNames)
    : socket_(socket),
      timeoutUs_(timeoutUs),
      expectedNames_(std::move(expectedNames)),
      sessionManager_(rng_, kMaxSessions, kSessionLifetime) {
  if (expectedNames_.empty()) {
    throw TlsException("Constructing TLS client failed",
                       Exception("no server name to verify the server's certificate against"));
  }
  try {
    credentials_ = std::make_unique<LyrCredentialsManager>(caPath, caPathIsDirectory);
  } catch (const Botan::Exception& e) {
    throw TlsException("Constructing TLS client failed", Exception(e.what()));
  } catch (const TlsException& e) {
    throw TlsException("Constructing TLS client failed", e);
  }
  // The server name indication carries a host name only, never an address.
  const std::string& first = expectedNames_.front();
  const Botan::TLS::Server_Information serverInfo(isIpv4Text(first) ? "" : first);
  try {
    // Botan sends its first handshake message from within this constructor, through
    // tls_emit_data(), so socket_, timeoutUs_ and the credentials must be ready by now.
    channel_ = std::make_unique<Botan::TLS::Client>(
        *this, sessionManager_, *credentials_, policy_, rng_, serverInfo,
        Botan::TLS::Protocol_Version::TLS_V12, std::vector<std::string>{}, kIoBufferReserve);
  } catch (const Botan::Exception& e) {
    throw TlsException("Constructing TLS client failed", Exception(e.what()));
  }
  sendCloseNotify_ = true;
  try {
    // Each step may also send handshake replies. The loop ends on a closed channel too, hence the
    // separate check for an active one below.
    while (!channel_->is_closed() && !channel_->is_active()) {
      receiveStep();
    }
  } catch (const Botan::Exception& e) {
    sendCloseNotify_ = false;
    throw TlsException("TLS handshake failed", Exception(e.what()));
  }
  if (!channel_->is_active()) {
    sendCloseNotify_ = false;
    throw TlsException("TLS handshake failed",
                       Exception("the server closed the TLS channel during the handshake"));
  }
}

EncryptedSocket::~EncryptedSocket() {
  if (sendCloseNotify_ && channel_ && channel_->is_active()) {
    try {
      channel_->close();
    } catch (...) {
      // The closing alert is a courtesy; the connection is going away anyway.
    }
  }
}

// One wait and one read. A TLS record can be larger than the buffer, so a step may yield no
// plaintext and callers must loop.
void EncryptedSocket::receiveStep() {
  std::vector<uint8_t> buffer(kReceiveStepSize, 0);
  if (!socket_.waitForRead(timeoutUs_)) {
    throw TimeoutException("timeout (" + timeoutText(timeoutUs_) +
                           ") while receiving encrypted payload");
  }
  const uint32_t n = socket_.receive(buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (n > 0) {
    channel_->received_data(buffer.data(), n);
  }
}

// Buffered plaintext is delivered before a closed channel is reported as 0. With 10000 bytes
// buffered and a capacity of 4096, three calls return 4096, 4096 and 1808 without touching the
// socket.
uint32_t EncryptedSocket::receive(uint8_t* buffer, uint32_t capacity) {
  try {
    while (received_.empty()) {
      if (channel_->is_closed()) {
        return 0;
      }
      receiveStep();
    }
  } catch (const Botan::Exception& e) {
    throw TlsException("TLS read failed", Exception(e.what()));
  }
  const auto count = static_cast<uint32_t>(std::min<size_t>(capacity, received_.size()));
  std::copy_n(received_.begin(), count, buffer);
  received_.erase(received_.begin(), received_.begin() + count);
  return count;
}

// The channel encrypts and emits everything before it returns, so there are no partial sends and
// the full length is reported.
uint32_t EncryptedSocket::send(const uint8_t* bytes, uint32_t length) {
  try {
    channel_->send(bytes, length);
  } catch (const Botan::Exception& e) {
    throw TlsException("TLS write failed", Exception(e.what()));
  }
  return length;
}

uint32_t EncryptedSocket::sendv(std::span<const IoBuffer> buffers) {
  uint32_t total = 0;
  for (const IoBuffer& buffer : buffers) {
    total += send(buffer.data, buffer.length);
  }
  return total;
}

bool EncryptedSocket::waitForRead(uint64_t timeoutUs) {
  // Plaintext already decrypted has left the wrapped socket, so waiting there alone could time out
  // with data at hand. A true result from the socket may mean only part of a record, and receive()
  // may then still wait.
  return !received_.empty() || socket_.waitForRead(timeoutUs);
}

bool EncryptedSocket::waitForWrite(uint64_t timeoutUs) { return socket_.waitForWrite(timeoutUs); }

void EncryptedSocket::tls_emit_data(const uint8_t data[], size_t size) {
  size_t sent = 0;
  // The wrapped socket may take only part: of 5000 bytes it might accept 2000, and the next round
  // offers the remaining 3000 after a new wait.
  while (sent < size) {
    if (!socket_.waitForWrite(timeoutUs_)) {
      throw TimeoutException("timeout (" + timeoutText(timeoutUs_) +
                             ") while sending encrypted payload");
    }
    sent += socket_.send(data + sent, static_cast<uint32_t>(size - sent));
  }
}

void EncryptedSocket::tls_record_received(uint64_t, const uint8_t data[], size_t size) {
  // Appends, because one received_data() call can deliver several records.
  received_.insert(received_.end(), data, data + size);
}

void EncryptedSocket::tls_alert(Botan::TLS::Alert) {}

bool EncryptedSocket::tls_session_established(const Botan::TLS::Session&) { return true; }

// Replaces the library's own chain check. Returning accepts the server and throwing is the only
// way to refuse it. The names come from expectedNames_, not from the host name argument, which is
// empty when the first name is an IPv4 address.
void EncryptedSocket::tls_verify_cert_chain(
    const std::vector<Botan::X509_Certificate>& chain,
    const std::vector<std::shared_ptr<const Botan::OCSP::Response>>&,
    const std::vector<Botan::Certificate_Store*>&, Botan::Usage_Type, const std::string&,
    const Botan::TLS::Policy&) {
  try {
    credentials_->verifyServer(chain, expectedNames_);
  } catch (const TlsException& e) {
    // Tells the server why: the handshake ends with a fatal bad_certificate alert.
    throw Botan::TLS::TLS_Exception(Botan::TLS::Alert::BAD_CERTIFICATE, e.what());
  }
}

}  // namespace lyr

/*
 * Runs a Botan TLS server over a connection that someone else reads and writes. The caller cuts
 * incoming bytes into records with completeRecordLength() and passes each to receiveRecord();
 * Botan answers through callbacks, which append decrypted data to the caller's vector and push
 * outgoing bytes to `emit`. Handshake replies leave the same way, so records must be fed until
 * isActive() is true before send() is used.
 */
#include "tests/cluster/tls_server_channel.h"

#include <botan/auto_rng.h>
#include <botan/tls_callbacks.h>
#include <botan/tls_policy.h>
#include <botan/tls_server.h>
#include <botan/tls_session_manager.h>

#include <stdexcept>

#include "tests/support/tls_file_credentials.h"

namespace lyr::test {

namespace {

constexpr size_t kRecordHeaderSize = 5;

// TLS 1.2 only, as the client's registration exchange expects.
class Tls12Policy : public Botan::TLS::Policy {
 public:
  bool allow_tls10() const override { return false; }
  bool allow_tls11() const override { return false; }
  bool allow_tls12() const override { return true; }
};

}  // namespace

class TlsServerChannel::Impl : public Botan::TLS::Callbacks {
 public:
  Impl(const std::string& certFile, const std::string& keyFile,
       std::function<bool(std::span<const uint8_t>)> emit)
      : emit_(std::move(emit)),
        credentials_(certFile, keyFile),
        sessions_(rng_),
        server_(*this, sessions_, credentials_, policy_, rng_) {}

  // Botan has no return value for a failed write, so a false from `emit_` becomes an exception
  // that unwinds through the Botan call in progress.
  void tls_emit_data(const uint8_t data[], size_t size) override {
    if (!emit_(std::span<const uint8_t>(data, size))) {
      throw std::runtime_error("peer gone while the TLS server was writing");
    }
  }
  void tls_record_received(uint64_t, const uint8_t data[], size_t size) override {
    if (plaintext_ != nullptr) plaintext_->insert(plaintext_->end(), data, data + size);
  }
  void tls_alert(Botan::TLS::Alert) override {}
  // False tells Botan not to store the session for resumption.
  bool tls_session_established(const Botan::TLS::Session&) override { return false; }

  // `plaintext_` points at the caller's vector only while received_data() runs, because the
  // callbacks fire inside that call. It is cleared on the throwing path too, so no pointer to a
  // dead vector remains.
  void receive(std::span<const uint8_t> record, std::vector<uint8_t>& plaintext) {
    plaintext_ = &plaintext;
    try {
      server_.received_data(record.data(), record.size());
    } catch (...) {
      plaintext_ = nullptr;
      throw;
    }
    plaintext_ = nullptr;
  }

  std::function<bool(std::span<const uint8_t>)> emit_;
  Botan::AutoSeeded_RNG rng_;
  TlsFileCredentials credentials_;
  Tls12Policy policy_;
  Botan::TLS::Session_Manager_In_Memory sessions_;
  std::vector<uint8_t>* plaintext_ = nullptr;
  // Declared last because it keeps references to the members above: they are built before it and
  // destroyed after it.
  Botan::TLS::Server server_;
};

TlsServerChannel::TlsServerChannel(const std::string& certFile, const std::string& keyFile,
                                   std::function<bool(std::span<const uint8_t>)> emit)
    : impl_(std::make_unique<Impl>(certFile, keyFile, std::move(emit))) {}

// Dropping the channel sends nothing: the connection goes on in plain text, without the
// close_notify alert.
TlsServerChannel::~TlsServerChannel() = default;

size_t TlsServerChannel::completeRecordLength(std::span<const uint8_t> raw) {
  if (raw.size() < kRecordHeaderSize) return 0;
  // Bytes 3 and 4 hold the body length, high byte first: 0x01 0x02 gives 258, so the whole record
  // takes 263 bytes.
  size_t length = kRecordHeaderSize + (size_t{raw[3]} << 8 | raw[4]);
  return raw.size() >= length ? length : 0;
}

void TlsServerChannel::receiveRecord(std::span<const uint8_t> record,
                                     std::vector<uint8_t>& plaintext) {
  impl_->receive(record, plaintext);
}

void TlsServerChannel::send(std::span<const uint8_t> data) {
  impl_->server_.send(data.data(), data.size());
}

bool TlsServerChannel::isActive() const { return impl_->server_.is_active(); }
bool TlsServerChannel::isClosed() const { return impl_->server_.is_closed(); }

}  // namespace lyr::test

// EncryptedSocket: a TLS 1.2 client connection layered over another Socket, which it uses
// exclusively while it exists and never closes. The constructor performs the whole handshake
// and returns only with an established channel. The server's chain must lead to a configured
// authority and its certificate must name one of the expected server names (an IPv4 address is
// matched against IP alternative names); nothing is accepted without both.
// Unlike a plain socket, receive and send may wait, each wait at most the time-out.
// One thread at a time. Throws TlsException, TimeoutException and the wrapped socket's errors.
#pragma once

#include <botan/auto_rng.h>
#include <botan/tls_callbacks.h>
#include <botan/tls_client.h>
#include <botan/tls_policy.h>
#include <botan/tls_session_manager.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/lyr_credentials_manager.h"
#include "net/socket.h"
#include "net/tls_exception.h"

namespace lyr {

class EncryptedSocket : public Socket, public Botan::TLS::Callbacks {
 public:
  // `expectedNames`: the identities the server may prove, tried in order (at least one).
  EncryptedSocket(Socket& socket, const std::string& caPath, bool caPathIsDirectory,
                  uint64_t timeoutUs, std::vector<std::string> expectedNames);
  EncryptedSocket(const EncryptedSocket&) = delete;
  EncryptedSocket& operator=(const EncryptedSocket&) = delete;
  // Sends a close_notify alert unless disabled; failures of that send are ignored.
  ~EncryptedSocket() override;

  uint32_t receive(uint8_t* buffer, uint32_t capacity) override;
  uint32_t send(const uint8_t* bytes, uint32_t length) override;
  uint32_t sendv(std::span<const IoBuffer> buffers) override;
  bool waitForRead(uint64_t timeoutUs) override;
  bool waitForWrite(uint64_t timeoutUs) override;

  // Destruction then writes nothing more to the wrapped socket (plain text follows TLS).
  void disableCloseNotify() { sendCloseNotify_ = false; }
  bool isActive() const { return channel_ && channel_->is_active(); }

  void tls_emit_data(const uint8_t data[], size_t size) override;
  void tls_record_received(uint64_t sequence, const uint8_t data[], size_t size) override;
  void tls_alert(Botan::TLS::Alert alert) override;
  bool tls_session_established(const Botan::TLS::Session& session) override;
  void tls_verify_cert_chain(const std::vector<Botan::X509_Certificate>& chain,
                             const std::vector<std::shared_ptr<const Botan::OCSP::Response>>& ocsp,
                             const std::vector<Botan::Certificate_Store*>& trustedRoots,
                             Botan::Usage_Type usage, const std::string& hostname,
                             const Botan::TLS::Policy& policy) override;

 private:
  // The library's defaults, without demanding revocation data for the server's chain.
  class Policy : public Botan::TLS::Policy {
   public:
    bool require_cert_revocation_info() const override { return false; }
  };

  void receiveStep();

  Socket& socket_;
  const uint64_t timeoutUs_;
  const std::vector<std::string> expectedNames_;
  Botan::AutoSeeded_RNG rng_{1024};
  Policy policy_;
  Botan::TLS::Session_Manager_In_Memory sessionManager_;
  std::unique_ptr<LyrCredentialsManager> credentials_;
  std::vector<uint8_t> received_;
  std::unique_ptr<Botan::TLS::Client> channel_;
  bool sendCloseNotify_ = false;
};

}  // namespace lyr

// LyrCredentialsManager: the certificate authorities the client trusts for TLS and the check of
// a server's certificate chain and identity. The client presents no certificate of its own.
// Immutable after construction; used by the one thread that owns its EncryptedSocket.
// The constructor throws the library's exceptions (a missing or unreadable CA file) and
// TlsException when no authority is given; verifyServer throws TlsException.
#pragma once

#include <botan/certstor.h>
#include <botan/credentials_manager.h>
#include <botan/x509cert.h>

#include <string>
#include <vector>

namespace lyr {

class LyrCredentialsManager : public Botan::Credentials_Manager {
 public:
  // From a directory: every certificate in it; from a file: its first certificate.
  LyrCredentialsManager(const std::string& caPath, bool isDirectory);

  std::vector<Botan::Certificate_Store*> trusted_certificate_authorities(
      const std::string& type, const std::string& context) override;

  // Validates the chain (leaf first) against the trusted authorities, then requires the leaf to
  // name one of `expectedNames`: an IPv4 address text is matched against the certificate's IP
  // subject alternative names, any other text as a DNS name.
  void verifyServer(const std::vector<Botan::X509_Certificate>& chain,
                    const std::vector<std::string>& expectedNames);

  // True when the certificate names `name` (IPv4 text: IP alternative names; else DNS rules).
  static bool certificateNames(const Botan::X509_Certificate& certificate,
                               const std::string& name);

 private:
  Botan::Certificate_Store_In_Memory store_;
};

}  // namespace lyr

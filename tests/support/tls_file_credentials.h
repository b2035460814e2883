// TlsFileCredentials: a TLS server's certificate chain and private key, read from PEM files, for
// the test servers that speak TLS (the TLS test server, the test cluster's registration channel).
// Immutable once built; Botan's TLS code calls it from the thread that drives the channel.
#pragma once

#include <botan/credentials_manager.h>
#include <botan/pk_keys.h>
#include <botan/x509cert.h>

#include <memory>
#include <string>
#include <vector>

namespace lyr::test {

class TlsFileCredentials : public Botan::Credentials_Manager {
 public:
  // Reads every certificate of `certFile` (the server's first) and the PKCS#8 key of `keyFile`;
  // throws Botan's exceptions when either cannot be read.
  TlsFileCredentials(const std::string& certFile, const std::string& keyFile);

  // The chain when the handshake accepts the key's algorithm, nothing otherwise.
  std::vector<Botan::X509_Certificate> cert_chain(const std::vector<std::string>& types,
                                                  const std::string&,
                                                  const std::string&) override;
  Botan::Private_Key* private_key_for(const Botan::X509_Certificate&, const std::string&,
                                      const std::string&) override;

 private:
  std::vector<Botan::X509_Certificate> chain_;
  std::unique_ptr<Botan::Private_Key> key_;
};

}  // namespace lyr::test

/*
 * Loads a PEM certificate chain and its private key into memory and hands them to Botan during the
 * handshake, offering the chain only for the key's own algorithm.
 */
#include "tests/support/tls_file_credentials.h"

#include <botan/data_src.h>
#include <botan/pkcs8.h>

namespace lyr::test {

TlsFileCredentials::TlsFileCredentials(const std::string& certFile, const std::string& keyFile) {
  Botan::DataSource_Stream certs(certFile);
  while (!certs.end_of_data()) {
    try {
      chain_.emplace_back(certs);
    } catch (const Botan::Exception&) {
      // Text after the last certificate, even a final newline, leaves end_of_data() false; the
      // failed parse then ends the chain.
      break;
    }
  }
  Botan::DataSource_Stream key(keyFile);
  key_ = Botan::PKCS8::load_key(key);
}

std::vector<Botan::X509_Certificate> TlsFileCredentials::cert_chain(
    const std::vector<std::string>& types, const std::string&, const std::string&) {
  for (const auto& type : types) {
    if (type == key_->algo_name()) return chain_;
  }
  return {};
}

Botan::Private_Key* TlsFileCredentials::private_key_for(const Botan::X509_Certificate&,
                                                        const std::string&, const std::string&) {
  return key_.get();
}

}  // namespace lyr::test

/*
 * Loads the trusted certificate authorities into one store and judges a server's chain against it.
 * After refusing an empty chain, verifyServer validates the path, looks up the resulting root in
 * the store and compares the leaf with the expected names; a failure at any stage throws.
 */
#include "net/lyr_credentials_manager.h"

#include <arpa/inet.h>
#include <botan/x509path.h>

#include "net/tls_exception.h"

namespace lyr {

namespace {

bool isIpv4Text(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

}  // namespace

LyrCredentialsManager::LyrCredentialsManager(const std::string& caPath, bool isDirectory) {
  if (caPath.empty()) {
    throw TlsException("no trusted certificate authority configured");
  }
  if (isDirectory) {
    store_ = Botan::Certificate_Store_In_Memory(caPath);
  } else {
    store_.add_certificate(Botan::X509_Certificate(caPath));
  }
}

// Both arguments are ignored. The returned pointer refers to a member, so it is valid only while
// this object lives.
std::vector<Botan::Certificate_Store*> LyrCredentialsManager::trusted_certificate_authorities(
    const std::string&, const std::string&) {
  return {&store_};
}

bool LyrCredentialsManager::certificateNames(const Botan::X509_Certificate& certificate,
                                             const std::string& name) {
  if (name.empty()) {
    return false;
  }
  if (isIpv4Text(name)) {
    for (const auto& ip : certificate.subject_alt_name().get_attribute("IP")) {
      if (ip == name) {
        return true;
      }
    }
    return false;
  }
  return certificate.matches_dns_name(name);
}

void LyrCredentialsManager::verifyServer(const std::vector<Botan::X509_Certificate>& chain,
                                         const std::vector<std::string>& expectedNames) {
  if (chain.empty()) {
    throw TlsException("TLS certificate chain is empty");
  }
  const auto stores = trusted_certificate_authorities("tls-client", "");
  const Botan::Path_Validation_Restrictions restrictions;  // no revocation data required
  const Botan::Path_Validation_Result result = Botan::x509_path_validate(
      chain, restrictions, stores, "", Botan::Usage_Type::TLS_SERVER_AUTH);
  if (!result.successful_validation()) {
    throw TlsException("TLS certificate validation failure: " + result.result_string());
  }
  const Botan::X509_Certificate& root = result.trust_root();
  bool trusted = false;
  for (Botan::Certificate_Store* store : stores) {
    if (store->find_cert(root.subject_dn(), root.subject_key_id())) {
      trusted = true;
      break;
    }
  }
  if (!trusted) {
    throw TlsException("TLS certificate chain results in unknown/untrusted CA");
  }
  // One match is enough; an empty list, or one of empty names only, ends in the exception.
  for (const auto& name : expectedNames) {
    if (certificateNames(chain.front(), name)) {
      return;
    }
  }
  throw TlsException("TLS server certificate does not match the expected server name (" +
                     joined(expectedNames) + ")");
}

}  // namespace lyr

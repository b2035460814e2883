// The server side of the two-token Kerberos exchange of a registration: accepts the client's
// first token with the service key of the keytab that KRB5_KTNAME (or setKeytab) names and
// produces the token that completes the client's context with mutual authentication.
// Thread-safe (the GSSAPI library is; each call has its own context). Never throws: failures
// come back as a text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lyr::test {

struct GssAcceptResult {
  bool accepted = false;
  std::vector<uint8_t> serverToken;  // for the client; may be empty
  std::string clientName;            // the client's principal
  std::string error;                 // why the token was refused
};

GssAcceptResult acceptGssToken(std::span<const uint8_t> clientToken);

// Makes the acceptor use this keytab file for the whole process.
void setGssAcceptorKeytab(const std::string& keytabFile);

}  // namespace lyr::test

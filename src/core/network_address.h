// An IPv4 endpoint (address and TCP port) as the client names metadata and chunk servers.
// A plain value: copy freely, any thread. parse throws InvalidArgumentException.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace lyr {

struct NetworkAddress {
  uint32_t ip = 0;    // first octet in the most significant byte
  uint16_t port = 0;  // 0: no port given

  NetworkAddress() = default;
  NetworkAddress(uint32_t ip, uint16_t port) : ip(ip), port(port) {}

  // Dotted quad, then the separator and the port when the port is not 0.
  std::string toString(char separator = ':') const;

  // "a.b.c.d" or "a.b.c.d:port", each number a plain decimal without sign, blanks or leading
  // zeros. Throws InvalidArgumentException "Expected 4 octets", "Invalid address
  // specification" or "Invalid port specification"; the address is checked first.
  static NetworkAddress parse(const std::string& text);

  auto operator<=>(const NetworkAddress&) const = default;
};

}  // namespace lyr

/*
 * Converts an IPv4 endpoint to and from text. Parsing separates the port from the address, splits
 * the address into octets, and puts every number through the same strict decimal check before
 * storing it.
 */
#include "core/network_address.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/exception.h"
#include "core/tokenize.h"

namespace lyr {
namespace {

// A plain unsigned decimal number no greater than `maximum`: digits only, no leading zero
// (except "0" itself), nothing after the digits.
std::optional<uint64_t> parseStrictUnsigned(const std::string& piece, uint64_t maximum) {
  // strtoull would skip leading blanks and accept a sign, wrapping "-1" to a huge value, so the
  // first character must already be a digit.
  if (piece.empty() || piece[0] < '0' || piece[0] > '9') {
    return std::nullopt;
  }
  if (piece[0] == '0' && piece.size() > 1) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(piece.c_str(), &end, 10);
  // The end check refuses trailing characters such as "12a", and an embedded NUL too, because
  // size() counts past it.
  if (errno == ERANGE || end != piece.c_str() + piece.size() || value > maximum) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string NetworkAddress::toString(char separator) const {
  std::string text = std::to_string((ip >> 24) & 0xFF) + "." + std::to_string((ip >> 16) & 0xFF) +
                     "." + std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
  if (port != 0) {
    text += separator;
    text += std::to_string(port);
  }
  return text;
}

NetworkAddress NetworkAddress::parse(const std::string& text) {
  const auto parts = tokenize(text, ":", TokenizeMode::kKeepEmpty, 1);
  const std::string addressPart = parts.empty() ? std::string() : parts[0];
  const auto octets = tokenize(addressPart, ".", TokenizeMode::kKeepEmpty, 3);
  if (octets.size() != 4) {
    throw InvalidArgumentException("Expected 4 octets");
  }
  NetworkAddress address;
  for (int i = 0; i < 4; ++i) {
    const auto octet = parseStrictUnsigned(octets[i], 255);
    if (!octet) {
      throw InvalidArgumentException("Invalid address specification");
    }
    address.ip |= static_cast<uint32_t>(*octet) << (24 - 8 * i);
  }
  // Without a second part the port stays 0; an empty one is refused.
  if (parts.size() > 1) {
    const auto port = parseStrictUnsigned(parts[1], 65535);
    if (!port) {
      throw InvalidArgumentException("Invalid port specification");
    }
    address.port = static_cast<uint16_t>(*port);
  }
  return address;
}

}  // namespace lyr

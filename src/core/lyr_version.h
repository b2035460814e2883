// A protocol version {major, minor, micro}, ordered field by field and printed "5.13.1".
// A plain value: copy freely; not synchronised.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace lyr {

struct LyrVersion {
  uint16_t major = 0;
  uint8_t minor = 0;
  uint8_t micro = 0;

  // The three numbers in decimal, without leading zeros, joined by ".".
  std::string toString() const;

  auto operator<=>(const LyrVersion&) const = default;
};

}  // namespace lyr

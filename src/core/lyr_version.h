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

  // The record as one 32-bit word, the form of version constants: major in bits 0-15, minor in
  // bits 16-23, micro in bits 24-31 (5.13.1 is 0x010D0005).
  constexpr uint32_t packed() const {
    return uint32_t{major} | uint32_t{minor} << 16 | uint32_t{micro} << 24;
  }
  static constexpr LyrVersion fromPacked(uint32_t word) {
    return LyrVersion{static_cast<uint16_t>(word), static_cast<uint8_t>(word >> 16),
                      static_cast<uint8_t>(word >> 24)};
  }

  auto operator<=>(const LyrVersion&) const = default;
};

}  // namespace lyr

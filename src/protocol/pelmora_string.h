// PelmoraString is the legacy name string of the protocol: a length field of type L (u8 for
// node and attribute names, u32 for extended-attribute values) and the bytes, no terminator.
// A value type. deserialize throws IncorrectDeserializationException; serializing a text
// longer than maxLength() is a programming error (callers refuse long names first).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace lyr {

class WireReader;
class WireWriter;

template <class L>
class PelmoraString : public std::string {
  static_assert(std::is_same_v<L, uint8_t> || std::is_same_v<L, uint32_t>);

 public:
  using std::string::string;
  PelmoraString() = default;
  PelmoraString(std::string text) : std::string(std::move(text)) {}  // NOLINT: implicit on purpose

  static constexpr uint64_t maxLength() { return std::numeric_limits<L>::max(); }
  uint64_t serializedSize() const { return sizeof(L) + length(); }

  void serialize(WireWriter& w) const;
  // Replaces the contents with the string read at the cursor.
  void deserialize(WireReader& r);
};

using PelmoraName = PelmoraString<uint8_t>;

extern template class PelmoraString<uint8_t>;
extern template class PelmoraString<uint32_t>;

}  // namespace lyr

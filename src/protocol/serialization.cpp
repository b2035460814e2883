/*
 * Encodes bools, strings, byte blocks and container counts, and decodes them with their limits
 * enforced. Each size function must return exactly what its writer emits, because the packet
 * builder reserves and asserts that sum. Readers check a count or length before they allocate for
 * it.
 */
#include "protocol/serialization.h"

namespace lyr {

uint64_t serializedSize(const bool&) { return 1; }

void serialize(WireWriter& w, const bool& value) { w.u8(value ? 1 : 0); }

void deserialize(WireReader& r, bool& value) {
  uint8_t byte = r.u8();
  if (byte > 1) throw IncorrectDeserializationException(wire_text::kCorruptedBool);
  value = byte == 1;
}

// Four length bytes plus the NUL: "abc" takes 8 bytes and carries the length 4.
uint64_t stringSerializedSize(std::string_view text) { return text.size() + 5; }

void serializeString(WireWriter& w, std::string_view text) {
  w.u32(static_cast<uint32_t>(text.size() + 1));
  w.raw({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  w.u8(0);
}

uint64_t serializedSize(const std::string& text) { return stringSerializedSize(text); }

void serialize(WireWriter& w, const std::string& text) { serializeString(w, text); }

void deserialize(WireReader& r, std::string& text) {
  uint32_t length = r.u32();
  if (length > kMaxStringLength) {
    throw IncorrectDeserializationException(wire_text::kUntrustworthyString);
  }
  r.require(length);
  auto bytes = r.take(length);
  // Even an empty text has length 1, so 0 is malformed; testing it first also keeps back() off an
  // empty span.
  if (length == 0 || bytes.back() != 0) {
    throw IncorrectDeserializationException(wire_text::kNotNullTerminated);
  }
  text.assign(reinterpret_cast<const char*>(bytes.data()), length - 1);
}

uint64_t bytesSerializedSize(std::span<const uint8_t> bytes) { return bytes.size() + 4; }

void serializeBytes(WireWriter& w, std::span<const uint8_t> bytes) {
  w.u32(static_cast<uint32_t>(bytes.size()));
  w.raw(bytes);
}

uint64_t serializedSize(const std::vector<uint8_t>& bytes) { return bytesSerializedSize(bytes); }

void serialize(WireWriter& w, const std::vector<uint8_t>& bytes) { serializeBytes(w, bytes); }

// Overload resolution prefers this to the vector template, so a block is copied whole instead of
// byte by byte.
void deserialize(WireReader& r, std::vector<uint8_t>& bytes) {
  uint32_t count = deserializeVectorCount(r, 1);
  auto taken = r.take(count);
  bytes.assign(taken.begin(), taken.end());
}

uint32_t deserializeVectorCount(WireReader& r, uint64_t minElementSize) {
  uint32_t count = r.u32();
  if (count > kMaxVectorCount) {
    throw IncorrectDeserializationException(wire_text::kUntrustworthyVector);
  }
  // With a minimum of 5 bytes per element, a count of 1000 needs 5000 bytes left.
  r.requireElements(count, minElementSize);
  return count;
}

// Counts pairs on the wire, so repeated keys can leave the map smaller than this.
uint32_t deserializeMapCount(WireReader& r, uint64_t minPairSize) {
  uint32_t count = r.u32();
  if (count > kMaxMapCount) throw IncorrectDeserializationException(wire_text::kUntrustworthyMap);
  r.requireElements(count, minPairSize);
  return count;
}

}  // namespace lyr

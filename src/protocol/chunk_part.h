// ChunkPart says which part of a chunk a chunk server holds: the standard part (a whole copy),
// or data part n / parity part n of an erasure-coded stripe of k data parts. A trivially
// copyable two-byte value {blocksInStripe, part byte}; any thread. On the wire it takes one
// byte (a legacy part id) or two (0x80 | k, then the part byte); the reader refuses unknown ids
// and impossible two-byte parts with IncorrectDeserializationException. Misuse by the program
// (an impossible part built locally) is a fatal assertion.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

#include "protocol/serialization.h"

namespace lyr {

namespace goal_limits {
inline constexpr uint32_t kMinDataParts = 2;
inline constexpr uint32_t kMaxDataParts = 21;
inline constexpr uint32_t kMaxParityParts = 4;
}  // namespace goal_limits

class ChunkPart {
 public:
  // The standard part.
  constexpr ChunkPart() = default;
  // Takes the bytes as given, without checks.
  constexpr ChunkPart(uint8_t blocksInStripe, bool isParity, uint8_t index)
      : blocksInStripe_(blocksInStripe), part_(static_cast<uint8_t>((isParity ? kParityBit : 0) | index)) {}
  // The part a valid one-byte id stands for.
  explicit ChunkPart(uint8_t chunkPartId);

  static constexpr ChunkPart standard() { return ChunkPart(); }
  static ChunkPart erasureData(uint32_t blocksInStripe, uint32_t partNumber);
  static ChunkPart erasureParity(uint32_t blocksInStripe, uint32_t partNumber);
  static bool isValidChunkPartId(uint8_t chunkPartId);

  uint8_t blocksInStripe() const { return blocksInStripe_; }
  bool isStandard() const { return blocksInStripe_ == 1; }
  bool isErasure() const { return blocksInStripe_ >= 2; }
  bool isErasureData() const { return isErasure() && (part_ & kParityBit) == 0; }
  bool isErasureParity() const { return isErasure() && (part_ & kParityBit) != 0; }
  uint8_t dataPartIndex() const;
  uint8_t parityPartIndex() const;
  uint16_t toUint16() const { return static_cast<uint16_t>(blocksInStripe_ * 256 + part_); }

  // How many of a chunk's blocks, and how many of its bytes, this part holds.
  uint32_t getNumberOfBlocks(uint32_t blocksInChunk) const;
  uint32_t getLength(uint32_t chunkLength) const;

  bool canSerializeIntoSingleByte() const;
  uint8_t toSingleByteId() const;
  uint32_t serializedSize() const { return canSerializeIntoSingleByte() ? 1 : 2; }

  // "standard", or "ec_stripe_<k>_data_<n+1>" / "ec_stripe_<k>_parity_<n+1>".
  std::string toString() const;

  bool operator==(const ChunkPart&) const = default;
  auto operator<=>(const ChunkPart& other) const { return toUint16() <=> other.toUint16(); }

 private:
  static constexpr uint8_t kParityBit = 0x80;

  uint8_t blocksInStripe_ = 1;
  uint8_t part_ = 1;
};

static_assert(std::is_trivially_copyable_v<ChunkPart> && sizeof(ChunkPart) == 2);

std::ostream& operator<<(std::ostream& out, const ChunkPart& part);

uint64_t serializedSize(const ChunkPart& part);
void serialize(WireWriter& w, const ChunkPart& part);
void deserialize(WireReader& r, ChunkPart& part);
constexpr uint64_t minWireSize(std::type_identity<ChunkPart>) { return 1; }

}  // namespace lyr

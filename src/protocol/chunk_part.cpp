/*
 * Converts a chunk part between its in-memory value, its one-byte id and its two-byte wire form,
 * and works out how much of a chunk the part holds. Parts built through erasureData and
 * erasureParity have their ranges asserted; wire input goes through deserialize, which tests the
 * ranges and throws instead. The writer uses one byte whenever canSerializeIntoSingleByte allows
 * it, so that test, toSingleByteId and the id constructor have to agree on one numbering.
 */
#include "protocol/chunk_part.h"

#include <algorithm>
#include <sstream>

#include "core/logging.h"

namespace lyr {

namespace {

// One-byte ids: 0 is the standard part; 11k is parity part 0 and 11k + n + 1 data part n of a
// k-wide stripe, for k from 2 to 10.
constexpr uint8_t kIdsPerWidth = 11;
// The largest one-byte id is 10 * 11 + 10 = 120, which leaves the top bit free to mark the
// two-byte form.
constexpr uint8_t kTwoByteFormBit = 0x80;
constexpr uint32_t kMaxSingleByteWidth = 10;
constexpr int64_t kBlockSize = 65536;

// A two-byte part that the reader accepts: the standard part, or a data or parity part of a
// stripe from 2 to 21 wide with its index in range.
bool isPossiblePart(uint8_t blocksInStripe, uint8_t partByte) {
  // Part byte 1 is the default member value, so an accepted standard part compares equal to a
  // default-built one.
  if (blocksInStripe == 1) return partByte == 1;
  if (blocksInStripe < goal_limits::kMinDataParts || blocksInStripe > goal_limits::kMaxDataParts) {
    return false;
  }
  if ((partByte & kTwoByteFormBit) == 0) return partByte < blocksInStripe;
  return (partByte & 0x7F) < goal_limits::kMaxParityParts;
}

}  // namespace

ChunkPart::ChunkPart(uint8_t chunkPartId) {
  LYR_ASSERT(ChunkPart::isValidChunkPartId(chunkPartId));
  if (chunkPartId == 0) return;
  // Id 35 gives width 3 and rest 2, so data part index 1; id 33 has rest 0 and gives parity index
  // 0.
  blocksInStripe_ = chunkPartId / kIdsPerWidth;
  uint8_t rest = chunkPartId % kIdsPerWidth;
  part_ = rest == 0 ? kParityBit : static_cast<uint8_t>(rest - 1);
}

ChunkPart ChunkPart::erasureData(uint32_t blocksInStripe, uint32_t partNumber) {
  LYR_ASSERT(blocksInStripe >= goal_limits::kMinDataParts);
  LYR_ASSERT(blocksInStripe <= goal_limits::kMaxDataParts);
  LYR_ASSERT(partNumber < blocksInStripe);
  return ChunkPart(static_cast<uint8_t>(blocksInStripe), false, static_cast<uint8_t>(partNumber));
}

ChunkPart ChunkPart::erasureParity(uint32_t blocksInStripe, uint32_t partNumber) {
  LYR_ASSERT(blocksInStripe >= goal_limits::kMinDataParts);
  LYR_ASSERT(blocksInStripe <= goal_limits::kMaxDataParts);
  LYR_ASSERT(partNumber < goal_limits::kMaxParityParts);
  return ChunkPart(static_cast<uint8_t>(blocksInStripe), true, static_cast<uint8_t>(partNumber));
}

bool ChunkPart::isValidChunkPartId(uint8_t chunkPartId) {
  if (chunkPartId == 0) return true;
  uint32_t width = chunkPartId / kIdsPerWidth;
  uint32_t rest = chunkPartId % kIdsPerWidth;
  // A width k uses only the rests 0 to k: 24 (width 2, rest 2) is valid, 25 is not.
  return width >= goal_limits::kMinDataParts && width <= kMaxSingleByteWidth && rest <= width;
}

uint8_t ChunkPart::dataPartIndex() const {
  LYR_ASSERT(isErasureData());
  return part_;
}

uint8_t ChunkPart::parityPartIndex() const {
  LYR_ASSERT(isErasureParity());
  return part_ & 0x7F;
}

uint32_t ChunkPart::getNumberOfBlocks(uint32_t blocksInChunk) const {
  if (isStandard()) return blocksInChunk;
  LYR_ASSERT(isErasure());
  uint64_t k = blocksInStripe_;
  uint64_t stripes = (uint64_t{blocksInChunk} + k - 1) / k;
  if (isErasureParity()) return static_cast<uint32_t>(stripes);
  // Blocks are dealt out in turn, so lower indexes get the extra ones: 7 blocks with k = 3 give 3,
  // 2 and 2, and 3 for a parity part. The 64-bit sums cannot wrap for a large block count.
  return static_cast<uint32_t>((uint64_t{blocksInChunk} + k - 1 - dataPartIndex()) / k);
}

uint32_t ChunkPart::getLength(uint32_t chunkLength) const {
  if (isStandard()) return chunkLength;
  LYR_ASSERT(isErasure());
  int64_t stripeSize = blocksInStripe_ * kBlockSize;
  int64_t fullStripes = chunkLength / stripeSize;
  int64_t rest = chunkLength % stripeSize;
  // With k = 3 and 250000 bytes there is one full stripe and a rest of 53392: data part 0 and
  // parity hold 65536 + 53392, data part 1 holds 65536. The subtraction goes below zero for parts
  // past the end, hence the signed types and the clamp.
  int64_t tail = isErasureParity() ? std::min(rest, kBlockSize)
                                   : std::clamp(rest - dataPartIndex() * kBlockSize, int64_t{0}, kBlockSize);
  return static_cast<uint32_t>(fullStripes * kBlockSize + tail);
}

bool ChunkPart::canSerializeIntoSingleByte() const {
  if (isStandard()) return true;
  if (blocksInStripe_ > kMaxSingleByteWidth) return false;
  if (isErasureData()) return true;
  return parityPartIndex() == 0;
}

uint8_t ChunkPart::toSingleByteId() const {
  LYR_ASSERT(canSerializeIntoSingleByte());
  if (isStandard()) return 0;
  uint8_t base = static_cast<uint8_t>(blocksInStripe_ * kIdsPerWidth);
  return isErasureParity() ? base : static_cast<uint8_t>(base + dataPartIndex() + 1);
}

std::string ChunkPart::toString() const {
  if (isStandard()) return "standard";
  std::ostringstream text;
  text << "ec_stripe_" << static_cast<unsigned>(blocksInStripe_);
  if (isErasureData()) {
    // Adding 1 also turns the uint8_t into an int; streamed as it is, it would print as a
    // character.
    text << "_data_" << dataPartIndex() + 1;
  } else {
    text << "_parity_" << parityPartIndex() + 1;
  }
  return text.str();
}

std::ostream& operator<<(std::ostream& out, const ChunkPart& part) { return out << part.toString(); }

uint64_t serializedSize(const ChunkPart& part) { return part.serializedSize(); }

void serialize(WireWriter& w, const ChunkPart& part) {
  if (part.canSerializeIntoSingleByte()) {
    w.u8(part.toSingleByteId());
  } else {
    w.u8(kTwoByteFormBit | part.blocksInStripe());
    // The low byte of toUint16 is the part byte with its parity bit: parity index 1 of k = 3 goes
    // out as 0x83, 0x81.
    w.u8(static_cast<uint8_t>(part.toUint16()));
  }
}

void deserialize(WireReader& r, ChunkPart& part) {
  uint8_t first = r.u8();
  if ((first & kTwoByteFormBit) == 0) {
    // Checked before construction because the constructor asserts on a bad id, while bad input has
    // to end in an exception.
    if (!ChunkPart::isValidChunkPartId(first)) {
      throw IncorrectDeserializationException("unknown chunk part id: " + std::to_string(first));
    }
    part = ChunkPart(first);
    return;
  }
  uint8_t blocksInStripe = first & 0x7F;
  uint8_t partByte = r.u8();
  // Refused here, where it is still an input error: past this point a width of 0 or an index
  // beyond the stripe would reach the read plan and the erasure coder's tables.
  if (!isPossiblePart(blocksInStripe, partByte)) {
    throw IncorrectDeserializationException(
        "invalid chunk part: " + std::to_string(blocksInStripe) + " blocks in stripe, part byte " +
        std::to_string(partByte));
  }
  part = ChunkPart(blocksInStripe, (partByte & kTwoByteFormBit) != 0, partByte & 0x7F);
}

}  // namespace lyr

/*
 * Checks how a chunk part is built, encoded, decoded, ordered and measured. Tables pair each part
 * with its 16-bit value, its wire bytes and its name, and the helpers encode and decodeExact carry
 * them through the wire writer and reader. The two sources of bad parts are held to different
 * rules: bytes that arrive from outside must raise IncorrectDeserializationException, while an
 * impossible part built in the process must stop it with an assertion.
 */
#include "protocol/chunk_part.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::expectThrowWithText;
using test::hexBytes;

// Also checks that serializedSize agrees with the bytes really written, so every row of a table
// that encodes a part covers both.
std::vector<uint8_t> encode(ChunkPart part) {
  std::vector<uint8_t> out;
  WireWriter w(out);
  serialize(w, part);
  EXPECT_EQ(out.size(), part.serializedSize());
  return out;
}

// The reader must be at its end after the part. Without that check a two-byte form wrongly read as
// one byte would leave a byte behind unnoticed.
ChunkPart decodeExact(const std::vector<uint8_t>& bytes) {
  WireReader r(bytes);
  ChunkPart part = deserializeValue<ChunkPart>(r);
  r.expectEnd();
  return part;
}

TEST(ChunkPartTest, EncodingTable) {
  struct Case {
    ChunkPart part;
    uint16_t memory;
    const char* wire;
    const char* text;
  };
  // In memory the high byte is the stripe width and the low byte the part, with 0x80 added for
  // parity. On the wire, widths 2 to 10 have a one-byte id, width * 11 for the first parity part
  // and width * 11 + 1 + index for data: data index 2 of width 3 is 33 + 3 = 0x24. Other erasure
  // parts take two bytes, the first being 0x80 plus the width: parity index 1 of width 2 is 82 81.
  // Names count parts from 1, indexes from 0.
  const Case cases[] = {
      {ChunkPart::standard(), 0x0101, "00", "standard"},
      {ChunkPart::erasureData(2, 0), 0x0200, "17", "ec_stripe_2_data_1"},
      {ChunkPart::erasureData(2, 1), 0x0201, "18", "ec_stripe_2_data_2"},
      {ChunkPart::erasureParity(2, 0), 0x0280, "16", "ec_stripe_2_parity_1"},
      {ChunkPart::erasureParity(2, 1), 0x0281, "82 81", "ec_stripe_2_parity_2"},
      {ChunkPart::erasureData(3, 2), 0x0302, "24", "ec_stripe_3_data_3"},
      {ChunkPart::erasureParity(3, 0), 0x0380, "21", "ec_stripe_3_parity_1"},
      {ChunkPart::erasureParity(3, 3), 0x0383, "83 83", "ec_stripe_3_parity_4"},
      {ChunkPart::erasureData(10, 9), 0x0A09, "78", "ec_stripe_10_data_10"},
      {ChunkPart::erasureParity(10, 0), 0x0A80, "6E", "ec_stripe_10_parity_1"},
      {ChunkPart::erasureParity(10, 3), 0x0A83, "8A 83", "ec_stripe_10_parity_4"},
      {ChunkPart::erasureData(11, 0), 0x0B00, "8B 00", "ec_stripe_11_data_1"},
      {ChunkPart::erasureParity(11, 0), 0x0B80, "8B 80", "ec_stripe_11_parity_1"},
      {ChunkPart::erasureData(21, 20), 0x1514, "95 14", "ec_stripe_21_data_21"},
      {ChunkPart::erasureParity(21, 3), 0x1583, "95 83", "ec_stripe_21_parity_4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.part.toUint16(), c.memory);
    EXPECT_EQ(encode(c.part), hexBytes(c.wire));
    EXPECT_EQ(decodeExact(hexBytes(c.wire)), c.part);
    EXPECT_EQ(c.part.toString(), c.text);
  }
  EXPECT_EQ(ChunkPart(), ChunkPart::standard());
  EXPECT_EQ(ChunkPart(2, true, 1), ChunkPart::erasureParity(2, 1));
}

TEST(ChunkPartTest, OneByteIds) {
  int valid = 0;
  // The loop stops at 127 because a first byte with the high bit set starts the two-byte form.
  for (int id = 0; id < 128; ++id) {
    SCOPED_TRACE(id);
    int k = id / 11;
    int r = id % 11;
    // The quotient is the width and the remainder the part: 0 for the first parity part, 1 to k
    // for data. Id 25 is 2 * 11 + 3, a third data part in a stripe of two, so it is refused; id
    // 121 would need width 11.
    bool expected = id == 0 || (k >= 2 && k <= 10 && r <= k);
    ASSERT_EQ(ChunkPart::isValidChunkPartId(static_cast<uint8_t>(id)), expected);
    if (expected) {
      ++valid;
      ChunkPart part = decodeExact({static_cast<uint8_t>(id)});
      EXPECT_EQ(part.toSingleByteId(), id);
      EXPECT_EQ(ChunkPart(static_cast<uint8_t>(id)), part);
    } else {
      expectThrowWithText<IncorrectDeserializationException>(
          [&] { decodeExact({static_cast<uint8_t>(id)}); },
          "unknown chunk part id: " + std::to_string(id));
    }
  }
  // Each width k from 2 to 10 has k + 1 ids, and 3 + 4 + ... + 11 is 63.
  EXPECT_EQ(valid, 64);  // the standard part and 63 erasure-coded ones
  EXPECT_EQ(decodeExact(hexBytes("16")), ChunkPart::erasureParity(2, 0));
  EXPECT_EQ(decodeExact(hexBytes("78")), ChunkPart::erasureData(10, 9));
}

TEST(ChunkPartTest, TruncatedInput) {
  // 80 and 95 announce a second byte that is missing. Width 0 in 80 is itself impossible, yet the
  // error is the short buffer, so the part is judged only once both bytes are read.
  for (const char* hex : {"", "80", "95"}) {
    SCOPED_TRACE(hex);
    expectThrowWithText<IncorrectDeserializationException>(
        [&] { decodeExact(hexBytes(hex)); }, "can't deserialize, unexpected end of buffer");
  }
}

// Two-byte parts that cannot exist are refused when they arrive, before a width of 0 can abort
// the client or an index beyond the stripe can reach the erasure coder's tables.
TEST(ChunkPartTest, ImpossibleTwoBytePartsAreRefused) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // A data byte must be below the width, so 95 15 fails with index 21 of 21. A parity byte may run
  // from 0x80 to 0x83 whatever the width, so 82 84 fails. The message gives the part byte in
  // decimal with its parity bit: 0x84 is 132.
  const Case cases[] = {
      {"80 00", "invalid chunk part: 0 blocks in stripe, part byte 0"},
      {"80 80", "invalid chunk part: 0 blocks in stripe, part byte 128"},
      {"81 00", "invalid chunk part: 1 blocks in stripe, part byte 0"},
      {"81 80", "invalid chunk part: 1 blocks in stripe, part byte 128"},
      {"96 00", "invalid chunk part: 22 blocks in stripe, part byte 0"},
      {"FF 00", "invalid chunk part: 127 blocks in stripe, part byte 0"},
      {"82 02", "invalid chunk part: 2 blocks in stripe, part byte 2"},
      {"95 15", "invalid chunk part: 21 blocks in stripe, part byte 21"},
      {"8B 7F", "invalid chunk part: 11 blocks in stripe, part byte 127"},
      {"82 84", "invalid chunk part: 2 blocks in stripe, part byte 132"},
      {"95 FF", "invalid chunk part: 21 blocks in stripe, part byte 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    expectThrowWithText<IncorrectDeserializationException>([&] { decodeExact(hexBytes(c.hex)); },
                                                           c.text);
  }
  // The limits themselves are accepted, also in the longer form where one byte would do.
  EXPECT_EQ(decodeExact(hexBytes("81 01")), ChunkPart::standard());
  // The writer would send this part as the single byte 18, but the reader takes both spellings.
  EXPECT_EQ(decodeExact(hexBytes("82 01")), ChunkPart::erasureData(2, 1));
  EXPECT_EQ(decodeExact(hexBytes("82 83")), ChunkPart::erasureParity(2, 3));
  EXPECT_EQ(decodeExact(hexBytes("95 14")), ChunkPart::erasureData(21, 20));
}

TEST(ChunkPartTest, BlocksAndLengthOfEachPart) {
  struct Case {
    ChunkPart part;
    uint32_t blocksInChunk;
    uint32_t blocks;
    uint32_t chunkLength;
    uint32_t length;
  };
  // The block count and the chunk length are separate inputs: 200000 bytes are four blocks, not
  // five. Blocks are dealt round the data parts in turn, so with width 3 part 0 holds blocks 0 and
  // 3, which is 65536 + 3392 = 68928 bytes. Parity is as long as the first data part. In the last
  // row 1024 = 48 * 21 + 16, so the part with index 20 gets no block of the incomplete stripe.
  const Case cases[] = {
      {ChunkPart::standard(), 5, 5, 200000, 200000},
      {ChunkPart::erasureData(3, 0), 5, 2, 200000, 68928},
      {ChunkPart::erasureData(3, 1), 5, 2, 200000, 65536},
      {ChunkPart::erasureData(3, 2), 5, 1, 200000, 65536},
      {ChunkPart::erasureParity(3, 0), 5, 2, 200000, 68928},
      {ChunkPart::erasureParity(3, 2), 5, 2, 200000, 68928},
      {ChunkPart::erasureData(4, 0), 1, 1, 1, 1},
      {ChunkPart::erasureData(4, 1), 1, 0, 1, 0},
      {ChunkPart::erasureData(4, 3), 1, 0, 1, 0},
      {ChunkPart::erasureParity(4, 1), 1, 1, 1, 1},
      {ChunkPart::erasureData(21, 20), 1024, 48, 64u << 20, 48 * 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part.toString());
    EXPECT_EQ(c.part.getNumberOfBlocks(c.blocksInChunk), c.blocks);
    EXPECT_EQ(c.part.getLength(c.chunkLength), c.length);
  }
}

TEST(ChunkPartTest, OrderIsWidthThenPartByte) {
  // The entries are listed out of order, so the loop sees 0 to 4 only if the map's comparison
  // sorts them. Parity follows the data of its own width because of its 0x80 bit.
  std::map<ChunkPart, int> parts{{ChunkPart::erasureParity(3, 0), 4},
                                 {ChunkPart::erasureData(3, 1), 3},
                                 {ChunkPart::erasureData(2, 0), 1},
                                 {ChunkPart::standard(), 0},
                                 {ChunkPart::erasureData(3, 0), 2}};
  int expected = 0;
  for (const auto& [part, order] : parts) EXPECT_EQ(order, expected++) << part;
}

TEST(ChunkPartTest, ImpossiblePartsBuiltLocallyStopTheProcess) {
  // EXPECT_DEATH runs the statement in a child process and matches its error output against a
  // regular expression, which is why parentheses in the expected texts are escaped.
  EXPECT_DEATH(ChunkPart::erasureData(1, 0),
               "assertion failed: blocksInStripe >= goal_limits::kMinDataParts");
  EXPECT_DEATH(ChunkPart::erasureParity(22, 0),
               "assertion failed: blocksInStripe <= goal_limits::kMaxDataParts");
  EXPECT_DEATH(ChunkPart::erasureData(3, 3), "assertion failed: partNumber < blocksInStripe");
  EXPECT_DEATH(ChunkPart::erasureParity(3, 4),
               "assertion failed: partNumber < goal_limits::kMaxParityParts");
  EXPECT_DEATH(ChunkPart(static_cast<uint8_t>(25)),
               "assertion failed: ChunkPart::isValidChunkPartId\\(chunkPartId\\)");
  EXPECT_DEATH(ChunkPart::erasureData(11, 0).toSingleByteId(),
               "assertion failed: canSerializeIntoSingleByte\\(\\)");
  EXPECT_DEATH(ChunkPart::erasureParity(2, 0).dataPartIndex(), "assertion failed: isErasureData\\(\\)");
  // The three-argument constructor accepts width 0 without a check, so the assertion comes from
  // the method called on the part.
  EXPECT_DEATH(ChunkPart(0, false, 0).toString(), "assertion failed: isErasureParity\\(\\)");
  EXPECT_DEATH(ChunkPart(0, false, 0).getLength(1), "assertion failed: isErasure\\(\\)");
}

}  // namespace
}  // namespace lyr

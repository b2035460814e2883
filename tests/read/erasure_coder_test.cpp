/*
 * Pins down the parity bytes the coder produces and checks that lost data parts come back from
 * them. A coder is made for one stripe width, is given source and destination buffers by part, and
 * then runs encode() or recover() once over them. Most tests get their reference parity from one
 * shared helper and compare whole blocks, while two compare against fixed byte values, so a change
 * of coefficients that still round-trips is caught. The last tests separate two kinds of bad call:
 * an index outside the stripe throws, and other misuse aborts.
 */
#include "read/erasure_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/exception.h"

namespace lyr {
namespace {

// The contents depend only on the seed, so a second call with the same arguments gives an
// independent equal copy, which a test can use to see whether its blocks were changed.
std::vector<BlockBuffer> randomBlocks(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<BlockBuffer> blocks(count);
  for (BlockBuffer& block : blocks) {
    for (uint32_t i = 0; i < kLyrBlockSize; i += 4) {
      uint32_t word = random();
      std::memcpy(block.data() + i, &word, 4);
    }
  }
  return blocks;
}

bool sameBytes(const BlockBuffer& a, const BlockBuffer& b) {
  return std::memcmp(a.data(), b.data(), kLyrBlockSize) == 0;
}

// Parity blocks 0..3 of the given data blocks.
std::vector<BlockBuffer> encodeAll(const std::vector<BlockBuffer>& data, uint32_t parities = 4) {
  // The width follows from the number of data blocks. Sources and destinations must be set before
  // encode(), which writes through the destination buffers into the returned vector.
  const uint32_t k = static_cast<uint32_t>(data.size());
  std::vector<BlockBuffer> parity(parities);
  ErasureCoder coder(k);
  for (uint32_t n = 0; n < k; ++n) coder.setSource(ChunkPart::erasureData(k, n), data[n]);
  for (uint32_t p = 0; p < parities; ++p)
    coder.setDestination(ChunkPart::erasureParity(k, p), parity[p]);
  coder.encode();
  return parity;
}

// Row p holds the powers of 2^p in GF(256), starting at 1. For k = 4, parity 3 has 1, 8, 0x40 and
// then 8 * 0x40 = 0x200, which reduces by the polynomial 0x11D (shifted once, 0x23A) to 0x3A.
// Blocks already stored depend on these values, so a failure here means existing parity can no
// longer be decoded.
TEST(ErasureCoderTest, GeneratorRowsAreTheStoredFormat) {
  // Unit data blocks (a 1 at byte 0 of block j) make parity p carry coefficient (p, j).
  const struct {
    uint32_t k;
    std::vector<std::vector<uint8_t>> rows;
  } cases[] = {
      {2, {{0x01, 0x01}, {0x01, 0x02}, {0x01, 0x04}, {0x01, 0x08}}},
      {3, {{0x01, 0x01, 0x01}, {0x01, 0x02, 0x04}, {0x01, 0x04, 0x10}, {0x01, 0x08, 0x40}}},
      {4,
       {{0x01, 0x01, 0x01, 0x01},
        {0x01, 0x02, 0x04, 0x08},
        {0x01, 0x04, 0x10, 0x40},
        {0x01, 0x08, 0x40, 0x3A}}},
  };
  for (const auto& c : cases) {
    for (uint32_t j = 0; j < c.k; ++j) {
      SCOPED_TRACE("k=" + std::to_string(c.k) + " column " + std::to_string(j));
      std::vector<BlockBuffer> data(c.k);
      // The other bytes at offset 0 have to be zero for the parity byte to equal a single
      // coefficient, so this relies on new buffers starting zeroed.
      data[j].data()[0] = 1;
      std::vector<BlockBuffer> parity = encodeAll(data);
      for (uint32_t p = 0; p < 4; ++p)
        EXPECT_EQ(parity[p].data()[0], c.rows[p][j]) << "parity " << p;
    }
  }
}

TEST(ErasureCoderTest, ParityBytesOfOneOffset) {
  std::vector<BlockBuffer> data = randomBlocks(3, 1);
  const uint8_t values[] = {0x01, 0x80, 0x03};
  for (int n = 0; n < 3; ++n) data[n].data()[4321] = values[n];
  std::vector<BlockBuffer> parity = encodeAll(data);
  // Parity 1 is 0x01 ^ 2*0x80 ^ 4*0x03 = 0x01 ^ 0x1D ^ 0x0C = 0x10; the product with 0x80
  // overflows a byte and so exercises the reduction. Parity 0 is the plain XOR, 0x82.
  const uint8_t expected[] = {0x82, 0x10, 0x0B, 0xB5};
  for (int p = 0; p < 4; ++p) EXPECT_EQ(parity[p].data()[4321], expected[p]) << "parity " << p;
}

TEST(ErasureCoderTest, PlainXorPathAgreesWithTheTables) {
  std::vector<BlockBuffer> data = randomBlocks(5, 2);
  std::vector<BlockBuffer> alone = encodeAll(data, 1);   // parity 0 only: XOR path
  std::vector<BlockBuffer> tables = encodeAll(data, 2);  // parity 0 and 1: table path
  EXPECT_TRUE(sameBytes(alone[0], tables[0]));
  // Starts as zeros, the neutral value for the XOR below; other contents would end up in the
  // result.
  BlockBuffer xored;
  for (const BlockBuffer& block : data) {
    for (uint32_t i = 0; i < kLyrBlockSize; ++i) xored.data()[i] ^= block.data()[i];
  }
  EXPECT_TRUE(sameBytes(alone[0], xored));
}

TEST(ErasureCoderTest, ZeroSourceStandsForZeroBlocks) {
  std::vector<BlockBuffer> data = randomBlocks(4, 3);
  std::memset(data[2].data(), 0, kLyrBlockSize);
  std::memset(data[3].data(), 0, kLyrBlockSize);
  // The reference is encoded from real zero-filled buffers, so the coder below, which gets no
  // buffer for parts 2 and 3, must give the same four parities.
  std::vector<BlockBuffer> expected = encodeAll(data);

  std::vector<BlockBuffer> parity(4);
  ErasureCoder coder(4);
  coder.setSource(ChunkPart::erasureData(4, 0), data[0]);
  coder.setSource(ChunkPart::erasureData(4, 1), data[1]);
  coder.setZeroSource(ChunkPart::erasureData(4, 2));
  coder.setZeroSource(ChunkPart::erasureData(4, 3));
  for (uint32_t p = 0; p < 4; ++p) coder.setDestination(ChunkPart::erasureParity(4, p), parity[p]);
  coder.encode();
  for (uint32_t p = 0; p < 4; ++p) EXPECT_TRUE(sameBytes(parity[p], expected[p])) << "parity " << p;
}

TEST(ErasureCoderTest, RecoverUsesDataPartsThenTheLowestParity) {
  // k = 2: data 1, parity 0 and parity 2 are set; data 0 comes back as data 1 XOR parity 0,
  // and a garbled parity 2 (which must not be used) changes nothing.
  std::vector<BlockBuffer> data = randomBlocks(2, 4);
  std::vector<BlockBuffer> parity = encodeAll(data);
  std::memset(parity[2].data(), 0xEE, kLyrBlockSize);
  BlockBuffer rebuilt;
  ErasureCoder coder(2);
  // The sources are set out of part order on purpose: which of them are used must depend on their
  // part, not on the order of the calls. Three are set where two are enough.
  coder.setSource(ChunkPart::erasureParity(2, 2), parity[2]);
  coder.setSource(ChunkPart::erasureData(2, 1), data[1]);
  coder.setSource(ChunkPart::erasureParity(2, 0), parity[0]);
  coder.setDestination(ChunkPart::erasureData(2, 0), rebuilt);
  coder.recover();
  EXPECT_TRUE(sameBytes(rebuilt, data[0]));
}

TEST(ErasureCoderTest, RecoverWithoutDestinationChangesNothing) {
  std::vector<BlockBuffer> data = randomBlocks(3, 5);
  std::vector<BlockBuffer> copy = randomBlocks(3, 5);
  ErasureCoder coder(3);
  for (uint32_t n = 0; n < 3; ++n) coder.setSource(ChunkPart::erasureData(3, n), data[n]);
  coder.recover();
  for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(sameBytes(data[n], copy[n]));
}

// Every width, every count of missing data parts up to four, from as many parity parts.
TEST(ErasureCoderTest, RecoversMissingDataPartsAtEveryWidth) {
  std::mt19937 random(6);
  for (uint32_t k = goal_limits::kMinDataParts; k <= goal_limits::kMaxDataParts; ++k) {
    std::vector<BlockBuffer> data = randomBlocks(k, k);
    std::vector<BlockBuffer> parity = encodeAll(data);
    // No more parts can be lost than the stripe has, so a width of 2 stops at two. When all data
    // parts of a narrow stripe are lost, the parity blocks alone must rebuild them.
    for (uint32_t missing = 1; missing <= std::min<uint32_t>(4, k); ++missing) {
      std::vector<uint32_t> order(k);
      std::iota(order.begin(), order.end(), 0);
      std::vector<std::vector<uint32_t>> choices = {
          std::vector<uint32_t>(order.begin(), order.begin() + missing),
          std::vector<uint32_t>(order.end() - missing, order.end())};
      // Shuffled only after the first and last parts have been copied out of the ascending order;
      // the third choice is then a random set.
      std::shuffle(order.begin(), order.end(), random);
      choices.emplace_back(order.begin(), order.begin() + missing);
      for (const std::vector<uint32_t>& lost : choices) {
        SCOPED_TRACE("k=" + std::to_string(k) + " missing " + std::to_string(missing));
        ErasureCoder coder(k);
        std::vector<BlockBuffer> rebuilt(k);
        for (uint32_t n = 0; n < k; ++n) {
          ChunkPart part = ChunkPart::erasureData(k, n);
          if (std::find(lost.begin(), lost.end(), n) == lost.end()) {
            coder.setSource(part, data[n]);
          } else {
            coder.setDestination(part, rebuilt[n]);
          }
        }
        // With these the coder has exactly k sources: k - missing data parts and parities 0 to
        // missing - 1.
        for (uint32_t p = 0; p < missing; ++p)
          coder.setSource(ChunkPart::erasureParity(k, p), parity[p]);
        coder.recover();
        for (uint32_t n : lost) EXPECT_TRUE(sameBytes(rebuilt[n], data[n])) << "data part " << n;
      }
    }
  }
}

TEST(ErasureCoderTest, PartIndexBeyondTheTablesIsRefused) {
  // Parts built without checks, as a careless decoder could make them.
  BlockBuffer buffer;
  // Each index lies outside its range: width 3 has data indexes 0 to 2 and parity indexes 0 to 3.
  // The pairs take the first value past the end and a far larger one.
  const ChunkPart parts[] = {ChunkPart(3, false, 3), ChunkPart(3, false, 0x7F),
                             ChunkPart(3, true, 4), ChunkPart(3, true, 0x7F)};
  for (ChunkPart part : parts) {
    SCOPED_TRACE(part.toString());
    ErasureCoder coder(3);
    EXPECT_THROW(coder.setSource(part, buffer), Exception);
    EXPECT_THROW(coder.setDestination(part, buffer), Exception);
  }
  ErasureCoder coder(3);
  try {
    coder.setZeroSource(ChunkPart(3, false, 5));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The message counts parts from one, so index 5 is shown as data_6.
    EXPECT_STREQ(e.what(), "chunk part ec_stripe_3_data_6 does not fit a stripe of 3 data parts");
  }
}

TEST(ErasureCoderDeathTest, MisuseAborts) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of going on from a plain fork, which matters if threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlockBuffer buffer;
  EXPECT_DEATH(
      {
        ErasureCoder coder(3);
        coder.setSource(ChunkPart::erasureData(3, 0), buffer);
        coder.setDestination(ChunkPart::erasureParity(3, 0), buffer);
        coder.encode();
      },
      "assertion failed: sourceBuffers_\\[i\\] != nullptr");
  // All sources are present but no destination is, which encode() refuses, while recover() accepts
  // having nothing to write.
  EXPECT_DEATH(
      {
        ErasureCoder coder(2);
        coder.setSource(ChunkPart::erasureData(2, 0), buffer);
        coder.setSource(ChunkPart::erasureData(2, 1), buffer);
        coder.encode();
      },
      "assertion failed: i > 0");
  // Only two of the three parts needed are set, so data part 1 cannot be computed.
  EXPECT_DEATH(
      {
        ErasureCoder coder(3);
        coder.setSource(ChunkPart::erasureData(3, 0), buffer);
        coder.setSource(ChunkPart::erasureParity(3, 1), buffer);
        coder.setDestination(ChunkPart::erasureData(3, 1), buffer);
        coder.recover();
      },
      "assertion failed: i >= dataParts_");
  EXPECT_DEATH(ErasureCoder(3).setSource(ChunkPart::erasureData(4, 0), buffer),
               "assertion failed: part.blocksInStripe\\(\\) == dataParts_");
  EXPECT_DEATH(ErasureCoder(3).setSource(ChunkPart::standard(), buffer),
               "assertion failed: part.isErasure\\(\\)");
  // Only a data part can be declared zero; a parity part is refused.
  EXPECT_DEATH(ErasureCoder(3).setZeroSource(ChunkPart::erasureParity(3, 0)),
               "assertion failed: part.isErasureData\\(\\)");
}

}  // namespace
}  // namespace lyr

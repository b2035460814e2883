/*
 * Checks the GF(2^8) erasure coding against numbers worked out by hand, by storing chunks and
 * reading them back, and by damaging or removing parts and expecting a report. The hand-worked
 * cases anchor the rest: a mistake shared by storeChunk(), verifyParity() and rebuildPart() would
 * cancel out when they only check each other. Stored parts live in a ChunkStore local to the test
 * or to one pass of its loop, so no case sees another's blocks, and server numbers are plain
 * indexes with no server running.
 */
#include "tests/cluster/chunk_parity.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>
#include <vector>

namespace lyr::test {
namespace {

// The standard fixes the sequence of mt19937, so equal size and seed give equal bytes and a
// failure repeats.
std::vector<uint8_t> bytesAt(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// The parity rows of the code, written out by hand.
TEST(ChunkParityTest, CoefficientsAreTheGeneratorRows) {
  struct Case {
    uint32_t k;
    std::vector<std::vector<uint8_t>> rows;
  };
  // Row p is 1, g, g^2, ... with g = 2^p. Only the last entry for k = 4 needs reduction: 8 * 8 * 8
  // = 0x200, and 0x200 ^ 0x23A (0x11D shifted left by one) = 0x3A.
  const std::vector<Case> cases = {
      {2, {{0x01, 0x01}, {0x01, 0x02}, {0x01, 0x04}, {0x01, 0x08}}},
      {3, {{0x01, 0x01, 0x01}, {0x01, 0x02, 0x04}, {0x01, 0x04, 0x10}, {0x01, 0x08, 0x40}}},
      {4,
       {{0x01, 0x01, 0x01, 0x01},
        {0x01, 0x02, 0x04, 0x08},
        {0x01, 0x04, 0x10, 0x40},
        {0x01, 0x08, 0x40, 0x3A}}},
  };
  for (const Case& c : cases) {
    for (uint32_t p = 0; p < 4; ++p) {
      SCOPED_TRACE("k = " + std::to_string(c.k) + ", parity " + std::to_string(p));
      EXPECT_EQ(parityCoefficients(c.k, p), c.rows[p]);
      // A data block holding 1 at one offset yields the coefficient there.
      for (uint32_t j = 0; j < c.k; ++j) {
        std::vector<std::vector<uint8_t>> data(c.k, std::vector<uint8_t>(kChunkBlockSize, 0));
        data[j][77] = 1;
        std::vector<const uint8_t*> sources;
        for (auto& block : data) sources.push_back(block.data());
        // Filled with 0xEE so that a byte computeParity() failed to write cannot pass for a zero;
        // the check at offset 76 depends on this.
        std::vector<uint8_t> out(4 * kChunkBlockSize, 0xEE);
        std::vector<uint8_t*> outputs = {&out[0], &out[kChunkBlockSize], &out[2 * kChunkBlockSize],
                                         &out[3 * kChunkBlockSize]};
        computeParity(sources, outputs);
        EXPECT_EQ(outputs[p][77], c.rows[p][j]);
        EXPECT_EQ(outputs[p][76], 0);
      }
    }
  }
}

// The 0x80 brings the polynomial into play: doubled it is 0x100 ^ 0x11D = 0x1D, so parity 1 is
// 0x01 ^ 0x1D ^ (4 * 3 = 0x0C) = 0x10. Parity 3 is 0x01 ^ (8 * 0x80 = 0x74) ^ (0x40 * 3 = 0xC0) =
// 0xB5.
TEST(ChunkParityTest, ThreeDataPartExample) {
  std::vector<std::vector<uint8_t>> data(3, std::vector<uint8_t>(kChunkBlockSize, 0));
  data[0][1000] = 0x01;
  data[1][1000] = 0x80;
  data[2][1000] = 0x03;
  std::vector<const uint8_t*> sources = {data[0].data(), data[1].data(), data[2].data()};
  std::vector<std::vector<uint8_t>> parity(4, std::vector<uint8_t>(kChunkBlockSize));
  std::vector<uint8_t*> outputs = {parity[0].data(), parity[1].data(), parity[2].data(), parity[3].data()};
  computeParity(sources, outputs);
  EXPECT_EQ(parity[0][1000], 0x82);
  EXPECT_EQ(parity[1][1000], 0x10);
  EXPECT_EQ(parity[2][1000], 0x0B);
  EXPECT_EQ(parity[3][1000], 0xB5);
}

// The stored parity is written by hand, not by the encoder, so verifyParity cannot agree with a
// wrong matrix.
TEST(ChunkParityTest, VerifyAcceptsHandWrittenParityAndRejectsAWrongByte) {
  const uint8_t expected[4] = {0x82, 0x10, 0x0B, 0xB5};
  for (int wrongPart = -1; wrongPart < 4; ++wrongPart) {
    SCOPED_TRACE("wrong parity part " + std::to_string(wrongPart));
    ChunkStore store;
    const uint8_t dataBytes[3] = {0x01, 0x80, 0x03};
    for (uint32_t i = 0; i < 3; ++i) {
      std::vector<uint8_t> block(kChunkBlockSize, 0);
      block[5] = dataBytes[i];
      store.writeBlock({int(i), 9, ChunkPart::erasureData(3, i)}, 0, 0, block);
    }
    for (uint32_t p = 0; p < 4; ++p) {
      std::vector<uint8_t> block(kChunkBlockSize, 0);
      block[5] = expected[p];
      if (int(p) == wrongPart) block[5] ^= 0x01;
      store.writeBlock({int(3 + p), 9, ChunkPart::erasureParity(3, p)}, 0, 0, block);
    }
    ParityCheck check = verifyParity(store, 9);
    EXPECT_EQ(check.ok(), wrongPart < 0);
    if (wrongPart >= 0) {
      // Exactly one problem, so the three correct parity parts must not be blamed. Part names
      // count parity from 1: wrongPart 0 has to appear as parity_1.
      ASSERT_EQ(check.problems.size(), 1u);
      EXPECT_NE(check.problems[0].find("parity_" + std::to_string(wrongPart + 1)), std::string::npos)
          << check.problems[0];
    }
  }
}

TEST(ChunkParityTest, StoredChunksVerifyForEveryWidthAndCopies) {
  const std::vector<ChunkLayout> layouts = {
      ChunkLayout::plainCopies(1), ChunkLayout::plainCopies(3), ChunkLayout::erasure(2, 1),
      ChunkLayout::erasure(3, 2),  ChunkLayout::erasure(4, 4),  ChunkLayout::erasure(21, 4)};
  for (const ChunkLayout& layout : layouts) {
    SCOPED_TRACE(layout.toString());
    ChunkStore store;
    std::vector<int> servers(layout.serverCount());
    std::iota(servers.begin(), servers.end(), 0);
    // Several stripes and a short last block.
    auto data = bytesAt(kChunkBlockSize * (2 * layout.stripeWidth() + 1) + 1234, 7);
    storeChunk(store, 42, 3, layout, servers, data);
    EXPECT_TRUE(verifyParity(store, 42).ok());

    // Reassemble the chunk from its data parts.
    std::vector<uint8_t> back;
    std::vector<ChunkPart> parts = layout.parts();
    uint32_t k = layout.stripeWidth();
    // Blocks are dealt round the k data parts: with k = 3, chunk block 7 is block 2 of part 1. The
    // data makes 2k + 2 blocks, so from k = 3 up the last stripe is only partly filled.
    for (uint32_t b = 0; b * kChunkBlockSize < data.size(); ++b) {
      ChunkPartKey key{servers[b % k], 42, parts[b % k]};
      auto block = store.block(key, b / k);
      ASSERT_TRUE(block);
      EXPECT_EQ(*store.version(key), 3u);
      back.insert(back.end(), block->data.begin(), block->data.end());
    }
    back.resize(data.size());
    EXPECT_EQ(back, data);

    // A single plain copy is left out, as it has no other part to disagree with.
    if (layout.kind == ChunkLayout::Kind::kErasure || layout.copies > 1) {
      // Any changed byte in the last part is caught.
      ChunkPartKey last{servers.back(), 42, parts.back()};
      auto bytes = bytesAt(10, 1);
      store.writeBlock(last, 0, 100, bytes);
      EXPECT_FALSE(verifyParity(store, 42).ok());
    }
  }
}

TEST(ChunkParityTest, VerifyReportsBlocksThatNoLongerMatchTheirCrc) {
  ChunkStore store;
  auto data = bytesAt(3 * kChunkBlockSize, 3);
  storeChunk(store, 5, 1, ChunkLayout::plainCopies(1), {0}, data);
  ASSERT_TRUE(verifyParity(store, 5).ok());
  // Changes a stored byte but not its CRC. With one copy there is nothing to compare, so the CRC
  // mismatch is the only problem expected.
  store.corruptBlock({0, 5, ChunkPart::standard()}, 1, 10);
  ParityCheck check = verifyParity(store, 5);
  ASSERT_EQ(check.problems.size(), 1u);
  EXPECT_NE(check.problems[0].find("block 1 does not match its CRC"), std::string::npos);
}

TEST(ChunkParityTest, MissingDataPartIsReported) {
  ChunkStore store;
  storeChunk(store, 5, 1, ChunkLayout::erasure(3, 1), {0, 1, 2, 3}, bytesAt(5 * kChunkBlockSize, 2));
  // verifyParity() has to report a data part that is gone altogether, and not count it as zeros as
  // it does blocks never written.
  store.erase({1, 5, ChunkPart::erasureData(3, 1)});
  ParityCheck check = verifyParity(store, 5);
  ASSERT_FALSE(check.ok());
  EXPECT_NE(check.problems[0].find("missing"), std::string::npos);
}

TEST(ChunkLayoutTest, ParsesAndRefuses) {
  EXPECT_EQ(ChunkLayout::parse("copies:2"), ChunkLayout::plainCopies(2));
  EXPECT_EQ(ChunkLayout::parse("ec:21+4"), ChunkLayout::erasure(21, 4));
  EXPECT_EQ(ChunkLayout::erasure(3, 2).parts(),
            (std::vector<ChunkPart>{ChunkPart::erasureData(3, 0), ChunkPart::erasureData(3, 1),
                                    ChunkPart::erasureData(3, 2), ChunkPart::erasureParity(3, 0),
                                    ChunkPart::erasureParity(3, 1)}));
  // The numbers sit just outside the limits: 0 copies, 1 and 22 data parts, 0 and 5 parity parts.
  // The others lack a number or name an unknown kind.
  for (const char* bad : {"copies:0", "ec:1+1", "ec:22+1", "ec:3+5", "ec:3+0", "ec:3", "raid:5", "copies:"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ChunkLayout::parse(bad), std::invalid_argument);
  }
}

// Every part of a 4+2 chunk (and a copy of a plain one) rebuilt on a spare server from the
// others equals the part that was lost; too few sources rebuild nothing.
TEST(ChunkParityTest, ALostPartIsRebuiltFromTheOthers) {
  struct Case {
    ChunkLayout layout;
    size_t sources;  // how many other parts are given, the lowest indexes first
    bool rebuilt;
  };
  // A 4+2 chunk needs k = 4 sources, so 5 and 4 succeed and 3 fail. With 4 sources and a lost data
  // part, parity part 0 (index 4) stands in for it.
  const std::vector<Case> cases = {
      {ChunkLayout::erasure(4, 2), 5, true},
      {ChunkLayout::erasure(4, 2), 4, true},
      {ChunkLayout::erasure(4, 2), 3, false},
      {ChunkLayout::plainCopies(2), 1, true},
  };
  const std::vector<uint8_t> data = bytesAt(9 * kChunkBlockSize + 4321, 31);
  for (const Case& c : cases) {
    const size_t parts = c.layout.parts().size();
    for (size_t lost = 0; lost < parts; ++lost) {
      SCOPED_TRACE(c.layout.toString() + " part " + std::to_string(lost) + " from " +
                   std::to_string(c.sources));
      ChunkStore store;
      std::vector<int> servers(parts);
      std::iota(servers.begin(), servers.end(), 0);
      storeChunk(store, 5, 3, c.layout, servers, data);
      std::map<size_t, int> sources;
      for (size_t i = 0; i < parts && sources.size() < c.sources; ++i) {
        if (i != lost) sources[i] = servers[i];
      }
      const int spare = static_cast<int>(parts);
      ASSERT_EQ(rebuildPart(store, 5, 3, c.layout, sources, lost, spare), c.rebuilt);
      const ChunkPartKey original{servers[lost], 5, c.layout.parts()[lost]};
      const ChunkPartKey moved{spare, 5, c.layout.parts()[lost]};
      if (!c.rebuilt) {
        EXPECT_FALSE(store.hasPart(moved));
        continue;
      }
      EXPECT_EQ(store.version(moved), 3u);
      // Blocks never written read as zeros.
      for (uint32_t b = 0; b < 4; ++b) {
        // In the 4+2 layout the ten data blocks put three in parts 0 and 1 and two in parts 2 and
        // 3, so b = 3 lies past the end of every part.
        auto want = store.block(original, b);
        auto got = store.block(moved, b);
        if (!want) want = ChunkStore::zeroBlock();
        if (!got) got = ChunkStore::zeroBlock();
        EXPECT_TRUE(want->data == got->data) << "block " << b;
        EXPECT_EQ(want->crc, got->crc) << "block " << b;
      }
      // With the original gone, verifyParity() has to work with the moved part. It also covers the
      // blocks of a plain copy beyond the four compared above.
      store.erase(original);
      EXPECT_TRUE(verifyParity(store, 5).ok());
    }
  }
}

}  // namespace
}  // namespace lyr::test

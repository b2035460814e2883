// The chunk writer and its sessions against the test cluster: combined stripes over mixed
// widths, a re-lock that changes the stripe width, layouts with too few located parts, and
// stripes of one index that must land in the order they were written.
#include "write/chunk_writer.h"

#include <gtest/gtest.h>

#include "protocol/chunkserver_write_messages.h"
#include "tests/cluster/chunk_master_messages.h"
#include "tests/cluster/chunk_parity.h"
#include "tests/write/write_test_cluster.h"

namespace lyr::test {
namespace {

constexpr uint32_t kWriteLock = 1434;
constexpr uint32_t kB = kLyrBlockSize;

class ChunkWriterTest : public ::testing::Test {
 protected:
  // The master answers the next write lock with `info`.
  void scriptLock(const ChunkWriteInfo& info) {
    FaultRule rule;
    rule.type = kWriteLock;
    rule.kind = FaultKind::kScript;
    rule.bytes = server::buildWriteChunkReply(0, info).frame();
    rule.uses = 1;
    cluster_.cluster().faults().add(rule);
  }
  ChunkPartWithAddress at(int server, ChunkPart part) {
    return {cluster_.core().chunkServers.address(server), part};
  }
  // Runs sessions until one finishes; returns the text of the first failure, "" for none.
  static std::string runSession(ChunkWriter& writer) {
    try {
      ChunkWriter::Session session(writer);
      while (!session.isFinished()) {
        session.makeProgress(100'000, Deadline(std::chrono::seconds(10)));
      }
      return "";
    } catch (const Exception& e) {
      return e.what();
    } catch (const LyrError& e) {
      return statusMessage(e.status());
    }
  }
  std::vector<uint32_t> blockNumbersWritten(int server) {
    std::vector<uint32_t> numbers;
    for (const auto& request : cluster_.core().chunkServers.server(server).counters().requests) {
      if (request.type == cltocs::writeData::kType) {
        numbers.push_back(request.blockNumber);
      }
    }
    return numbers;
  }
  std::vector<uint8_t> stored(int server, uint64_t chunkId, ChunkPart part, uint32_t number) {
    auto block =
        cluster_.core().chunkServers.store().block(ChunkPartKey{server, chunkId, part}, number);
    return block ? std::vector<uint8_t>(block->data.begin(), block->data.end())
                 : std::vector<uint8_t>(kB, 0);
  }

  WriteTestCluster cluster_;
};

TEST_F(ChunkWriterTest, APlainCopyBesideErasureCodedPartsTakesOneBlockStripes) {
  const uint32_t inode = cluster_.newFile("mixed", ChunkLayout::plainCopies(1));
  ChunkWriteInfo info{0,
                      5,
                      900,
                      1,
                      {at(0, ChunkPart::standard()), at(1, ChunkPart::erasureData(3, 0)),
                       at(2, ChunkPart::erasureData(3, 1)), at(3, ChunkPart::erasureData(3, 2)),
                       at(4, ChunkPart::erasureParity(3, 0))}};
  scriptLock(info);
  ChunkWriter writer(cluster_.master(), inode, 0, 0, false);
  EXPECT_EQ(writer.combinedStripeSize(), 3u);
  const auto data = randomBytes(6 * kB, 1);
  writer.addData(0, data.size(), data.data());
  writer.finishAddingData();
  EXPECT_EQ(runSession(writer), "");
  EXPECT_EQ(blockNumbersWritten(0), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  for (int server = 1; server <= 4; ++server) {
    EXPECT_EQ(blockNumbersWritten(server), (std::vector<uint32_t>{0, 1})) << server;
  }
  EXPECT_TRUE(writer.isReadyToUnlock());
}

TEST_F(ChunkWriterTest, TooFewLocatedPartsFailTheAttemptAsTemporary) {
  const uint32_t inode = cluster_.newFile("under", ChunkLayout::plainCopies(1));
  struct Case {
    const char* name;
    std::vector<ChunkPartWithAddress> locations;
    bool fails;
  };
  const std::vector<Case> cases{
      {"no location", {}, true},
      {"two of three data parts",
       {at(0, ChunkPart::erasureData(3, 0)), at(1, ChunkPart::erasureData(3, 2))},
       true},
      {"one part listed twice",
       {at(0, ChunkPart::erasureData(2, 0)), at(1, ChunkPart::erasureData(2, 0))},
       true},
      {"a parity part stands in for a data part",
       {at(0, ChunkPart::erasureData(3, 0)), at(1, ChunkPart::erasureData(3, 2)),
        at(2, ChunkPart::erasureParity(3, 1))},
       false},
      {"a plain copy beside a short erasure-coded group",
       {at(0, ChunkPart::standard()), at(1, ChunkPart::erasureData(2, 1))},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptLock(ChunkWriteInfo{0, 5, 900, 1, c.locations});
    ChunkWriter writer(cluster_.master(), inode, 0, 0, false);
    const auto data = randomBytes(100, 2);
    writer.addData(0, data.size(), data.data());
    writer.finishAddingData();
    if (c.fails) {
      try {
        ChunkWriter::Session session(writer);
        ADD_FAILURE() << "the session started";
      } catch (const LyrError& e) {
        EXPECT_EQ(e.status(), LyrStatus::kNotEnoughChunkServers);
        EXPECT_TRUE(isTemporaryStatus(e.status()));
      }
    } else {
      EXPECT_EQ(runSession(writer), "");
    }
  }
}

TEST_F(ChunkWriterTest, ARelockToAnotherWidthRecutsTheUnwrittenStripes) {
  const uint32_t inode = cluster_.newFile("relock", ChunkLayout::erasure(2, 1));
  ChunkWriter writer(cluster_.master(), inode, 0, 0, false);
  EXPECT_EQ(writer.combinedStripeSize(), 2u);
  const auto data = randomBytes(5 * kB + 1000, 3);
  writer.addData(0, data.size(), data.data());
  writer.finishAddingData();
  ChunkFaultRule refuse;
  refuse.kind = ChunkFaultKind::kAckError;
  refuse.status = LyrStatus::kNoSpace;
  const uint64_t refusal = cluster_.core().chunkServers.faults().add(refuse);
  EXPECT_NE(runSession(writer), "");
  writer.markChunkUnlocked();
  cluster_.core().chunkServers.faults().remove(refusal);

  const ChunkRecord chunk = *cluster_.core().chunkModel.chunk(inode, 0);
  scriptLock(
      ChunkWriteInfo{0,
                     chunk.lockId,
                     chunk.chunkId,
                     chunk.version,
                     {at(0, ChunkPart::erasureData(3, 0)), at(1, ChunkPart::erasureData(3, 1)),
                      at(2, ChunkPart::erasureData(3, 2)), at(3, ChunkPart::erasureParity(3, 0))}});
  writer.lockChunk(false);
  EXPECT_EQ(writer.combinedStripeSize(), 3u);
  EXPECT_EQ(runSession(writer), "");
  ASSERT_TRUE(writer.isReadyToUnlock());
  EXPECT_EQ(writer.unlockChunk(false), data.size());

  std::vector<uint8_t> padded(data);
  padded.resize(6 * kB, 0);
  for (uint32_t stripe = 0; stripe < 2; ++stripe) {
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t b = 3 * stripe + i;
      blocks.push_back(
          stored(static_cast<int>(i), chunk.chunkId, ChunkPart::erasureData(3, i), stripe));
      EXPECT_TRUE(std::equal(blocks.back().begin(), blocks.back().end(), padded.begin() + b * kB))
          << "block " << b;
    }
    std::vector<uint8_t> parity(kB);
    const uint8_t* sources[] = {blocks[0].data(), blocks[1].data(), blocks[2].data()};
    uint8_t* outputs[] = {parity.data()};
    computeParity(sources, outputs);
    EXPECT_TRUE(stored(3, chunk.chunkId, ChunkPart::erasureParity(3, 0), stripe) == parity)
        << "stripe " << stripe;
  }
}

TEST_F(ChunkWriterTest, AnOlderStripeThatFailsIsResentBeforeTheNewerOne) {
  const uint32_t inode = cluster_.newFile("twice", ChunkLayout::plainCopies(1));
  ChunkWriter writer(cluster_.master(), inode, 0, 0, false);
  const auto older = randomBytes(kB, 4);
  const auto newer = randomBytes(kB, 5);
  writer.addData(0, kB, older.data());
  writer.addData(0, kB, newer.data());
  writer.finishAddingData();
  // The server stores both, acknowledges the newer first and refuses the older afterwards.
  ChunkFaultRule late;
  late.kind = ChunkFaultKind::kAckErrorLate;
  late.block = 0;
  late.status = LyrStatus::kIoError;
  late.uses = 1;
  cluster_.core().chunkServers.faults().add(late);
  EXPECT_NE(runSession(writer), "");
  writer.markChunkUnlocked();
  writer.lockChunk(false);
  EXPECT_EQ(runSession(writer), "");
  writer.unlockChunk(false);
  EXPECT_TRUE(cluster_.fileData(inode) == newer);
}

}  // namespace
}  // namespace lyr::test

// The chunk writer and its sessions against the test cluster: combined stripes over mixed
// widths, a re-lock that changes the stripe width, layouts with too few located parts, stripes
// of one index that must land in the order they were written, a lock that expired, and
// read-backs over stale parity or without a data part.
#include "write/chunk_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "protocol/chunkserver_write_messages.h"
#include "tests/cluster/chunk_master_messages.h"
#include "tests/cluster/chunk_parity.h"
#include "tests/support/fake_clock.h"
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
  // The next acknowledgement of block `block` (of `part`, or of any part) fails with an I/O error.
  void failOneAck(ChunkFaultKind kind, uint32_t block, std::optional<ChunkPart> part = std::nullopt) {
    ChunkFaultRule rule;
    rule.kind = kind;
    rule.part = part;
    rule.block = block;
    rule.status = LyrStatus::kIoError;
    rule.uses = 1;
    cluster_.core().chunkServers.faults().add(rule);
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
  // Writes `data` from the start of chunk 0 of the file and unlocks.
  void writeChunk(uint32_t inode, const std::vector<uint8_t>& data) {
    ChunkWriter writer(cluster_.master(), inode, 0, 0, false);
    writer.addData(0, data.size(), data.data());
    writer.finishAddingData();
    ASSERT_EQ(runSession(writer), "");
    writer.unlockChunk(false);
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

TEST_F(ChunkWriterTest, AStepWaitsForAcknowledgementsOnItsDeadlinesClock) {
  const uint32_t inode = cluster_.newFile("late", ChunkLayout::plainCopies(1));
  ChunkWriter writer(cluster_.master(), inode, 0, 0, false);
  const auto data = randomBytes(kB, 2);
  writer.addData(0, data.size(), data.data());
  writer.finishAddingData();
  ChunkFaultRule late;
  late.kind = ChunkFaultKind::kAckDelay;
  late.block = 0;
  late.delay = std::chrono::seconds(30);
  late.uses = 1;
  cluster_.core().chunkServers.faults().add(late);
  FakeClock clock;
  ChunkWriter::Session session(writer);
  session.makeProgress(100'000, Deadline(std::chrono::seconds(10), clock));  // sends the block
  auto step = std::async(std::launch::async, [&] {
    session.makeProgress(100'000, Deadline(std::chrono::seconds(10), clock));
    return session.madeProgress();
  });
  const bool waited = clock.awaitWaiters(1);
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(waited) << "the step waits on another clock";
  EXPECT_FALSE(step.get());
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
  failOneAck(ChunkFaultKind::kAckErrorLate, 0);
  EXPECT_NE(runSession(writer), "");
  writer.markChunkUnlocked();
  writer.lockChunk(false);
  EXPECT_EQ(runSession(writer), "");
  writer.unlockChunk(false);
  EXPECT_TRUE(cluster_.fileData(inode) == newer);
}

// The writer's lock expires after a failed attempt and another client locks, writes and
// unlocks the chunk: the re-lock with the old id is refused, so the writer locks afresh, reads
// its partial stripe back again (now holding the other client's bytes) and resends every stripe
// not acknowledged. The stripe acknowledged before the expiry stays; the length, every byte and
// the parity are right.
TEST_F(ChunkWriterTest, AnExpiredLockIsTakenAgainAndUnacknowledgedStripesAreResent) {
  const uint32_t inode = cluster_.newFile("expired", ChunkLayout::erasure(2, 1));
  std::vector<uint8_t> expected = randomBytes(4 * kB, 6);
  {
    ChunkWriter first(cluster_.master(), inode, 0, 0, false);
    first.addData(0, expected.size(), expected.data());
    first.finishAddingData();
    ASSERT_EQ(runSession(first), "");
    first.unlockChunk(false);
  }

  ChunkWriter writer(cluster_.master(), inode, 0, 0, false);
  const auto ours = randomBytes(3 * kB, 7);  // stripe 0 whole, block 2 of stripe 1
  writer.addData(0, ours.size(), ours.data());
  writer.finishAddingData();
  failOneAck(ChunkFaultKind::kAckError, 1, ChunkPart::erasureData(2, 0));  // chunk block 2
  EXPECT_NE(runSession(writer), "");
  writer.markChunkUnlocked();
  std::copy(ours.begin(), ours.end(), expected.begin());

  cluster_.core().chunkModel.setLockExpiry(std::chrono::milliseconds(0));
  const auto theirs = randomBytes(500, 8);
  {
    std::unique_ptr<MasterClient> other = cluster_.newSession();
    ChunkWriter another(*other, inode, 0, 0, false);
    another.addData(3 * kB + 100, theirs.size(), theirs.data());
    another.finishAddingData();
    EXPECT_EQ(runSession(another), "");
    another.unlockChunk(false);
    other->closeSession();
  }
  cluster_.core().chunkModel.setLockExpiry(std::chrono::seconds(5));
  std::copy(theirs.begin(), theirs.end(), expected.begin() + 3 * kB + 100);

  writer.lockChunk(false);
  EXPECT_EQ(runSession(writer), "");
  ASSERT_TRUE(writer.isReadyToUnlock());
  EXPECT_EQ(writer.unlockChunk(false), expected.size());
  EXPECT_EQ(cluster_.fileLength(inode), expected.size());
  EXPECT_TRUE(cluster_.fileData(inode) == expected);
  EXPECT_EQ(cluster_.parityProblems(inode), std::vector<std::string>{});
}

// A write that failed once its bytes had reached a data part but not the parity left the parity
// stale over that range. Its resend reads the partial stripe back while the other data part is
// slow to answer: that part is waited for, not decoded from the stale parity, so the parity the
// resend stores matches the data.
TEST_F(ChunkWriterTest, AResendWaitsForASlowDataPartInsteadOfDecodingItFromStaleParity) {
  const uint32_t inode = cluster_.newFile("stale", ChunkLayout::erasure(2, 1));
  std::vector<uint8_t> expected = randomBytes(2 * kB, 9);
  ASSERT_NO_FATAL_FAILURE(writeChunk(inode, expected));
  const auto fresh = randomBytes(1000, 10);
  std::copy(fresh.begin(), fresh.end(), expected.begin());
  const ChunkRecord chunk = *cluster_.core().chunkModel.chunk(inode, 0);
  ASSERT_EQ(cluster_.core().chunkServers.store().writeBlock(
                ChunkPartKey{chunk.servers[0], chunk.chunkId, ChunkPart::erasureData(2, 0)}, 0, 0,
                fresh, chunk.version),
            ChunkStore::WriteResult::kStored);
  ASSERT_NE(cluster_.parityProblems(inode), std::vector<std::string>{});

  ChunkFaultRule slow;  // far past the read time-out, well within the read-back's limit
  slow.kind = ChunkFaultKind::kDelayBlock;
  slow.chunkId = chunk.chunkId;
  slow.part = ChunkPart::erasureData(2, 1);
  slow.block = 0;
  slow.delay = std::chrono::milliseconds(400);
  const uint64_t slowRule = cluster_.core().chunkServers.faults().add(slow);
  EXPECT_NO_FATAL_FAILURE(writeChunk(inode, fresh));
  cluster_.core().chunkServers.faults().remove(slowRule);
  EXPECT_TRUE(cluster_.fileData(inode) == expected);
  EXPECT_EQ(cluster_.parityProblems(inode), std::vector<std::string>{});
}

// A data part the master no longer locates is decoded from parity for the read-back.
TEST_F(ChunkWriterTest, AReadBackDecodesADataPartWithoutLocationFromParity) {
  const uint32_t inode = cluster_.newFile("lost", ChunkLayout::erasure(2, 1));
  std::vector<uint8_t> expected = randomBytes(2 * kB, 11);
  ASSERT_NO_FATAL_FAILURE(writeChunk(inode, expected));
  const ChunkRecord chunk = *cluster_.core().chunkModel.chunk(inode, 0);
  scriptLock(ChunkWriteInfo{expected.size(),
                            5,
                            chunk.chunkId,
                            chunk.version,
                            {at(chunk.servers[0], ChunkPart::erasureData(2, 0)),
                             at(chunk.servers[2], ChunkPart::erasureParity(2, 0))}});
  ChunkWriter writer(cluster_.master(), inode, 0, 0, false);
  const auto fresh = randomBytes(1000, 12);
  writer.addData(0, fresh.size(), fresh.data());
  writer.finishAddingData();
  EXPECT_EQ(runSession(writer), "");
  std::copy(fresh.begin(), fresh.end(), expected.begin());
  EXPECT_TRUE(cluster_.fileData(inode) == expected);
  EXPECT_EQ(cluster_.parityProblems(inode), std::vector<std::string>{});
}

// A truncation's writer is bound to the truncation's lock: a refused re-lock is its failure.
TEST_F(ChunkWriterTest, ATruncationsWriterDoesNotLockAfresh) {
  const uint32_t inode = cluster_.newFile("truncation", ChunkLayout::plainCopies(1));
  const auto lock = cluster_.core().chunkModel.writeChunk(inode, 0, 0);
  ASSERT_TRUE(lock.ok());
  ChunkWriter writer(cluster_.master(), inode, 0, lock.value.lockId, false);
  writer.markChunkUnlocked();
  ASSERT_EQ(cluster_.core().chunkModel.writeChunkEnd(lock.value.chunkId, lock.value.lockId, inode, 0, false),
            LyrStatus::kOk);
  try {
    writer.lockChunk(false);
    ADD_FAILURE() << "the re-lock went through";
  } catch (const LyrError& e) {
    EXPECT_EQ(e.status(), LyrStatus::kWrongLockId);
  }
}

}  // namespace
}  // namespace lyr::test

// The write cache's own rules, against the test cluster: losses and how they are reported,
// retries, the offset limit, holding back a lone small block, what a read or a truncation
// flushes, an explicit modification time, and what it tells the data service about an inode.
// The cache runs on a fake clock: retry pauses, hold timers and chunk locks kept open for more
// data end when a test moves it.
#include "write/write_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/receive_area.h"
#include "tests/cluster/chunk_master_messages.h"
#include "tests/cluster/namespace_types.h"
#include "tests/master/master_client_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/write/write_test_cluster.h"

namespace lyr::test {
namespace {

constexpr uint32_t kWriteLock = 1434;
constexpr uint32_t kWriteEnd = 1436;
const auto kDeadline = std::chrono::seconds(20);

WriteTestCluster::Options quickRetries() {
  WriteTestCluster::Options options;
  options.arguments = {"--write-retry-timeout=1s", "--request-timeout=10s",
                       "--writeback-threads=1"};
  return options;
}

class WriteCacheTest : public ::testing::Test {
 protected:
  explicit WriteCacheTest(WriteTestCluster::Options options = quickRetries())
      : cluster_(std::move(options)) {}

  // The master answers the write lock of every chunk with `status`.
  uint64_t refuseLocks(LyrStatus status, int uses = -1) {
    FaultRule rule;
    rule.type = kWriteLock;
    rule.kind = FaultKind::kStatusReply;
    rule.status = status;
    rule.uses = uses;
    return cluster_.cluster().faults().add(rule);
  }

  void write(WriteCache::WriteHandle* handle, uint64_t offset, const std::vector<uint8_t>& data) {
    cache_.write(handle, offset, data.size(), data.data(), Deadline(kDeadline));
  }

  // Moves the clock on by a tenth of a second whenever a thread waits on it, until `done`. A
  // writeback session waits on it for acknowledgements too, in steps as long: longer jumps
  // would run retry windows out while the data is still on its way.
  template <class F>
  bool advanceUntil(F&& done) {
    return eventually([&] {
      if (!done() && clock_.waiterCount() > 0) {
        clock_.advance(std::chrono::milliseconds(100));
      }
      return done();
    });
  }

  WriteTestCluster cluster_;
  FakeClock clock_;
  WriteCache cache_{cluster_.master(), clock_};
};

// Runs `body`, which must throw WriteCacheException; returns its status.
template <class F>
LyrStatus thrownStatus(F&& body) {
  return thrown<WriteCacheException>(body).status();
}

TEST_F(WriteCacheTest, ALossReachesEveryDescriptorOpenWhenItHappenedOnce) {
  const uint32_t inode = cluster_.newFile("lost", ChunkLayout::plainCopies(1));
  refuseLocks(LyrStatus::kNoSpace);
  WriteCache::WriteHandle* first = cache_.createWriteHandle(inode, "/lost");
  WriteCache::WriteHandle* second = cache_.createWriteHandle(inode, "/lost");
  write(first, 0, randomBytes(1000, 1));
  // The first descriptor closes before the loss is known: the close only queues the flush.
  EXPECT_TRUE(cache_.flush(first, SyncMode::kBackground));
  ASSERT_TRUE(eventually([&] { return cache_.getFileLengthLowerBounds().empty(); }));

  EXPECT_EQ(thrownStatus([&] { cache_.flush(second, SyncMode::kWait); }), LyrStatus::kNoSpace);
  EXPECT_FALSE(cache_.flush(second, SyncMode::kWait));
  EXPECT_EQ(thrownStatus([&] { cache_.flush(first, SyncMode::kBackground); }), LyrStatus::kNoSpace);
  EXPECT_FALSE(cache_.flush(first, SyncMode::kBackground));

  // Reported: writes are admitted again and, the master willing, stored.
  cluster_.cluster().faults().clear();
  const auto data = randomBytes(5000, 2);
  write(second, 0, data);
  EXPECT_FALSE(cache_.flush(second, SyncMode::kWait));
  EXPECT_TRUE(cluster_.fileData(inode) == data);
  cache_.releaseWriteHandle(first);
  cache_.releaseWriteHandle(second);
}

TEST_F(WriteCacheTest, WritesFailUntilAWaitingFlushReportsTheLoss) {
  const uint32_t inode = cluster_.newFile("gate", ChunkLayout::plainCopies(1));
  refuseLocks(LyrStatus::kNoSpace);
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/gate");
  write(handle, 0, randomBytes(100, 3));
  cache_.flush(inode, SyncMode::kBackground);
  ASSERT_TRUE(eventually([&] { return cache_.getFileLengthLowerBounds().empty(); }));
  const auto refused = thrown<WriteCacheException>([&] { write(handle, 0, randomBytes(10, 4)); });
  EXPECT_STREQ(refused.what(), "some data was previously lost for /gate (No space left)");
  EXPECT_EQ(refused.status(), LyrStatus::kNoSpace);
  // Nothing to write: a write of no bytes neither waits nor fails.
  cache_.write(handle, 0, 0, nullptr, Deadline(kDeadline));
  const auto reported = thrown<WriteCacheException>([&] { cache_.flush(inode, SyncMode::kWait); });
  EXPECT_STREQ(reported.what(), "some data was lost for /gate (No space left)");
  EXPECT_EQ(reported.status(), LyrStatus::kNoSpace);
  EXPECT_FALSE(cache_.flush(inode, SyncMode::kWait));
  cluster_.cluster().faults().clear();
  write(handle, 0, randomBytes(10, 5));
  EXPECT_FALSE(cache_.flush(inode, SyncMode::kWait));
  cache_.releaseWriteHandle(handle);
}

class WriteCacheRetryTest : public WriteCacheTest {
 protected:
  WriteCacheRetryTest() : WriteCacheTest(longRetries()) {}
  static WriteTestCluster::Options longRetries() {
    WriteTestCluster::Options options;
    options.arguments = {"--write-retry-timeout=20s", "--writeback-threads=1"};
    return options;
  }
};

TEST_F(WriteCacheRetryTest, TemporaryRefusalsAreRetried) {
  const uint32_t inode = cluster_.newFile("busy", ChunkLayout::plainCopies(2));
  refuseLocks(LyrStatus::kChunkBusy, 2);
  FaultRule endOnce;
  endOnce.type = kWriteEnd;
  endOnce.kind = FaultKind::kStatusReply;
  endOnce.status = LyrStatus::kChunkLocked;
  endOnce.uses = 1;
  cluster_.cluster().faults().add(endOnce);
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/busy");
  const auto data = randomBytes(700'000, 6);
  write(handle, 0, data);
  EXPECT_TRUE(cache_.flush(handle, SyncMode::kBackground));
  // Three refusals, then a pause of a second before each further attempt.
  EXPECT_TRUE(advanceUntil([&] { return cluster_.fileData(inode) == data; }));
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  cache_.releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, RefusalsPastTheRetryTimeLoseTheData) {
  const uint32_t inode = cluster_.newFile("always-busy", ChunkLayout::plainCopies(1));
  refuseLocks(LyrStatus::kChunkBusy);
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/always-busy");
  write(handle, 0, randomBytes(100, 7));
  EXPECT_TRUE(cache_.flush(handle, SyncMode::kBackground));
  // The retries go on for the retry time (a second), then the buffered data is dropped.
  EXPECT_TRUE(advanceUntil([&] { return cache_.getFileLengthLowerBounds().empty(); }));
  EXPECT_EQ(thrownStatus([&] { cache_.flush(handle, SyncMode::kWait); }), LyrStatus::kChunkBusy);
  cache_.releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, AChunkWithoutLocationsIsNeverWrittenAsIfStored) {
  const uint32_t inode = cluster_.newFile("nowhere", ChunkLayout::plainCopies(1));
  FaultRule nowhere;
  nowhere.type = kWriteLock;
  nowhere.kind = FaultKind::kScript;
  nowhere.bytes = server::buildWriteChunkReply(0, ChunkWriteInfo{0, 5, 900, 1, {}}).frame();
  cluster_.cluster().faults().add(nowhere);
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/nowhere");
  write(handle, 0, randomBytes(100, 10));
  EXPECT_TRUE(cache_.flush(handle, SyncMode::kBackground));
  EXPECT_TRUE(advanceUntil([&] { return cache_.getFileLengthLowerBounds().empty(); }));
  EXPECT_EQ(thrownStatus([&] { cache_.flush(handle, SyncMode::kWait); }),
            LyrStatus::kNotEnoughChunkServers);
  cache_.releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, OffsetsPastTheLastChunkAreRefused) {
  const uint32_t inode = cluster_.newFile("huge", ChunkLayout::plainCopies(1));
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/huge");
  const uint64_t limit = (uint64_t{1} << 32) * cluster_.chunkSize();
  const uint8_t byte = 7;
  for (uint64_t offset : {limit, limit + 5, (uint64_t{1} << 60) - 1}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(thrownStatus([&] { cache_.write(handle, offset, 1, &byte, Deadline(kDeadline)); }),
              LyrStatus::kFileTooLarge);
  }
  EXPECT_EQ(thrownStatus([&] { cache_.write(handle, limit - 1, 2, &byte, Deadline(kDeadline)); }),
            LyrStatus::kFileTooLarge);
  // The last byte of the last chunk is still a byte of the file.
  cache_.write(handle, limit - 1, 1, &byte, Deadline(kDeadline));
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  EXPECT_EQ(cluster_.fileLength(inode), limit);
  cache_.releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, WhatTheDataServiceIsToldAboutAnInode) {
  const uint32_t inode = cluster_.newFile("told", ChunkLayout::plainCopies(1));
  EXPECT_FALSE(cache_.isInodeInUse(inode));
  EXPECT_FALSE(cache_.flush(inode, SyncMode::kBackground));
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/told");
  EXPECT_TRUE(cache_.isInodeInUse(inode));
  // Nothing buffered: no flush is asked for.
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kBackground));
  write(handle, 1000, randomBytes(24, 8));
  const auto bounds = cache_.getFileLengthLowerBounds();
  EXPECT_EQ(bounds, (std::vector<std::pair<uint32_t, uint64_t>>{{inode, 1024}}));
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  EXPECT_TRUE(cache_.getFileLengthLowerBounds().empty());
  EXPECT_TRUE(cache_.isInodeInUse(inode));
  cache_.releaseWriteHandle(handle);
  EXPECT_TRUE(eventually([&] { return !cache_.isInodeInUse(inode); }));
}

class WriteCacheHoldTest : public WriteCacheTest {
 protected:
  WriteCacheHoldTest() : WriteCacheTest(longLocks()) {}
  static WriteTestCluster::Options longLocks() {
    WriteTestCluster::Options options;
    // A lone small block is held for 10 s; a chunk lock waits 15 s for more data.
    options.arguments = {"--max-chunk-lock-time=60s", "--writeback-threads=1"};
    return options;
  }

  // Writes a lone small block to a new file and keeps its handle open; then writes a whole
  // block of a later file and waits for it: the worker that wrote it passed the first file
  // after its write (the states are visited in inode order, under the lock, and the first one
  // was not written). Returns the first file's inode.
  uint32_t bufferHeldBlock(const std::vector<uint8_t>& data) {
    const uint32_t inode = cluster_.newFile("held", ChunkLayout::plainCopies(1));
    const uint32_t later = cluster_.newFile("witness", ChunkLayout::plainCopies(1));
    EXPECT_LT(inode, later);
    heldHandle_ = cache_.createWriteHandle(inode, "/held");
    write(heldHandle_, 0, data);
    WriteCache::WriteHandle* witness = cache_.createWriteHandle(later, "/witness");
    write(witness, 0, randomBytes(kLyrBlockSize, 13));
    EXPECT_FALSE(cache_.flush(witness, SyncMode::kWait));
    cache_.releaseWriteHandle(witness);
    return inode;
  }

  WriteCache::WriteHandle* heldHandle_ = nullptr;
};

TEST_F(WriteCacheHoldTest, ALoneSmallBlockWaitsForMoreUntilItsHandleGoes) {
  const auto data = randomBytes(300, 9);
  const uint32_t inode = bufferHeldBlock(data);
  EXPECT_TRUE(cluster_.core().chunkModel.chunksOf(inode).empty());
  cache_.releaseWriteHandle(heldHandle_);
  EXPECT_TRUE(eventually([&] { return cluster_.fileData(inode) == data; }));
  EXPECT_TRUE(eventually([&] { return !cache_.isInodeInUse(inode); }));
}

TEST_F(WriteCacheHoldTest, ALoneSmallBlockWaitsNoLongerThanItsHoldTime) {
  const auto data = randomBytes(300, 10);
  const uint32_t inode = bufferHeldBlock(data);
  // The handle stays open: the hold time, and then the chunk lock's wait for more, run out.
  EXPECT_TRUE(advanceUntil([&] { return cluster_.fileData(inode) == data; }));
  cache_.releaseWriteHandle(heldHandle_);
}


// With small blocks held back for 10 s, what a read makes the cache write out first: buffered
// data within 21 blocks of the range, or everything once the range nears the known length.
class WriteCacheReadFlushTest : public WriteCacheHoldTest {
 protected:
  // A file of four chunks, written out (its known length), and a handle to it.
  void SetUp() override {
    inode_ = cluster_.newFile("near", ChunkLayout::plainCopies(1));
    handle_ = cache_.createWriteHandle(inode_, "/near");
    write(handle_, 0, randomBytes(4 * cluster_.chunkSize(), 1));
    ASSERT_FALSE(cache_.flush(handle_, SyncMode::kWait));
  }
  void TearDown() override { cache_.releaseWriteHandle(handle_); }

  // Buffers a new first block's worth of bytes at offset 0; returns them.
  std::vector<uint8_t> bufferAtStart() {
    auto bytes = randomBytes(100, ++seed_);
    write(handle_, 0, bytes);
    return bytes;
  }
  bool storedAtStart(const std::vector<uint8_t>& bytes) {
    const auto stored = cluster_.fileData(inode_);
    return std::equal(bytes.begin(), bytes.end(), stored.begin());
  }

  uint32_t inode_ = 0;
  WriteCache::WriteHandle* handle_ = nullptr;
  uint32_t seed_ = 1;
};

TEST_F(WriteCacheReadFlushTest, AReadFlushesWhatItCouldMiss) {
  constexpr uint64_t kBlock = kLyrBlockSize;
  struct Case {
    uint64_t offset;
    uint64_t size;
    bool flushes;
  } const cases[] = {
      {22 * kBlock, 1, false},       // the buffered block lies 22 blocks before the range
      {21 * kBlock, 1, true},        // 21 blocks: within reach
      {0, 1, true},                  // the range itself
      {42 * kBlock, 1, false},       // far away, the widened range ends inside the file
      {43 * kBlock, 1, true},        // the widened range passes the known length
      {10 * kBlock, 60 * kBlock, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const auto bytes = bufferAtStart();
    cache_.flushBeforeRead(inode_, c.offset, c.size);
    EXPECT_EQ(storedAtStart(bytes), c.flushes);
    EXPECT_FALSE(cache_.flush(handle_, SyncMode::kWait));
  }
}

TEST_F(WriteCacheReadFlushTest, ATruncationSetsTheKnownLengthUntilRestored) {
  const uint64_t length = 4 * cluster_.chunkSize();
  constexpr uint64_t kFarRead = 22 * kLyrBlockSize;  // flushes only past the known length
  const auto first = bufferAtStart();
  EXPECT_EQ(cache_.flushForTruncate(inode_, kLyrBlockSize), length);
  EXPECT_TRUE(storedAtStart(first));
  const auto second = bufferAtStart();
  cache_.flushBeforeRead(inode_, kFarRead, 1);
  EXPECT_TRUE(storedAtStart(second));

  // The master refused the truncation: the old length holds again.
  cache_.flushForTruncate(inode_, kLyrBlockSize);
  cache_.restoreKnownFileLength(inode_, length);
  const auto third = bufferAtStart();
  cache_.flushBeforeRead(inode_, kFarRead, 1);
  EXPECT_FALSE(storedAtStart(third));
  EXPECT_FALSE(cache_.flush(handle_, SyncMode::kWait));
  EXPECT_TRUE(storedAtStart(third));
}

TEST_F(WriteCacheTest, AnExplicitMtimeSurvivesTheWritebackOfEarlierWrites) {
  const uint32_t inode = cluster_.newFile("mtime", ChunkLayout::plainCopies(1));
  NamespaceModel& names = cluster_.core().namespaceModel;
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/mtime");
  // A write, then a setattr that sets the modification time while the data is buffered.
  write(handle, 0, randomBytes(1000, 11));
  ASSERT_TRUE(names.setattr(rootIdentity(), inode, kSetMtime, 0, 0, 0, 0, 1000).ok());
  cache_.disableMtimeUpdatesOnWriteback(inode);
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  EXPECT_EQ(names.getattr(inode).value.mtime, 1000u);

  // A later write moves it again.
  write(handle, 5000, randomBytes(1000, 12));
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  EXPECT_NE(names.getattr(inode).value.mtime, 1000u);
  cache_.releaseWriteHandle(handle);
}

class WriteCacheLimitTest : public WriteCacheTest {
 protected:
  WriteCacheLimitTest() : WriteCacheTest(smallBuffers()) {}
  static WriteTestCluster::Options smallBuffers() {
    WriteTestCluster::Options options;
    options.arguments = {"--write-buffers-max-size=512KiB", "--writeback-threads=1"};
    return options;
  }
};

// Whole blocks that came in a FUSE worker's receive area stay there, and each keeps its whole
// area: what the cache admits is bounded by the memory its blocks keep, not by their count.
TEST_F(WriteCacheLimitTest, BlocksKeptInReceiveAreasCountTheWholeAreas) {
  // A FUSE write's headers, and room for 128 KiB of payload and a page more: 136 KiB an area.
  constexpr size_t kHeader = 80;
  constexpr size_t kCapacity = 2 * kLyrBlockSize + 4096;
  constexpr uint64_t kAreaBytes = 4096 + kCapacity;
  const uint32_t inode = cluster_.newFile("pinned", ChunkLayout::plainCopies(1));
  refuseLocks(LyrStatus::kChunkBusy);  // everything stays buffered until the test says
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/pinned");
  ReceiveBuffer buffer(kHeader, kCapacity);  // the process's areas, which the cache counts
  const uint64_t lentBefore = processReceiveAreas().lentBytes();
  std::vector<uint8_t> admitted;
  for (uint8_t fill = 1; fill < 40; ++fill) {
    // Each write of a whole block arrives as a FUSE worker receives it, and is refused at once
    // when there is no room.
    uint8_t* payload = buffer.data() + kHeader;
    std::memset(payload, fill, kLyrBlockSize);
    buffer.startServing();
    bool stored = true;
    try {
      cache_.write(handle, admitted.size(), kLyrBlockSize, payload,
                   Deadline(std::chrono::seconds(0)));
    } catch (const WriteCacheException&) {
      stored = false;
    }
    buffer.finishServing();
    if (!stored) break;
    admitted.insert(admitted.end(), kLyrBlockSize, fill);
  }
  const uint64_t blocks = admitted.size() / kLyrBlockSize;
  EXPECT_EQ(processReceiveAreas().lentBytes() - lentBefore, blocks * kAreaBytes);
  // Three areas of 136 KiB fit under 512 KiB; a fourth would pass it.
  EXPECT_EQ(blocks, 3u);

  cluster_.cluster().faults().clear();
  EXPECT_TRUE(advanceUntil([&] { return cluster_.fileData(inode) == admitted; }));
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  EXPECT_EQ(processReceiveAreas().lentBytes(), lentBefore);
  cache_.releaseWriteHandle(handle);
}

}  // namespace
}  // namespace lyr::test

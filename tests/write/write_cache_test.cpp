// The write cache's own rules, against the test cluster: losses and how they are reported,
// retries, the offset limit, holding back a lone small block, and what it tells the data
// service about an inode.
#include "write/write_cache.h"

#include <gtest/gtest.h>

#include "tests/cluster/chunk_master_messages.h"
#include "tests/master/master_client_test_util.h"
#include "tests/write/write_test_cluster.h"

namespace lyr::test {
namespace {

constexpr uint32_t kWriteLock = 1434;
constexpr uint32_t kWriteEnd = 1436;
const auto kDeadline = std::chrono::seconds(20);

WriteTestCluster::Options quickRetries() {
  WriteTestCluster::Options options;
  options.arguments = {"--write-retry-timeout=1s", "--request-timeout=10s"};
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

  WriteTestCluster cluster_;
  WriteCache cache_{cluster_.master()};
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
    options.arguments = {"--write-retry-timeout=20s"};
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
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  EXPECT_TRUE(cluster_.fileData(inode) == data);
  cache_.releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, RefusalsPastTheRetryTimeLoseTheData) {
  const uint32_t inode = cluster_.newFile("always-busy", ChunkLayout::plainCopies(1));
  refuseLocks(LyrStatus::kChunkBusy);
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/always-busy");
  write(handle, 0, randomBytes(100, 7));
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
    options.arguments = {"--max-chunk-lock-time=60s"};
    return options;
  }
};

TEST_F(WriteCacheHoldTest, ALoneSmallBlockWaitsForMoreUntilItsHandleGoes) {
  const uint32_t inode = cluster_.newFile("held", ChunkLayout::plainCopies(1));
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/held");
  const auto data = randomBytes(300, 9);
  write(handle, 0, data);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(cluster_.core().chunkModel.chunksOf(inode).empty());
  cache_.releaseWriteHandle(handle);
  EXPECT_TRUE(eventually([&] { return cluster_.fileData(inode) == data; }));
  EXPECT_TRUE(eventually([&] { return !cache_.isInodeInUse(inode); }));
}

}  // namespace
}  // namespace lyr::test

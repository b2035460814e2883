// The test cluster's capacity as clients see it through the master: statfs figures and write
// locks refused with "No space left" when the free space cannot hold a chunk at full size.
#include "tests/cluster/chunk_space.h"

#include <gtest/gtest.h>

#include <variant>

#include "protocol/file_messages.h"
#include "protocol/namespace_messages.h"
#include "tests/cluster/test_cluster.h"
#include "tests/cluster/wire_test_client.h"

namespace lyr::test {
namespace {

constexpr uint64_t kBlock = kChunkBlockSize;
constexpr uint64_t kChunk = 16 * kBlock;  // chunk size of 2^20 bytes
constexpr uint32_t kMessageId = 5;

class ChunkSpaceTest : public ::testing::Test {
 protected:
  void start(uint64_t limit, const char* layout = "copies:1") {
    TestCluster::Options options;
    options.chunkSizeBits = 20;
    options.chunkservers = 5;
    options.storeLimit = limit;
    options.layout = ChunkLayout::parse(layout);
    master_.reset();
    cluster_ = std::make_unique<TestCluster>(options);
    master_ = std::make_unique<WireTestClient>(cluster_->serverAddress(0));
  }
  uint32_t newFile(const std::string& name) {
    return cluster_->core()
        .namespaceModel.mknod(rootIdentity(), NamespaceModel::kRootInode, name, 'f', 0666, 0, 0)
        .value.inode;
  }
  // The lock's status, and its lock id when granted.
  std::pair<LyrStatus, uint32_t> lock(uint32_t inode, uint32_t index, uint32_t lockId = 0) {
    auto reply = matocl::writeChunk::deserialize(master_->exchange(
        cltoma::writeChunk::serialize(1, kMessageId, inode, index, lockId, false)));
    if (auto* status = std::get_if<MessageIdAndStatus>(&reply)) return {status->status, 0};
    return {LyrStatus::kOk, std::get<matocl::writeChunk::Reply>(reply).info.lockId};
  }
  LyrStatus unlock(uint32_t inode, uint32_t index, uint32_t lockId) {
    ChunkRecord chunk = *cluster_->core().chunkModel.chunk(inode, index);
    return matocl::writeChunkEnd::deserialize(
               master_->exchange(cltoma::writeChunkEnd::serialize(
                   1, kMessageId, chunk.chunkId, lockId, inode, 0, false)))
        .status;
  }
  // Stores `blocks` blocks of the chunk on its first server, as a client's write would.
  void store(uint32_t inode, uint32_t index, uint32_t blocks) {
    ChunkRecord chunk = *cluster_->core().chunkModel.chunk(inode, index);
    std::vector<uint8_t> bytes(kBlock, 1);
    for (uint32_t b = 0; b < blocks; ++b) {
      ASSERT_EQ(cluster_->core().chunkServers.store().writeBlock(
                    {chunk.servers[0], chunk.chunkId, chunk.layout.parts()[0]}, b, 0, bytes),
                ChunkStore::WriteResult::kStored);
    }
  }
  LyrVolumeStats statfs() {
    return matocl::fsStats::deserialize(master_->exchange(cltoma::fsStats::serialize(kMessageId)))
        .stats;
  }

  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<WireTestClient> master_;
};

// A chunk counts at its full size on every copy or part: a limit one block short of that
// refuses the first lock.
TEST_F(ChunkSpaceTest, ANewChunkNeedsItsFullSizeOnEveryCopyOrPart) {
  struct Case {
    const char* layout;
    uint64_t fullSize;
  } cases[] = {{"copies:1", kChunk},
               {"copies:2", 2 * kChunk},
               {"ec:2+1", 3 * 8 * kBlock},    // 8 blocks per part
               {"ec:3+2", 5 * 6 * kBlock}};  // 16 blocks in stripes of 3: 6 per part
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    start(c.fullSize, c.layout);
    EXPECT_EQ(lock(newFile("fits"), 0).first, LyrStatus::kOk);
    start(c.fullSize - kBlock, c.layout);
    EXPECT_EQ(lock(newFile("short"), 0).first, LyrStatus::kNoSpace);
  }
}

// Free space is the capacity less what is stored: a new chunk needs its full size of it, a
// chunk that stores data only the rest of its full size; its holder renews freely.
TEST_F(ChunkSpaceTest, ALockNeedsTheRoomItsChunkMayStillTake) {
  start(2 * kChunk);
  uint32_t a = newFile("a"), b = newFile("b"), c = newFile("c");
  auto [statusA, lockA] = lock(a, 0);
  ASSERT_EQ(statusA, LyrStatus::kOk);
  store(a, 0, 16);  // a whole chunk
  EXPECT_EQ(lock(a, 0, lockA).first, LyrStatus::kOk);  // the holder's renewal
  ASSERT_EQ(unlock(a, 0, lockA), LyrStatus::kOk);

  auto [statusB, lockB] = lock(b, 0);
  ASSERT_EQ(statusB, LyrStatus::kOk);
  store(b, 0, 4);
  ASSERT_EQ(unlock(b, 0, lockB), LyrStatus::kOk);
  // Free: 12 blocks. c's new chunk needs 16; b's chunk needs its 12 missing blocks; a's none.
  EXPECT_EQ(lock(c, 0).first, LyrStatus::kNoSpace);
  EXPECT_EQ(lock(b, 0).first, LyrStatus::kOk);
  EXPECT_EQ(lock(a, 0).first, LyrStatus::kOk);
  // A chunk past the end of a file is new as well.
  EXPECT_EQ(lock(a, 1).first, LyrStatus::kNoSpace);
}

TEST_F(ChunkSpaceTest, StatfsReportsTheCapacityAndWhatIsFree) {
  start(2 * kChunk);
  uint32_t a = newFile("a");
  ASSERT_EQ(lock(a, 0).first, LyrStatus::kOk);
  store(a, 0, 3);
  LyrVolumeStats stats = statfs();
  EXPECT_EQ(stats.totalSpace, 2 * kChunk);
  EXPECT_EQ(stats.availableSpace, 2 * kChunk - 3 * kBlock);

  start(0);  // no limit: nothing refused, the namespace's figures
  EXPECT_EQ(lock(newFile("a"), 0).first, LyrStatus::kOk);
  EXPECT_EQ(statfs().totalSpace, uint64_t{1} << 40);
}

}  // namespace
}  // namespace lyr::test

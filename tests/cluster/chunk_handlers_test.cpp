/*
 * Tests the master's file-data handlers over the wire, together with the chunk servers that hold
 * the data. The fixture starts a cluster, and its helpers play the client: lock() gets a chunk and
 * its locations from the master, writeParts() sends the blocks to the chunk servers, and the test
 * then ends the write at the master. Files and layouts are set up directly in the models, while
 * the results are checked both in replies and in the cluster's own state. The last test uses a
 * cluster of its own with a small store limit.
 */
#include "tests/cluster/chunk_handlers.h"

#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "protocol/file_messages.h"
#include "protocol/namespace_messages.h"
#include "protocol/session_messages.h"
#include "tests/cluster/chunk_test_client.h"
#include "tests/cluster/test_cluster.h"
#include "tests/cluster/wire_test_client.h"

namespace lyr::test {
namespace {

constexpr uint32_t kBlock = kChunkBlockSize;
// One id serves for every request, since each exchange is finished before the next begins.
constexpr uint32_t kMessageId = 77;

// Unwraps a reply that should carry data. A status reply is recorded as a failure and gives an
// empty Reply, so the test runs on with default values and later checks may fail as a consequence.
template <class Reply>
Reply dataOf(const StatusOr<Reply>& reply) {
  if (auto* status = std::get_if<MessageIdAndStatus>(&reply)) {
    ADD_FAILURE() << "status " << static_cast<int>(status->status);
    return Reply{};
  }
  return std::get<Reply>(reply);
}

// The counterpart for tests that expect a refusal: a reply with data counts as kOk.
template <class Reply>
LyrStatus statusOf(const StatusOr<Reply>& reply) {
  auto* status = std::get_if<MessageIdAndStatus>(&reply);
  return status == nullptr ? LyrStatus::kOk : status->status;
}

class ChunkHandlersTest : public ::testing::Test {
 protected:
  ChunkHandlersTest() {
    TestCluster::Options options;
    options.chunkSizeBits = 20;  // 16 blocks
    cluster_ = std::make_unique<TestCluster>(options);
    // Five servers are enough for ec:3+2, the widest layout used here, to put its 3 data and 2
    // parity parts on separate ones.
    for (int i = 0; i < 5; ++i) chunks().add();
    master_ = std::make_unique<WireTestClient>(cluster_->serverAddress(0));
  }

  ClusterCore& core() { return cluster_->core(); }
  ChunkServers& chunks() { return core().chunkServers; }
  // Creates the file in the model without a request to the master. The result is not checked, so
  // the name must not exist in the root yet.
  uint32_t newFile(const char* name) {
    return core().namespaceModel.mknod(rootIdentity(), NamespaceModel::kRootInode, name, 'f', 0666, 0, 0).value.inode;
  }

  // Asks for a write lock on chunk `index`. With lockId 0 a new lock is requested; a truncation's
  // lock id continues under that lock.
  ChunkWriteInfo lock(uint32_t inode, uint32_t index, uint32_t lockId = 0) {
    return dataOf(matocl::writeChunk::deserialize(
                      master_->exchange(cltoma::writeChunk::serialize(1, kMessageId, inode, index, lockId, false))))
        .info;
  }

  // Writes `data` into the chunk as a client does: each part to its server, plain copies
  // through the chain (the last location first).
  void writeParts(const ChunkWriteInfo& info, const std::vector<uint8_t>& data) {
    const auto& locations = info.locations;
    ASSERT_FALSE(locations.empty());
    // The first location decides for the whole chunk: k is 1 for plain copies, otherwise the
    // number of data blocks in a stripe.
    uint32_t k = locations[0].chunkPart.isStandard() ? 1 : locations[0].chunkPart.blocksInStripe();
    // Rounded up, so a partly filled stripe is written too: 7 blocks and 300 bytes make 8 stripes
    // for k = 1, 4 for k = 2 and 3 for k = 3.
    uint32_t stripes = static_cast<uint32_t>((data.size() + size_t{k} * kBlock - 1) / (size_t{k} * kBlock));
    // Block b of the chunk, filled up with zeros. A block wholly past the end is all zeros, which
    // the last stripe needs for its parity: with k = 3 the data above ends in block 7, and block 8
    // is padding.
    auto blockOf = [&](uint32_t b) {
      std::vector<uint8_t> block(kBlock, 0);
      if (size_t{b} * kBlock < data.size()) {
        std::copy(data.begin() + size_t{b} * kBlock, data.begin() + std::min(data.size(), size_t{b + 1} * kBlock), block.begin());
      }
      return block;
    };
    if (k == 1) {
      std::map<uint16_t, std::vector<uint8_t>> blocks;
      for (uint16_t s = 0; s < stripes; ++s) blocks[s] = blockOf(s);
      std::vector<NetworkAddress> chain;
      // Every location but the last, which the client contacts itself. With three copies it writes
      // to location 2 and passes on the addresses of 0 and 1.
      for (size_t i = 0; i + 1 < locations.size(); ++i) chain.push_back(locations[i].address);
      for (auto [id, status] : ChunkTestClient(locations.back().address).write(info.chunkId, info.chunkVersion, ChunkPart::standard(), chain, blocks)) {
        EXPECT_EQ(status, LyrStatus::kOk);
      }
      return;
    }
    for (const auto& location : locations) {
      std::map<uint16_t, std::vector<uint8_t>> blocks;
      for (uint16_t s = 0; s < stripes; ++s) {
        std::vector<std::vector<uint8_t>> stripe;
        // These pointers stay valid while `stripe` grows, because moving a vector keeps its heap
        // buffer.
        std::vector<const uint8_t*> sources;
        for (uint32_t i = 0; i < k; ++i) {
          stripe.push_back(blockOf(s * k + i));
          sources.push_back(stripe.back().data());
        }
        if (location.chunkPart.isErasureData()) {
          // A data part stores one block of each stripe, so its block s is chunk block s * k + its
          // index.
          blocks[s] = stripe[location.chunkPart.dataPartIndex()];
        } else {
          // Four buffers cover the layouts used here, which have at most two parity parts; only
          // the one this location stores is kept. A layout with more than four would index past
          // the end.
          std::vector<std::vector<uint8_t>> parity(4, std::vector<uint8_t>(kBlock));
          std::vector<uint8_t*> outputs;
          for (auto& p : parity) outputs.push_back(p.data());
          computeParity(sources, outputs);
          blocks[s] = parity[location.chunkPart.parityPartIndex()];
        }
      }
      for (auto [id, status] : ChunkTestClient(location.address).write(info.chunkId, info.chunkVersion, location.chunkPart, {}, blocks)) {
        EXPECT_EQ(status, LyrStatus::kOk);
      }
    }
  }

  // Declared before master_, so the client is destroyed first, while the cluster still exists.
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<WireTestClient> master_;
};

TEST_F(ChunkHandlersTest, WrittenChunksReadBackThroughTheMaster) {
  for (const char* layout : {"copies:3", "ec:3+2", "ec:2+1"}) {
    SCOPED_TRACE(layout);
    uint32_t inode = newFile(layout);
    core().chunkModel.setLayout(inode, ChunkLayout::parse(layout));
    // Ends 300 bytes into a block, so that padding and an incomplete stripe are part of the test.
    std::vector<uint8_t> data(7 * kBlock + 300);
    // Seeded with the inode, so a given inode always gets the same bytes.
    std::mt19937 random(inode);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());

    // Chunk 1 is written and chunk 0 left out, which makes chunk 0 a hole for the look-up below.
    ChunkWriteInfo info = lock(inode, 1);
    EXPECT_EQ(info.locations.size(), ChunkLayout::parse(layout).serverCount());
    writeParts(info, data);
    // The end is a file length, not a length within the chunk: 16 blocks of chunk 0 plus 7 blocks
    // and 300 bytes, thus 23 blocks and 300 bytes.
    uint64_t end = 16 * kBlock + data.size();  // chunk 1
    auto ended = matocl::writeChunkEnd::deserialize(master_->exchange(
        cltoma::writeChunkEnd::serialize(1, kMessageId, info.chunkId, info.lockId, inode, end, false)));
    EXPECT_EQ(ended.status, LyrStatus::kOk);
    EXPECT_EQ(ended.messageId, kMessageId);
    EXPECT_TRUE(chunks().verifyParity(info.chunkId).ok());

    // A hole is a successful answer with chunk id 0, and it still reports the full file length.
    auto hole = dataOf(matocl::readChunk::deserialize(master_->exchange(cltoma::readChunk::serialize(kMessageId, inode, 0)))).info;
    EXPECT_EQ(hole.chunkId, 0u);
    EXPECT_EQ(hole.fileLength, end);
    auto read = dataOf(matocl::readChunk::deserialize(master_->exchange(cltoma::readChunk::serialize(kMessageId, inode, 1)))).info;
    EXPECT_EQ(read.chunkId, info.chunkId);
    EXPECT_EQ(read.chunkVersion, info.chunkVersion);
    EXPECT_EQ(read.fileLength, end);

    // Chunk block b from data part b mod k, at b div k.
    std::vector<uint8_t> back;
    for (uint32_t b = 0; size_t{b} * kBlock < data.size(); ++b) {
      const ChunkPartWithAddress* source = nullptr;
      for (const auto& location : read.locations) {
        bool standard = location.chunkPart.isStandard();
        // For plain copies the first location will do. For b = 7 and k = 3 the loop looks for data
        // part 1, and the read below takes that part's block 2.
        if (standard || (location.chunkPart.isErasureData() &&
                         location.chunkPart.dataPartIndex() == b % location.chunkPart.blocksInStripe())) {
          source = &location;
          break;
        }
      }
      ASSERT_NE(source, nullptr);
      uint32_t k = source->chunkPart.isStandard() ? 1 : source->chunkPart.blocksInStripe();
      auto result = ChunkTestClient(source->address).read(read.chunkId, read.chunkVersion, source->chunkPart, b / k, 1);
      ASSERT_EQ(result.status, LyrStatus::kOk);
      EXPECT_EQ(result.crcOk, std::vector<bool>{true});
      back.insert(back.end(), result.data.begin(), result.data.end());
    }
    // Whole blocks were read, 8 of them; this cuts off the padding after the last 300 bytes.
    back.resize(data.size());
    EXPECT_EQ(back, data);
  }
}

TEST_F(ChunkHandlersTest, StatusFormsOnTheWire) {
  uint32_t inode = newFile("f");
  // This lock stays held for the whole test; the two "locked" cases and the wrong lock ids depend
  // on it.
  ChunkWriteInfo info = lock(inode, 0);
  struct Case {
    const char* name;
    NetworkPacket request;
    LyrStatus expected;
  };
  std::vector<Case> cases;
  cases.push_back({"locked", cltoma::writeChunk::serialize(0, kMessageId, inode, 0, 0, false), LyrStatus::kChunkLocked});
  cases.push_back({"wrong lock", cltoma::writeChunk::serialize(1, kMessageId, inode, 0, info.lockId + 1, true), LyrStatus::kWrongLockId});
  cases.push_back({"no such file", cltoma::readChunk::serialize(kMessageId, 4242, 0), LyrStatus::kNoSuchFileOrDirectory});
  cases.push_back({"truncate while locked", cltoma::truncate::serialize(kMessageId, inode, 1, 0, 0, 10), LyrStatus::kChunkLocked});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkPacket reply = master_->exchange(c.request);
    LyrStatus status = LyrStatus::kOk;
    // The reply's own type selects the decoder, so an answer of an unexpected type fails here
    // instead of being misread.
    switch (reply.header().type) {
      case matocl::writeChunk::kType: status = statusOf(matocl::writeChunk::deserialize(reply)); break;
      case matocl::readChunk::kType: status = statusOf(matocl::readChunk::deserialize(reply)); break;
      case matocl::truncate::kType: status = statusOf(matocl::truncate::deserialize(reply)); break;
      default: ADD_FAILURE() << reply.header().type;
    }
    EXPECT_EQ(status, c.expected);
  }
  // Kept out of the table because this reply is always a plain status and has no form with data.
  auto ended = matocl::writeChunkEnd::deserialize(master_->exchange(
      cltoma::writeChunkEnd::serialize(0, kMessageId, info.chunkId, info.lockId + 1, inode, 5, false)));
  EXPECT_EQ(ended.status, LyrStatus::kWrongLockId);
}

TEST_F(ChunkHandlersTest, TruncationForms) {
  uint32_t plain = newFile("plain");
  uint32_t coded = newFile("coded");
  // Set before the first write lock, so the chunk is laid out with 3 data parts and 1 parity part.
  core().chunkModel.setLayout(coded, ChunkLayout::erasure(3, 1));
  // With 3 data blocks per stripe, 8 blocks fill two stripes and two thirds of a third, so the
  // coming cut to 100 bytes falls inside the first stripe.
  std::vector<uint8_t> data(8 * kBlock, 0x33);
  for (uint32_t inode : {plain, coded}) {
    ChunkWriteInfo info = lock(inode, 0);
    writeParts(info, data);
    master_->exchange(cltoma::writeChunkEnd::serialize(0, kMessageId, info.chunkId, info.lockId, inode, data.size(), false));
  }
  auto done = dataOf(matocl::truncate::deserialize(master_->exchange(cltoma::truncate::serialize(kMessageId, plain, 1, 0, 0, 100)))).info;
  // No lock and no current length: plain copies are cut at once, and the new length shows in the
  // attributes straight away.
  EXPECT_EQ(done, (TruncateInfo{0, 0}));
  EXPECT_EQ(core().namespaceModel.getattr(plain).value.length, 100u);

  auto open = dataOf(matocl::truncate::deserialize(master_->exchange(cltoma::truncate::serialize(kMessageId, coded, 1, 0, 0, 100)))).info;
  // The coded file answers with the old length and a lock, because the parity of the cut stripe
  // must be written anew by the client.
  EXPECT_EQ(open.currentLength, data.size());
  ASSERT_NE(open.lockId, 0u);
  // The client rewrites the cut stripe under the truncation's lock, then ends it.
  ChunkWriteInfo info = lock(coded, 0, open.lockId);
  // One stripe is sent: block 0 with 100 bytes and zeros after them, blocks 1 and 2 all zeros, and
  // the parity computed from these.
  std::vector<uint8_t> kept(100, 0x33);
  writeParts(info, kept);
  auto end = matocl::truncateEnd::deserialize(master_->exchange(cltoma::truncateEnd::serialize(kMessageId, coded, 0, 0, 100, open.lockId)));
  EXPECT_EQ(statusOf(end), LyrStatus::kOk);
  EXPECT_EQ(core().namespaceModel.getattr(coded).value.length, 100u);
  // Checks that the rewritten data and parity parts agree; leaving out the rewrite of either would
  // break this.
  EXPECT_TRUE(chunks().verifyParity(info.chunkId).ok());
}

}  // namespace
}  // namespace lyr::test

namespace lyr::test {
namespace {

TEST_F(ChunkHandlersTest, ChunksOfRemovedReplacedAndReleasedFilesAreFreed) {
  std::vector<uint8_t> data(3 * kBlock);
  // Locks, writes and ends chunk 0 of the file, and returns the chunk id so that the store can be
  // asked about it after the file is gone.
  auto write = [&](uint32_t inode) {
    ChunkWriteInfo info = lock(inode, 0);
    writeParts(info, data);
    master_->exchange(cltoma::writeChunkEnd::serialize(1, kMessageId, info.chunkId, info.lockId,
                                                       inode, data.size(), false));
    return info.chunkId;
  };
  // Counts stored parts over all servers: 3 for ec:2+1, 1 for a file with the default layout. It
  // is read right after a reply, so the chunk must be freed by the time the master answers.
  auto stored = [&](uint64_t chunkId) { return chunks().store().partsOf(chunkId).size(); };
  constexpr uint32_t kRoot = NamespaceModel::kRootInode;
  uint32_t removed = newFile("removed");
  uint32_t replaced = newFile("replaced");
  uint32_t open = newFile("open");
  uint32_t other = newFile("other");
  core().chunkModel.setLayout(removed, ChunkLayout::parse("ec:2+1"));
  uint64_t removedChunk = write(removed);
  uint64_t replacedChunk = write(replaced);
  uint64_t openChunk = write(open);
  uint64_t otherChunk = write(other);
  ASSERT_EQ(stored(removedChunk), 3u);

  master_->exchange(buildRemoveRequest(cltoma::unlink::kType, kMessageId, kRoot, "removed", 0, 0));
  // Renaming onto an existing name drops the replaced file's chunk, while the chunk of the renamed
  // file must survive.
  master_->exchange(cltoma::rename::serialize(kMessageId, kRoot, "other", kRoot, "replaced", 0, 0));
  // The open has to come before the unlink: it is what keeps the chunk alive until the release.
  master_->exchange(cltoma::open::serialize(kMessageId, open, 0, 0, 0x01));
  master_->exchange(buildRemoveRequest(cltoma::unlink::kType, kMessageId, kRoot, "open", 0, 0));
  EXPECT_EQ(stored(removedChunk), 0u);
  EXPECT_TRUE(core().chunkModel.chunksOf(removed).empty());
  EXPECT_EQ(stored(replacedChunk), 0u);
  EXPECT_EQ(stored(otherChunk), 1u);
  EXPECT_EQ(stored(openChunk), 1u);  // still open: kept until released
  master_->exchange(cltoma::release::serialize(kMessageId, open));
  EXPECT_EQ(stored(openChunk), 0u);
}

TEST_F(ChunkHandlersTest, ChunkServerListFollowsTheRunningServers) {
  auto listed = [&] {
    return matocl::listChunkservers::deserialize(
        master_->exchange(cltoma::listChunkservers::build()).bytes());
  };
  ASSERT_EQ(listed().size(), 5u);
  // While all servers run, the list is in the order of their indices.
  EXPECT_EQ(listed()[2].address, chunks().address(2));
  chunks().server(2).kill();
  std::vector<ListedChunkserver> running = listed();
  ASSERT_EQ(running.size(), 4u);
  for (const auto& server : running) EXPECT_NE(server.address, chunks().address(2));
  // Adding a sixth server before the restart shows that the killed one returns as itself: 4
  // running, 5 with the new one, 6 after the restart.
  chunks().add();
  chunks().server(2).restart();
  EXPECT_EQ(listed().size(), 6u);
}

}  // namespace
}  // namespace lyr::test

namespace lyr::test {
namespace {

TEST(ChunkStoreLimitTest, WritesPastTheMemoryLimitAreRefusedWithNoSpace) {
  TestCluster::Options options;
  options.chunkSizeBits = 20;
  options.chunkservers = 1;
  // Room for exactly two blocks, so the third of the three written below is the one refused.
  options.storeLimit = 2 * kBlock;
  TestCluster cluster(options);
  ChunkServers& chunks = cluster.core().chunkServers;
  // Puts the part into the store at version 1 without the master, so no file or lock is needed;
  // the writes must name the same chunk 7 and version 1.
  chunks.store().setVersion({0, 7, ChunkPart::standard()}, 1);
  std::map<uint16_t, std::vector<uint8_t>> blocks;
  for (uint16_t b = 0; b < 3; ++b) blocks[b] = std::vector<uint8_t>(kBlock, static_cast<uint8_t>(b));
  auto statuses = ChunkTestClient(chunks.address(0)).write(7, 1, ChunkPart::standard(), {}, blocks);
  std::vector<LyrStatus> byWrite;
  for (const auto& [id, status] : statuses) byWrite.push_back(status);
  // Four answers for three blocks: the first acknowledges the opening of the write, then come
  // blocks 0 and 1, and block 2 is refused.
  EXPECT_EQ(byWrite, (std::vector<LyrStatus>{LyrStatus::kOk, LyrStatus::kOk, LyrStatus::kOk,
                                             LyrStatus::kNoSpace}));
  // Rewriting a block that is stored needs no more room.
  blocks.erase(2);
  statuses = ChunkTestClient(chunks.address(0)).write(7, 1, ChunkPart::standard(), {}, blocks);
  for (const auto& [id, status] : statuses) EXPECT_EQ(status, LyrStatus::kOk) << id;
  // Still two: the refused block left nothing behind, and the rewrites replaced blocks instead of
  // adding any.
  EXPECT_EQ(chunks.store().blockCount(), 2u);
}

}  // namespace
}  // namespace lyr::test

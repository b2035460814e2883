// The block writer against test chunk servers: the messages it sends, statuses in any order,
// server refusals and unexpected answers, and what becomes of its socket.
#include "write/multiplexable_block_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/stats_registry.h"
#include "net/connection_event_worker.h"
#include "net/connection_pool.h"
#include "protocol/chunkserver_write_messages.h"
#include "tests/cluster/chunk_servers.h"
#include "tests/master/master_test_client.h"
#include "tests/support/apr_init.h"
#include "tests/write/write_test_cluster.h"

namespace lyr::test {
namespace {

constexpr uint64_t kChunkId = 0x1234;
constexpr uint32_t kVersion = 3;

// A block writer driven by its own send worker, as a stripe writer drives it.
class DrivenWriter {
 public:
  // The error handler is installed before the worker is given the connection, so a failure from
  // its first event on is recorded. The worker receives only a raw pointer; this object keeps
  // owning the writer, which must therefore outlive the worker's use of it.
  explicit DrivenWriter(std::vector<ChunkPartWithAddress> locations)
      : writer_(std::make_unique<MultiplexableBlockWriter>(kChunkId, kVersion, locations)) {
    worker_.setErrorHandler([this](std::exception_ptr error) {
      std::lock_guard lock(mutex_);
      error_ = error;
      changed_.notify_all();
    });
    worker_.setConnections({writer_.get()}, 1'000'000, 4'000'000);
  }
  // worker_ is declared first, so by itself it would be destroyed last, after the writer, the
  // mutex and the vectors its callbacks touch. Resetting it here makes it let go of them while
  // they still exist. After finish() this is a second reset, which has to stay harmless.
  ~DrivenWriter() { worker_.reset(); }

  // The checksum and the index are taken on the calling thread, while enqueueBlock runs as a task
  // of the worker, which also drives the connection. The captured shared pointer keeps the block
  // alive until that task runs, even when the caller passed a temporary. The completion callback
  // records the block index, not the write ID, so tests can see which block each status was
  // matched to.
  void send(std::shared_ptr<const DataCacheBlock> block) {
    const uint32_t crc = block->crc(kCrcCodeCrc32c);
    const uint32_t tag = block->blockIndex;
    worker_.addTask([this, block, crc, tag] {
      writer_->enqueueBlock(block, crc, [this, tag] {
        std::lock_guard lock(mutex_);
        acknowledged_.push_back(tag);
        changed_.notify_all();
      });
    });
  }
  // Blocks acknowledged so far, by block index, once `count` are or an error came.
  std::vector<uint32_t> awaitAcknowledged(size_t count) {
    std::unique_lock lock(mutex_);
    // After ten seconds without enough acknowledgements the list is returned as it stands, so a
    // test fails on its comparison instead of hanging. An error ends the wait early for the same
    // reason.
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return acknowledged_.size() >= count || error_ != nullptr; });
    return acknowledged_;
  }
  // Returns null when no error came within ten seconds, so callers check for that before reading
  // the message.
  std::exception_ptr awaitError() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return error_ != nullptr; });
    return error_;
  }
  // The worker is reset first, so that it no longer drives the writer while finish() closes the
  // exchange and deals with the socket.
  void finish() {
    worker_.reset();
    writer_->finish();
  }

 private:
  ConnectionEventWorker worker_;
  std::unique_ptr<MultiplexableBlockWriter> writer_;
  // Guards acknowledged_ and error_, which the callbacks fill while the test waits on changed_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> acknowledged_;
  std::exception_ptr error_;
};

// The content depends only on the index, as seed, and the size: a second call with the same
// arguments yields the same bytes, so a test can rebuild a block to compare it with what was
// stored.
std::shared_ptr<DataCacheBlock> blockOf(uint32_t index, uint32_t offset, uint32_t size) {
  static BlockBufferPool pool;
  auto block = std::make_shared<DataCacheBlock>(0, index, pool);
  const auto bytes = randomBytes(size, index);
  block->write(offset, size, bytes.data());
  return block;
}

class BlockWriterTest : public ::testing::Test {
 protected:
  BlockWriterTest() { ensureAprInitialized(); }
  ChunkPartWithAddress at(int server, ChunkPart part = ChunkPart::standard()) {
    return {servers_.address(server), part};
  }
  // Requests of `type` the server received.
  std::vector<ChunkRequestRecord> requests(int server, uint32_t type) {
    std::vector<ChunkRequestRecord> found;
    for (const auto& request : servers_.server(server).counters().requests) {
      if (request.type == type) found.push_back(request);
    }
    return found;
  }

  // The fixture is built anew for each test, so request and connection counts start from zero and
  // can be compared exactly.
  ChunkServers servers_{3, 20};
};

TEST_F(BlockWriterTest, WritesToTheLastLocationWithTheOthersAsItsChain) {
  {
    DrivenWriter writer({at(0), at(1), at(2)});
    writer.send(blockOf(7, 4096, 100));
    writer.send(blockOf(8, 0, kLyrBlockSize));
    EXPECT_EQ(writer.awaitAcknowledged(2), (std::vector<uint32_t>{7, 8}));
    writer.finish();
  }
  const auto init = requests(2, cltocs::writeInit::kType);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].chunkVersion, kVersion);
  EXPECT_EQ(init[0].chain, (std::vector<NetworkAddress>{servers_.address(0), servers_.address(1)}));
  const auto data = requests(2, cltocs::writeData::kType);
  ASSERT_EQ(data.size(), 2u);
  // Write IDs start at 1 and rise by one per block in sending order, independent of the block
  // index: block 7 gets 1 and block 8 gets 2.
  EXPECT_EQ(data[0].writeId, 1u);
  EXPECT_EQ(data[0].blockNumber, 7u);
  EXPECT_EQ(data[0].offset, 4096u);
  EXPECT_EQ(data[0].size, 100u);
  EXPECT_EQ(data[0].crcCode, kCrcCodeCrc32c);
  EXPECT_EQ(data[1].writeId, 2u);
  // The closing message gets no answer: the server records it in its own time.
  EXPECT_TRUE(eventually([&] { return requests(2, cltocs::writeEnd::kType).size() == 1; }));
  // Every server of the chain stored the block.
  for (int server = 0; server < 3; ++server) {
    auto stored = servers_.store().block(ChunkPartKey{server, kChunkId, ChunkPart::standard()}, 7);
    ASSERT_NE(stored, nullptr) << server;
    EXPECT_TRUE(std::equal(stored->data.begin() + 4096, stored->data.begin() + 4196,
                           blockOf(7, 4096, 100)->buffer.data() + 4096));
  }
}

// With four data parts, consecutive blocks go round the parts: block 13 belongs to part 13 % 4 = 1
// and is block 13 / 4 = 3 within it. The message carries 3, while the acknowledgement is still
// reported under 13.
TEST_F(BlockWriterTest, AnErasureCodedPartNumbersBlocksByStripe) {
  DrivenWriter writer({at(1, ChunkPart::erasureData(4, 1))});
  writer.send(blockOf(13, 0, 10));
  writer.awaitAcknowledged(1);
  writer.finish();
  const auto data = requests(1, cltocs::writeData::kType);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].blockNumber, 3u);
  EXPECT_EQ(data[0].part, ChunkPart::erasureData(4, 1));
}

TEST_F(BlockWriterTest, StatusesAreMatchedInAnyOrder) {
  ChunkFaultRule late;
  late.kind = ChunkFaultKind::kAckOutOfOrder;
  late.block = 0;
  // The rule applies once, so only the status of block 0 is held back behind that of block 1.
  late.uses = 1;
  servers_.faults().add(late);
  DrivenWriter writer({at(0)});
  writer.send(blockOf(0, 0, 10));
  writer.send(blockOf(1, 0, 10));
  // Matching statuses by arrival instead of by write ID would give 0, 1 here.
  EXPECT_EQ(writer.awaitAcknowledged(2), (std::vector<uint32_t>{1, 0}));
  writer.finish();
}

TEST_F(BlockWriterTest, FailuresNameThePartTheChunkAndTheServer) {
  struct Case {
    const char* name;
    ChunkFaultKind kind;
    std::string cause;
    LyrStatus status;
  };
  const std::vector<Case> cases{
      {"refused", ChunkFaultKind::kAckError, "chunkserver reported an error (No space left)",
       LyrStatus::kNoSpace},
      {"unknown id", ChunkFaultKind::kAckUnknownId, "unexpected write ID in cstocl::writeStatus",
       LyrStatus::kIoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers are shared by both cases, so the previous case's rule has to go before the next
    // one is added.
    servers_.faults().clear();
    ChunkFaultRule rule;
    rule.kind = c.kind;
    rule.block = 0;
    // Both cases set this status, but only the refusal passes it on. For an unknown ID the writer
    // reports an I/O error of its own, whatever status the message held.
    rule.status = LyrStatus::kNoSpace;
    servers_.faults().add(rule);
    DrivenWriter writer({at(0)});
    writer.send(blockOf(0, 0, 10));
    std::exception_ptr error = writer.awaitError();
    ASSERT_NE(error, nullptr);
    // The worker's multiplexer names the connection first.
    const std::string expected = "error encountered when writing standard part of chunk " +
                                 std::to_string(kChunkId) + " to " +
                                 servers_.address(0).toString() + "\n  caused by: " + c.cause;
    EXPECT_TRUE(exceptionMessage(error).ends_with(expected)) << exceptionMessage(error);
    EXPECT_EQ(exceptionStatus(error), c.status);
  }
}

TEST_F(BlockWriterTest, FreshSocketsGoBackToThePoolAndAWriterWithoutBlocksSendsNothing) {
  // The pool and the statistics outlive a single test, so the checks compare with values taken at
  // the start rather than with zero.
  const size_t pooled = chunkserverConnectionPool().idleCount(servers_.address(0));
  auto& closed = StatsRegistry::instance().getCounter("BlockWriter.closed-sockets");
  const uint64_t closedBefore = closed.load();
  {
    DrivenWriter writer({at(0)});
    writer.send(blockOf(0, 0, 10));
    writer.awaitAcknowledged(1);
    writer.finish();
  }
  EXPECT_EQ(chunkserverConnectionPool().idleCount(servers_.address(0)), pooled + 1);
  {
    DrivenWriter writer({at(0)});  // takes the pooled, connected socket
    // The socket leaves the pool on construction, before any block is sent; finish() then puts it
    // back unused.
    EXPECT_EQ(chunkserverConnectionPool().idleCount(servers_.address(0)), pooled);
    writer.finish();
  }
  EXPECT_EQ(chunkserverConnectionPool().idleCount(servers_.address(0)), pooled + 1);
  EXPECT_EQ(closed.load(), closedBefore);
  // One connection and one init message for two writers show that the second reused the socket and
  // sent no init of its own.
  EXPECT_EQ(servers_.server(0).counters().connections, 1u);
  EXPECT_EQ(requests(0, cltocs::writeInit::kType).size(), 1u);
  EXPECT_TRUE(eventually([&] { return requests(0, cltocs::writeEnd::kType).size() == 1; }));
}

}  // namespace
}  // namespace lyr::test

// The stripe writer against test chunk servers: which blocks go where, the parity it computes
// and the range it sends, parts without a location, stripes with nothing to send, and a writer
// given up with a block on its way.
#include "write/stripe_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "protocol/chunkserver_write_messages.h"
#include "tests/cluster/chunk_parity.h"
#include "tests/cluster/chunk_servers.h"
#include "tests/support/eventually.h"
#include "tests/write/write_test_cluster.h"

namespace lyr::test {
namespace {

constexpr uint64_t kChunkId = 77;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kB = kLyrBlockSize;

struct Written {
  uint32_t blockNumber;
  uint32_t offset;
  uint32_t size;
  bool operator==(const Written&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Written& w) {
  return out << "{" << w.blockNumber << " " << w.offset << " " << w.size << "}";
}

class StripeWriterTest : public ::testing::Test {
 protected:
  StripeWriterTest() { installConfiguration(); }

  // k data parts and m parity parts on servers 0 .. k + m - 1, less the parts in `missing`.
  StripeWriter::Target erasure(uint32_t k, uint32_t m, std::vector<ChunkPart> missing = {}) {
    StripeWriter::Target target{kChunkId, kVersion, {}};
    for (uint32_t i = 0; i < k + m; ++i) {
      const ChunkPart part =
          i < k ? ChunkPart::erasureData(k, i) : ChunkPart::erasureParity(k, i - k);
      if (std::find(missing.begin(), missing.end(), part) == missing.end()) {
        target.locations.push_back({servers_.address(static_cast<int>(i)), part});
      }
    }
    return target;
  }

  std::shared_ptr<DataCacheBlock> block(uint32_t index, uint32_t offset, uint32_t size) {
    static BlockBufferPool pool;
    auto b = std::make_shared<DataCacheBlock>(0, index, pool);
    std::memset(b->buffer.data(), 0, kB);
    const auto bytes = randomBytes(size, index);
    b->write(offset, size, bytes.data());
    return b;
  }

  // Enqueues the stripe and waits for its callback; false on a writer error.
  bool write(StripeWriter::Target target, StripeWriter::Stripe stripe) {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    std::exception_ptr error;
    StripeWriter writer(target, [&](std::exception_ptr e) {
      std::lock_guard lock(mutex);
      error = e;
      done.notify_all();
    });
    writer.enqueueStripe(std::move(stripe), [&] {
      std::lock_guard lock(mutex);
      completed = true;
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(10), [&] { return completed || error != nullptr; });
    EXPECT_EQ(error, nullptr) << exceptionMessage(error);
    lock.unlock();
    if (completed) {
      writer.finish();
    }
    return completed;
  }

  std::vector<Written> written(int server) {
    std::vector<Written> found;
    for (const auto& request : servers_.server(server).counters().requests) {
      if (request.type == cltocs::writeData::kType) {
        found.push_back({request.blockNumber, request.offset, request.size});
      }
    }
    return found;
  }

  // The stored block of a part of the chunk (zeros when nothing is stored).
  std::vector<uint8_t> stored(int server, ChunkPart part, uint32_t blockNumber) {
    auto b = servers_.store().block(ChunkPartKey{server, kChunkId, part}, blockNumber);
    if (b == nullptr) return std::vector<uint8_t>(kB, 0);
    return std::vector<uint8_t>(b->data.begin(), b->data.end());
  }

  ChunkServers servers_{6, 20};
};

TEST_F(StripeWriterTest, OnlyDataBlocksAreSentAndParityCoversTheirRange) {
  auto b9 = block(9, 4096, 4096);
  ASSERT_TRUE(write(erasure(4, 2), StripeWriter::Stripe{2, {nullptr, b9, nullptr, nullptr}}));
  for (int server : {0, 2, 3}) {
    EXPECT_TRUE(written(server).empty()) << server;
  }
  for (int server : {1, 4, 5}) {
    EXPECT_EQ(written(server), std::vector<Written>{Written({2, 4096, 4096})}) << server;
  }
  std::vector<uint8_t> parity0(kB);
  std::vector<uint8_t> parity1(kB);
  const uint8_t* data[] = {nullptr, b9->buffer.data(), nullptr, nullptr};
  uint8_t* parity[] = {parity0.data(), parity1.data()};
  computeParity(data, parity);
  EXPECT_TRUE(stored(4, ChunkPart::erasureParity(4, 0), 2) == parity0);
  EXPECT_TRUE(stored(5, ChunkPart::erasureParity(4, 1), 2) == parity1);
}

TEST_F(StripeWriterTest, ParityRangeSpansEveryDataBlock) {
  StripeWriter::Stripe stripe{0, {block(0, 0, 100), block(1, 60000, kB - 60000)}};
  ASSERT_TRUE(write(erasure(2, 1), stripe));
  EXPECT_EQ(written(2), std::vector<Written>{Written({0, 0, kB})});
  EXPECT_EQ(servers_.verifyParity(kChunkId).problems, std::vector<std::string>{});
}

TEST_F(StripeWriterTest, PartsWithoutLocationAreNeitherSentNorComputed) {
  // Data part 1 has data but no server: it still counts in the parity of part 0.
  const ChunkPart data1 = ChunkPart::erasureData(3, 1);
  const ChunkPart parity1 = ChunkPart::erasureParity(3, 1);
  auto b0 = block(0, 0, kB);
  auto b1 = block(1, 0, 500);
  ASSERT_TRUE(write(erasure(3, 2, {data1, parity1}), StripeWriter::Stripe{0, {b0, b1, nullptr}}));
  EXPECT_TRUE(written(1).empty());
  EXPECT_TRUE(written(4).empty());
  std::vector<uint8_t> expected(kB);
  const uint8_t* data[] = {b0->buffer.data(), b1->buffer.data(), nullptr};
  uint8_t* parity[] = {expected.data()};
  computeParity(data, parity);
  EXPECT_TRUE(stored(3, ChunkPart::erasureParity(3, 0), 0) == expected);
}

TEST_F(StripeWriterTest, AStripeWithNothingToSendCompletesAtOnce) {
  StripeWriter writer(erasure(2, 1, {ChunkPart::erasureData(2, 0), ChunkPart::erasureParity(2, 0)}),
                      [](std::exception_ptr) { ADD_FAILURE(); });
  bool completed = false;
  writer.enqueueStripe(StripeWriter::Stripe{0, {block(0, 0, 10), nullptr}},
                       [&] { completed = true; });
  EXPECT_TRUE(completed);
  writer.finish();
}

TEST_F(StripeWriterTest, PlainCopiesGoThroughTheChain) {
  StripeWriter::Target target{
      kChunkId,
      kVersion,
      {{servers_.address(0), ChunkPart::standard()}, {servers_.address(1), ChunkPart::standard()}}};
  ASSERT_TRUE(write(target, StripeWriter::Stripe{5, {block(5, 10, 20)}}));
  EXPECT_EQ(written(1), std::vector<Written>{Written({5, 10, 20})});
  EXPECT_TRUE(stored(0, ChunkPart::standard(), 5) == stored(1, ChunkPart::standard(), 5));
  EXPECT_EQ(servers_.verifyParity(kChunkId).problems, std::vector<std::string>{});
}

// A writer given up with a block on its way returns only once the server is done with the
// block: a later write of the same block (the next attempt's) cannot be overtaken by it.
TEST_F(StripeWriterTest, AWriterGivenUpReturnsOnceTheServerIsDoneWithItsBlocks) {
  ChunkServer& server = servers_.server(0);
  server.hang();  // takes the messages in, stores nothing until it resumes
  const StripeWriter::Target target{kChunkId, kVersion, {{servers_.address(0), ChunkPart::standard()}}};
  auto writer = std::make_unique<StripeWriter>(target, [](std::exception_ptr) {});
  writer->enqueueStripe(StripeWriter::Stripe{3, {block(3, 0, kB)}}, [] {});
  // writeInit and writeData have arrived.
  ASSERT_TRUE(eventually([&] { return server.counters().requestsReceived == 2; }));
  std::thread resumer([&] {
    EXPECT_TRUE(eventually([&] { return server.counters().inputEnds == 1; }));
    server.resume();
  });
  writer.reset();
  const bool storedOnReturn =
      servers_.store().block({0, kChunkId, ChunkPart::standard()}, 3) != nullptr;
  resumer.join();
  EXPECT_TRUE(storedOnReturn);
}

}  // namespace
}  // namespace lyr::test

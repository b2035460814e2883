// Two clients of one cluster: one writes through its write cache, the other opens the file
// afterwards and reads it through a session of its own, for plain copies and erasure-coded
// chunks. A waiting flush (fsync, or a close with flush-on-close) makes the bytes visible at
// once; a close that only queues the flush makes them visible once the writeback is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "read/file_reader_lyr.h"
#include "read/stripe_prefetch_service.h"
#include "tests/master/master_test_client.h"
#include "tests/write/write_test_cluster.h"
#include "write/write_cache.h"

namespace lyr::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

struct TwoClientsCase {
  const char* name;
  ChunkLayout layout;
};

class TwoClientsTest : public ::testing::TestWithParam<TwoClientsCase> {
 protected:
  ~TwoClientsTest() override { reader_->closeSession(); }

  // The whole file as a reader of the second client, opened now, reads it.
  std::vector<uint8_t> readAsOtherClient(uint32_t inode) {
    auto reader = std::make_shared<FileReaderLyr>("/f", inode, 0, *reader_, prefetch_);
    std::vector<uint8_t> bytes(4 * cluster_.chunkSize());
    const FileReader::ReadResult result =
        reader->read(0, bytes.size(), 0, bytes.data(), Deadline(kDeadline));
    EXPECT_TRUE(result.endOfFile);
    bytes.resize(result.bytes);
    return bytes;
  }

  // Whether the second client, opening the file afresh, reads what the writer wrote. A read that
  // meets the writer's chunk write still ending (its new version on some servers and not yet on
  // others) fails and is tried again, as the data service's reads are.
  bool otherClientReadsWhatWasWritten(uint32_t inode) {
    return eventually([&] {
      try {
        return readAsOtherClient(inode) == expected_;
      } catch (const std::exception&) {
        return false;
      }
    });
  }

  // Writes `data` at `offset` into the writer's copy and through `handle`.
  void write(WriteCache::WriteHandle* handle, uint64_t offset, const std::vector<uint8_t>& data) {
    cache_.write(handle, offset, data.size(), data.data(), Deadline(kDeadline));
    expected_.resize(std::max<uint64_t>(expected_.size(), offset + data.size()), 0);
    std::copy(data.begin(), data.end(), expected_.begin() + offset);
  }

  WriteTestCluster cluster_;
  WriteCache cache_{cluster_.master()};
  std::unique_ptr<MasterClient> reader_ = cluster_.newSession();
  StripePrefetchService prefetch_{0};
  std::vector<uint8_t> expected_;  // what the writer wrote
};

TEST_P(TwoClientsTest, WhatOneWroteTheOtherReadsAfterOpen) {
  const uint32_t inode = cluster_.newFile("f", GetParam().layout);
  const uint64_t chunk = cluster_.chunkSize();
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/f");
  const auto first = randomBytes(chunk + 200'000, 1);
  for (uint64_t offset = 0; offset < first.size(); offset += 100'000) {
    const uint64_t size = std::min<uint64_t>(100'000, first.size() - offset);
    write(handle, offset,
          std::vector<uint8_t>(first.begin() + offset, first.begin() + offset + size));
  }
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  EXPECT_TRUE(otherClientReadsWhatWasWritten(inode));

  // Overwrites across the chunk boundary and past the end, then a waiting flush.
  write(handle, chunk - 50'000, randomBytes(150'000, 2));
  write(handle, expected_.size() + 30'000, randomBytes(70'000, 3));
  EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  EXPECT_TRUE(otherClientReadsWhatWasWritten(inode));

  // A close that only queues the flush: the other client sees the bytes once they are written.
  write(handle, 10, randomBytes(1000, 4));
  cache_.flush(handle, SyncMode::kBackground);
  cache_.releaseWriteHandle(handle);
  EXPECT_TRUE(otherClientReadsWhatWasWritten(inode));
  // The data parts can be read back before the parity parts of the same stripes are written:
  // the parity is checked once the writeback has unlocked every chunk.
  EXPECT_TRUE(eventually([&] {
    for (const auto& [index, chunk] : cluster_.core().chunkModel.chunksOf(inode)) {
      if (chunk.lockId != 0) return false;
    }
    return true;
  }));
  EXPECT_EQ(cluster_.parityProblems(inode), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Layouts, TwoClientsTest,
                         ::testing::Values(TwoClientsCase{"TwoCopies", ChunkLayout::plainCopies(2)},
                                           TwoClientsCase{"Ec3Plus2", ChunkLayout::erasure(3, 2)},
                                           TwoClientsCase{"Ec4Plus2", ChunkLayout::erasure(4, 2)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lyr::test

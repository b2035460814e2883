// The write cache against the test cluster: what a file holds after writes and a waiting flush,
// for plain copies and erasure-coded chunks, written in order, at random and sparsely.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/write/write_test_cluster.h"
#include "write/write_cache.h"

namespace lyr::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

struct LayoutCase {
  const char* name;
  ChunkLayout layout;
};

class WriteCacheAppendTest : public ::testing::TestWithParam<LayoutCase> {
 protected:
  // The cache is built on the cluster's master connection, so the cluster is declared first and
  // destroyed last.
  WriteTestCluster cluster_;
  WriteCache cache_{cluster_.master()};
};

// Also overwrites written data.
class WriteCacheClusterTest : public WriteCacheAppendTest {};

// Writes `data` as `pieces` (offset, size) through one handle, flushes and compares.
void writeAndCheck(WriteTestCluster& cluster, WriteCache& cache, uint32_t inode,
                   const std::vector<uint8_t>& data,
                   const std::vector<std::pair<uint64_t, uint64_t>>& pieces) {
  WriteCache::WriteHandle* handle = cache.createWriteHandle(inode, "/f");
  std::vector<uint8_t> expected;
  for (auto [offset, size] : pieces) {
    // A piece takes its bytes from the same offset in data, so overlapping pieces agree on the
    // bytes they share and the result does not depend on their order.
    cache.write(handle, offset, size, data.data() + offset, Deadline(kDeadline));
    if (expected.size() < offset + size) {
      // Growing with zeros makes the gaps between pieces part of the expected content.
      expected.resize(offset + size, 0);
    }
    std::copy_n(data.begin() + offset, size, expected.begin() + offset);
  }
  // The waiting flush has to come before the checks below, which read what the cluster stores and
  // not what the cache holds.
  EXPECT_FALSE(cache.flush(handle, SyncMode::kWait));
  cache.releaseWriteHandle(handle);
  EXPECT_EQ(cluster.fileLength(inode), expected.size());
  EXPECT_TRUE(cluster.fileData(inode) == expected);
  EXPECT_EQ(cluster.parityProblems(inode), std::vector<std::string>{});
}

TEST_P(WriteCacheAppendTest, SequentialWritesAcrossChunks) {
  const uint32_t inode = cluster_.newFile("seq", GetParam().layout);
  const uint64_t length = 2 * cluster_.chunkSize() + 300'000;
  const auto data = randomBytes(length, 1);
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  // Piece boundaries fall inside blocks: with 64 KiB blocks the first one, at 100,000, is 34,464
  // bytes into block 1. The last piece is cut to what remains.
  for (uint64_t offset = 0; offset < length; offset += 100'000) {
    pieces.emplace_back(offset, std::min<uint64_t>(100'000, length - offset));
  }
  writeAndCheck(cluster_, cache_, inode, data, pieces);
}

TEST_P(WriteCacheClusterTest, RandomOverlappingWrites) {
  const uint32_t inode = cluster_.newFile("random", GetParam().layout);
  const uint64_t length = cluster_.chunkSize() + 500'000;
  const auto data = randomBytes(length, 2);
  // A fixed seed gives the same pieces on every run.
  std::mt19937 engine(3);
  // The first piece writes the whole file, so the 60 that follow are all overwrites made before
  // any explicit flush.
  std::vector<std::pair<uint64_t, uint64_t>> pieces{{0, length}};
  for (int i = 0; i < 60; ++i) {
    const uint64_t offset = engine() % length;
    // The offset is below length, so at least one byte remains, and the cut keeps the file from
    // growing: 10 bytes before the end, a piece has at most 10 bytes.
    pieces.emplace_back(offset, std::min<uint64_t>(1 + engine() % 150'000, length - offset));
  }
  writeAndCheck(cluster_, cache_, inode, data, pieces);
}

TEST_P(WriteCacheClusterTest, SmallOverwritesOfStoredDataKeepTheRest) {
  const uint32_t inode = cluster_.newFile("patched", GetParam().layout);
  const uint64_t length = cluster_.chunkSize() + 400'000;
  // Serves first as the data to write and then as the model of the file, patched along with it.
  auto expected = randomBytes(length, 5);
  WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/patched");
  cache_.write(handle, 0, length, expected.data(), Deadline(kDeadline));
  // Puts the data on the servers before the first patch, so the patches change stored blocks and
  // the parity has to account for bytes that no patch carries.
  cache_.flush(handle, SyncMode::kWait);
  std::mt19937 engine(6);
  // Each round ends in a waiting flush, so the next one patches data that earlier rounds have
  // already stored.
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 5; ++i) {
      const uint64_t offset = engine() % length;
      const auto patch = randomBytes(std::min<uint64_t>(1 + engine() % 90'000, length - offset),
                                     engine());
      // Patches carry new bytes, unlike the overlapping pieces above, so where two overlap the
      // later one must win; the model is changed in the same order as the file.
      std::copy(patch.begin(), patch.end(), expected.begin() + offset);
      cache_.write(handle, offset, patch.size(), patch.data(), Deadline(kDeadline));
    }
    EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
  }
  cache_.releaseWriteHandle(handle);
  EXPECT_EQ(cluster_.fileLength(inode), length);
  EXPECT_TRUE(cluster_.fileData(inode) == expected);
  EXPECT_EQ(cluster_.parityProblems(inode), std::vector<std::string>{});
}

TEST_P(WriteCacheAppendTest, SparseWritesLeaveZeros) {
  const uint32_t inode = cluster_.newFile("sparse", GetParam().layout);
  const uint64_t length = 3 * cluster_.chunkSize();
  const auto data = randomBytes(length, 4);
  // The second piece runs from byte 3,392 of block 3 to byte 7,856 of block 4, the third is a
  // single byte in the second chunk, and the last ends exactly at the end of the third chunk,
  // which sets the file length. Everything between them must read as zeros.
  writeAndCheck(
      cluster_, cache_, inode, data,
      {{10, 100}, {200'000, 70'000}, {cluster_.chunkSize() + 5, 1}, {length - 1000, 1000}});
}

const LayoutCase kCopies[] = {{"OneCopy", ChunkLayout::plainCopies(1)},
                              {"ThreeCopies", ChunkLayout::plainCopies(3)}};
const LayoutCase kErasureCoded[] = {{"Ec2Plus1", ChunkLayout::erasure(2, 1)},
                                    {"Ec3Plus2", ChunkLayout::erasure(3, 2)},
                                    {"Ec4Plus2", ChunkLayout::erasure(4, 2)}};
// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within an instantiation.
auto layoutName = [](const auto& info) { return std::string(info.param.name); };

// Both fixtures need their own instantiations: tests defined on the base fixture are not run again
// for the derived one.
INSTANTIATE_TEST_SUITE_P(Copies, WriteCacheClusterTest, ::testing::ValuesIn(kCopies), layoutName);
INSTANTIATE_TEST_SUITE_P(ErasureCoded, WriteCacheClusterTest, ::testing::ValuesIn(kErasureCoded),
                         layoutName);
INSTANTIATE_TEST_SUITE_P(Copies, WriteCacheAppendTest, ::testing::ValuesIn(kCopies), layoutName);
INSTANTIATE_TEST_SUITE_P(ErasureCoded, WriteCacheAppendTest, ::testing::ValuesIn(kErasureCoded),
                         layoutName);

}  // namespace
}  // namespace lyr::test

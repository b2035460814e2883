// Truncation of open files through the data service, against the test cluster.
#include <gtest/gtest.h>

#include <chrono>

#include "core/stats_registry.h"
#include "protocol/file_messages.h"
#include "tests/data/data_service_harness.h"
#include "tests/support/captured_log.h"
#include "tests/master/master_client_test_util.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kBlock = 64 * 1024;
constexpr uint64_t kChunk = 1024 * 1024;  // the harness's chunks: 16 blocks

// Makes the master answer requests of the given type with `status` instead of serving them. `uses`
// is the number of requests affected; -1 sets no limit.
uint64_t addRule(DataServiceHarness& h, uint32_t type, LyrStatus status, int uses) {
  FaultRule rule;
  rule.type = type;
  rule.kind = FaultKind::kStatusReply;
  rule.status = status;
  rule.uses = uses;
  return h.testCluster().faults().add(rule);
}

// The expected contents after a truncation: bytes past `length` are gone, and growth adds zeros.
// Nesting two calls models a cut followed by regrowth, so the bytes removed by the first call come
// back as zeros.
std::vector<uint8_t> resized(std::vector<uint8_t> bytes, uint64_t length) {
  bytes.resize(length, 0);
  return bytes;
}

// Cut or extend a file, then extend it back: the bytes that come back after the cut are zeros.
TEST(DataServiceTruncateTest, FilesReadBackExactlyAfterEachCutAndRegrowth) {
  // Two and a half chunks, or 2,621,440 bytes, so the last chunk is only half filled and cuts can
  // fall before, on and after chunk boundaries.
  const uint64_t original = 2 * kChunk + kChunk / 2;
  const struct {
    const char* name;
    uint64_t length;
  } cases[] = {
      {"to nothing", 0},
      {"inside a block", kChunk + kBlock + 34'464},
      {"at a block boundary", kChunk + kBlock},
      {"at a chunk boundary", 2 * kChunk},
      {"one byte below a chunk boundary", 2 * kChunk - 1},
      {"further than 21 blocks before the end of its chunk", 100'000},
      {"growing", 3 * kChunk + 1000},
  };
  const ChunkLayout layouts[] = {ChunkLayout::plainCopies(2), ChunkLayout::erasure(3, 2)};
  for (const ChunkLayout& layout : layouts) {
    DataServiceHarness h;
    int fileNumber = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(layout.toString() + ", " + c.name);
      const std::string name = "f" + std::to_string(fileNumber++);
      const uint32_t inode = h.cluster().newFile(name, layout);
      const uint64_t descriptor = h.open(name);
      // `fileNumber` has already been incremented, so the files of one layout get seeds 1, 2, 3
      // and so on. Differing contents keep one file's bytes from passing for another's.
      const std::vector<uint8_t> data = randomBytes(original, fileNumber);
      // No sync follows, so ftruncate meets data that may still be in the write cache. The checks
      // on the cluster's copy below hold only if that data is written or cut correctly.
      h.service().pwrite(descriptor, 0, data.size(), data.data());  // left buffered

      // The file just opened has the newest reader, hence the last index. ftruncate must make it
      // drop what it has cached exactly once, or later reads could return bytes from before the
      // cut.
      const int dropsBefore = h.reader(h.readerCount() - 1)->dropAllCount();
      h.service().ftruncate(descriptor, c.length);
      EXPECT_EQ(h.reader(h.readerCount() - 1)->dropAllCount(), dropsBefore + 1);
      EXPECT_EQ(h.cluster().fileLength(inode), c.length);
      EXPECT_TRUE(h.cluster().fileData(inode) == resized(data, c.length));
      EXPECT_EQ(h.cluster().parityProblems(inode), std::vector<std::string>{});

      // For the "growing" case this second call is itself a cut, from 3 chunks and 1000 bytes back
      // to 2.5 chunks, and the expected contents are simply `data` again.
      h.service().ftruncate(descriptor, original);
      EXPECT_TRUE(h.cluster().fileData(inode) == resized(resized(data, c.length), original));
      EXPECT_EQ(h.cluster().parityProblems(inode), std::vector<std::string>{});
      // Reading through the service as well as looking at the cluster's copy also covers the
      // client's own caches, which could be stale while the stored bytes are right.
      std::vector<uint8_t> read(original);
      EXPECT_EQ(h.service().pread(descriptor, 0, read.size(), read.data()), original);
      EXPECT_TRUE(read == resized(resized(data, c.length), original));
      h.service().release(descriptor);
    }
    if (layout.kind == ChunkLayout::Kind::kCopies) {
      // The master cuts whole copies itself: the client writes nothing and finishes nothing.
      EXPECT_TRUE(h.requests(cltoma::truncateEnd::kType).empty());
    } else {
      // With erasure coding a cut can leave part of a stripe behind, whose parity must match the
      // zeros that now follow the data. The client takes part in that work and tells the master
      // when it ends.
      EXPECT_FALSE(h.requests(cltoma::truncateEnd::kType).empty());
    }
  }
}

// The limit comes from the 32-bit chunk index, length divided by chunk size. With 2^20-byte
// chunks, 2^52 gives index 2^32, which no longer fits, while 2^52 - 1 gives 2^32 - 1, the largest
// that does.
TEST(DataServiceTruncateTest, LengthsPastTheLargestFileAreRefusedBeforeTheMasterIsAsked) {
  const struct {
    uint64_t length;
    bool accepted;
  } cases[] = {
      {(uint64_t{1} << 60), false},
      {(uint64_t{1} << 52), false},  // chunk index 2^32 with 1 MiB chunks
      {(uint64_t{1} << 52) - 1, true},
  };
  DataServiceHarness h;
  const uint64_t descriptor = h.open("f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Comparing this count after the call shows that a refused length sent no truncate request at
    // all.
    const size_t asked = h.requests(cltoma::truncate::kType).size();
    if (c.accepted) {
      h.service().ftruncate(descriptor, c.length);
      EXPECT_EQ(h.cluster().fileLength(h.inodeOf("f")), c.length);
    } else {
      auto e = thrown<LyrError>([&] { h.service().ftruncate(descriptor, c.length); });
      EXPECT_EQ(e.status(), LyrStatus::kFileTooLarge);
      EXPECT_EQ(h.requests(cltoma::truncate::kType).size(), asked);
    }
  }
}

TEST(DataServiceTruncateTest, TemporaryRefusalsAreRetriedUntilTheRequestTimeout) {
  CapturedLog log;
  DataServiceHarness h({.fakeClock = true});
  const uint64_t descriptor = h.open("f");
  // Two refusals and then success make three requests. The test never moves the fake clock itself,
  // so the 2 s measured below are the waits between attempts.
  addRule(h, cltoma::truncate::kType, LyrStatus::kChunkLocked, 2);
  const int64_t start = h.clock().now();
  h.service().ftruncate(descriptor, 5);
  EXPECT_EQ(h.clock().now() - start, std::chrono::nanoseconds(2s).count());
  EXPECT_EQ(h.requests(cltoma::truncate::kType).size(), 3u);
  EXPECT_TRUE(log.contains("[WARNING] Failed to truncate file, will retry (attempt 2): Chunk locked"));
  EXPECT_EQ(h.cluster().fileLength(h.inodeOf("f")), 5u);

  // This rule never runs out, so the retries end only at the timeout. The error is then a
  // DataServiceException naming the call and its arguments, with both the timeout and the last
  // status in its text, and the length stays at 5.
  addRule(h, cltoma::truncate::kType, LyrStatus::kChunkLocked, -1);
  auto e = thrown<DataServiceException>([&] { h.service().ftruncate(descriptor, 7); });
  EXPECT_TRUE(std::string(e.what()).starts_with("DataService::ftruncate(1, 7) failed")) << e.what();
  EXPECT_NE(std::string(e.what()).find("timeout while trying to truncate file\n"), std::string::npos)
      << e.what();
  EXPECT_NE(std::string(e.what()).find("error while trying to truncate file (Chunk locked)"),
            std::string::npos)
      << e.what();
  EXPECT_EQ(h.cluster().fileLength(h.inodeOf("f")), 5u);
}

// A refusal keeps the file's length: a read next to the old end must still see buffered data
// written past it, which the write cache flushes only while it knows the old length.
TEST(DataServiceTruncateTest, ARefusalLeavesTheFileAndTheWriteCachesLengthAsTheyWere) {
  DataServiceHarness h;
  const uint64_t descriptor = h.open("f");
  const std::vector<uint8_t> head = randomBytes(100, 1);
  h.service().pwrite(descriptor, 0, head.size(), head.data());
  // Unlike a locked chunk, a denied permission is final: it reaches the caller as a LyrError after
  // a single request.
  addRule(h, cltoma::truncate::kType, LyrStatus::kPermissionDenied, 1);
  auto e = thrown<LyrError>([&] { h.service().ftruncate(descriptor, 10 * kChunk); });
  EXPECT_EQ(e.status(), LyrStatus::kPermissionDenied);
  EXPECT_EQ(h.requests(cltoma::truncate::kType).size(), 1u);
  // The 100 bytes were only handed to pwrite, without a sync, so this also shows that they reached
  // the cluster although the truncation failed.
  EXPECT_EQ(h.cluster().fileLength(h.inodeOf("f")), head.size());

  const uint8_t far = 7;
  // This write lies far past the old end of 100 bytes and is not synced. The read below asks for
  // 4096 bytes from the start and must get them all, the gap after byte 100 included. With a wrong
  // idea of the old length the far byte could stay buffered, and the read would stop at 100.
  h.service().pwrite(descriptor, 5 * kChunk, 1, &far);
  std::vector<uint8_t> read(4096);
  EXPECT_EQ(h.service().pread(descriptor, 0, read.size(), read.data()), read.size());
}

TEST(DataServiceTruncateTest, AChunkLockRefusedForTheZeroTailIsAskedAgain) {
  CapturedLog log;
  DataServiceHarness h;
  const uint32_t inode = h.cluster().newFile("f", ChunkLayout::erasure(2, 1));
  const uint64_t descriptor = h.open("f");
  const std::vector<uint8_t> data = randomBytes(kChunk, 9);
  h.service().pwrite(descriptor, 0, data.size(), data.data());
  // Everything is written out first, so the rule added next hits the chunk lock that ftruncate
  // requests and is not used up by the flush of buffered data.
  h.service().fdatasync(descriptor, SyncMode::kWait);
  addRule(h, cltoma::writeChunk::kType, LyrStatus::kChunkBusy, 1);
  // 1000 bytes end inside a stripe, so the client has to lock the chunk to write the zero tail.
  // The first lock request is answered with "busy", logged as attempt 1 and repeated, and the call
  // still succeeds.
  h.service().ftruncate(descriptor, 1000);
  EXPECT_TRUE(log.contains("Error while trying to prepare stripes for truncate for inode #" +
                           std::to_string(inode) + " (attempt 1): Chunk is busy"));
  EXPECT_TRUE(h.cluster().fileData(inode) == resized(data, 1000));
  // Growing to 3000 exposes bytes 1000 to 2999, which must read as zeros and agree with the
  // parity.
  h.service().ftruncate(descriptor, 3000);
  EXPECT_TRUE(h.cluster().fileData(inode) == resized(resized(data, 1000), 3000));
  EXPECT_EQ(h.cluster().parityProblems(inode), std::vector<std::string>{});

  // The same lock request refused for a lasting reason is not repeated until it succeeds: the
  // status reaches the caller, although the rule covers only one request.
  addRule(h, cltoma::writeChunk::kType, LyrStatus::kPermissionDenied, 1);
  auto e = thrown<LyrError>([&] { h.service().ftruncate(descriptor, 100); });
  EXPECT_EQ(e.status(), LyrStatus::kPermissionDenied);
}

}  // namespace
}  // namespace lyr::test

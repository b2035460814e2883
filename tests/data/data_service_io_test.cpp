// Reads, writes, syncs and data exchange through the data service.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "core/stats_registry.h"
#include "protocol/namespace_messages.h"
#include "tests/data/data_service_harness.h"
#include "tests/support/captured_log.h"
#include "tests/master/master_client_test_util.h"
#include "tests/master/master_test_client.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kKiB = 1024;
// The largest offset or length accepted, 2^60 - 1; one more is refused with kFileTooLarge.
constexpr uint64_t kLargestRange = (uint64_t{1} << 60) - 1;

// Samples in the read latency histogram so far.
uint64_t preadSamples() {
  // Adds up the counters of the histogram. The registry is shared by the whole process, so tests
  // compare with a sample taken earlier and not with a fixed number.
  uint64_t samples = 0;
  for (const auto& [name, value] : StatsRegistry::instance().snapshot()) {
    if (name.starts_with("histograms.pread.")) {
      samples += value;
    }
  }
  return samples;
}

TEST(DataServiceIoTest, WrittenBytesReadBack) {
  DataServiceHarness h;
  const uint64_t descriptor = h.open("f");
  const std::vector<uint8_t> data = randomBytes(200'000, 1);
  h.service().pwrite(descriptor, 0, data.size(), data.data());
  EXPECT_FALSE(h.service().fdatasync(descriptor, SyncMode::kWait));
  // Larger than the file, so the read must stop at the end and return 200,000, not 300,000.
  std::vector<uint8_t> read(300'000);
  EXPECT_EQ(h.service().pread(descriptor, 0, read.size(), read.data()), data.size());
  read.resize(data.size());
  EXPECT_EQ(read, data);
}

TEST(DataServiceIoTest, ReadAheadHintsFollowSequentialRuns) {
  struct Case {
    const char* name;
    uint8_t mode;
    // The hint expected at the reader for each of the five reads below, in bytes.
    std::vector<uint64_t> hints;
  };
  const Case cases[] = {
      {"prefetching", 0x01, {0, 8 * kKiB, 16 * kKiB, 16 * kKiB, 0}},
      {"random access", 0x09, {0, 0, 0, 0, 0}},
      {"direct reads", 0x11, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataServiceHarness h;
    const uint64_t descriptor = h.open("f", c.mode);
    std::vector<uint8_t> buffer(16 * kKiB);
    // The first four reads are one sequential run: 0+4, 4+8 and 12+16 KiB give the next offsets 4,
    // 12 and 28. The fifth jumps back to 0, which ends the run and brings the hint back to 0.
    for (auto [offset, size] : {std::pair{0 * kKiB, 4 * kKiB},
                                {4 * kKiB, 8 * kKiB},
                                {12 * kKiB, 16 * kKiB},
                                {28 * kKiB, 4 * kKiB},
                                {0 * kKiB, 1 * kKiB}}) {
      h.service().pread(descriptor, offset, size, buffer.data());
    }
    EXPECT_EQ(h.reader(0)->hints(), c.hints);
  }
}

TEST(DataServiceIoTest, ReaderFailuresAreRetriedUntilTheRequestTimeout) {
  CapturedLog log;
  DataServiceHarness h({.fakeClock = true});
  const uint64_t descriptor = h.open("f");
  // With -1 the reader goes on failing for as long as the service tries.
  h.reader(0)->failReads(-1);
  const int64_t start = h.clock().now();
  const uint64_t samples = preadSamples();
  uint8_t buffer[10];
  auto e = thrown<DataServiceException>([&] { h.service().pread(descriptor, 0, 10, buffer); });
  EXPECT_EQ(e.message(),
            "DataService::pread(1, 0, 10) failed\n  caused by: /f couldn't be read within 30 s");
  // Attempts 1 to 4 at once, then one a second until 30 s have passed.
  EXPECT_EQ(h.reader(0)->readCount(), 33);
  EXPECT_EQ(log.count("[WARNING] Failed to read file /f (attempt "), 33u);
  EXPECT_TRUE(log.contains("Failed to read file /f (attempt 33): chunk servers unresponsive"));
  // The fake clock moves by the pauses alone: attempts 1 to 4 fall at 0 s and attempts 5 to 33 at
  // 1 to 29 s. At 30 s the request gives up instead of trying a 34th time.
  EXPECT_EQ(h.clock().now() - start, std::chrono::nanoseconds(30s).count());
  // The whole request leaves one sample, although it failed and took 33 attempts.
  EXPECT_EQ(preadSamples(), samples + 1);
}

TEST(DataServiceIoTest, AFewFailuresCostNoPause) {
  DataServiceHarness h({.fakeClock = true});
  const uint64_t descriptor = h.open("f");
  const std::vector<uint8_t> data(100, 9);
  h.service().pwrite(descriptor, 0, data.size(), data.data());
  // The TestReader serves what the chunk servers hold, so the data has to be there before the
  // read.
  h.service().fdatasync(descriptor, SyncMode::kWait);
  // Attempts 1 to 3 fail and the fourth succeeds, which is the last one made without a pause
  // before it.
  h.reader(0)->failReads(3);
  const int64_t start = h.clock().now();
  std::vector<uint8_t> read(100);
  EXPECT_EQ(h.service().pread(descriptor, 0, read.size(), read.data()), 100u);
  EXPECT_EQ(read, data);
  // The clock jumps over sleeps, so even a single pause would show here.
  EXPECT_EQ(h.clock().now(), start);
}

TEST(DataServiceIoTest, RangesBeyondTheLargestOffsetAreRefusedBeforeAnythingElse) {
  DataServiceHarness h;
  const uint64_t descriptor = h.open("f");
  const uint64_t samples = preadSamples();
  // One byte is enough although the second call names 2^60 bytes: the range is refused before the
  // buffer is touched.
  uint8_t buffer[1];
  EXPECT_EQ(thrown<LyrError>([&] {
              h.service().pread(descriptor, kLargestRange + 1, 1, buffer);
            }).status(),
            LyrStatus::kFileTooLarge);
  EXPECT_EQ(thrown<LyrError>([&] {
              h.service().pwrite(descriptor, 0, kLargestRange + 1, buffer);
            }).status(),
            LyrStatus::kFileTooLarge);
  // No read reached the reader and no latency sample was taken, so the range check comes before
  // both.
  EXPECT_EQ(h.reader(0)->readCount(), 0);
  EXPECT_EQ(preadSamples(), samples);
  // An empty read at the largest offset is still in range and returns 0.
  EXPECT_EQ(h.service().pread(descriptor, kLargestRange, 0, buffer), 0u);
}

TEST(DataServiceIoTest, WritesMakeEveryReaderOfTheFileForgetAroundThem) {
  DataServiceHarness h;
  const uint64_t writer = h.open("f");
  // The descriptor is not needed, but its open builds reader(1), which must forget the same ranges
  // as the writer's own reader.
  h.open("f");
  const uint8_t bytes[100] = {};
  h.service().pwrite(writer, 1'000'000, 100, bytes);
  h.service().pwrite(writer, 2'000'000, 100, bytes);
  // Pairs of offset and length. Each write is widened by 1,376,256 bytes on both sides and cut off
  // at 0. The second starts at 2,000,000 - 1,376,256 = 623,744 and has length 100 + 2 * 1,376,256
  // = 2,752,612. The first would start below 0, so it runs from 0 to 1,000,100 + 1,376,256 =
  // 2,376,356.
  const std::vector<std::pair<uint64_t, uint64_t>> expected{{0, 2'376'356}, {623'744, 2'752'612}};
  EXPECT_EQ(h.reader(0)->droppedRanges(), expected);
  EXPECT_EQ(h.reader(1)->droppedRanges(), expected);
}

TEST(DataServiceIoTest, SynchronousDescriptorsWriteThrough) {
  DataServiceHarness h;
  const uint64_t descriptor = h.open("f", 0x22);
  const std::vector<uint8_t> data = randomBytes(70'000, 2);
  h.service().pwrite(descriptor, 0, data.size(), data.data());
  // Checked with no fdatasync in between: the bytes must be at the chunk servers when pwrite
  // returns.
  EXPECT_EQ(h.cluster().fileData(h.inodeOf("f")), data);
}

TEST(DataServiceIoTest, ExchangeFlushesBothFilesAndAsksTheMaster) {
  DataServiceHarness h;
  const uint64_t a = h.open("a");
  const uint64_t b = h.open("b");
  // Different lengths make the swap visible: a starts with 10 bytes and ends with 20, b the other
  // way round.
  const std::vector<uint8_t> first(10, 1);
  const std::vector<uint8_t> second(20, 2);
  h.service().pwrite(a, 0, first.size(), first.data());
  h.service().pwrite(b, 0, second.size(), second.data());

  // Exchanging a file with itself succeeds without a request to the master and without dropping
  // cached data.
  h.service().exchangeData("/a", "/a");
  EXPECT_EQ(h.requests(cltoma::exchangeData::kType).size(), 0u);
  EXPECT_EQ(h.reader(0)->dropAllCount(), 0);

  h.service().exchangeData("/a", "/b");
  EXPECT_EQ(h.requests(cltoma::exchangeData::kType).size(), 1u);
  // Readers are numbered by open, so 0 belongs to a and 1 to b; both files changed content, so
  // both caches must go.
  EXPECT_EQ(h.reader(0)->dropAllCount(), 1);
  EXPECT_EQ(h.reader(1)->dropAllCount(), 1);
  // Both files were written out before the master swapped them (with their lengths).
  EXPECT_EQ(h.cluster().fileLength(h.inodeOf("a")), second.size());
  EXPECT_EQ(h.cluster().fileLength(h.inodeOf("b")), first.size());
}

TEST(DataServiceIoTest, BackgroundSyncHandsDataToWritebackWithoutWaiting) {
  DataServiceHarness h;
  // Acknowledgements that come a second late leave time to look at the file while the write is
  // still under way.
  ChunkFaultRule slowAcks;
  slowAcks.kind = ChunkFaultKind::kAckDelay;
  slowAcks.delay = 1s;
  h.cluster().core().chunkServers.faults().add(slowAcks);
  const uint64_t descriptor = h.open("f");
  const uint8_t byte = 5;
  h.service().pwrite(descriptor, 0, 1, &byte);
  // True says that data is still on its way; the waiting sync below returns false because nothing
  // is left.
  EXPECT_TRUE(h.service().fdatasync(descriptor, SyncMode::kBackground));
  EXPECT_TRUE(h.cluster().fileData(h.inodeOf("f")).empty());
  EXPECT_FALSE(h.service().fdatasync(descriptor, SyncMode::kWait));
  EXPECT_EQ(h.cluster().fileData(h.inodeOf("f")), std::vector<uint8_t>{5});
}

TEST(DataServiceIoTest, ChunkServerReadersReadWhatWasWritten) {
  DataServiceHarness h({.clientReaders = true});
  const uint64_t writer = h.open("f", 0x02);
  // One and a half chunks, so the reads have to cross a chunk boundary.
  const uint64_t length = 3 * h.cluster().chunkSize() / 2;
  const std::vector<uint8_t> data = randomBytes(length, 3);
  h.service().pwrite(writer, 0, data.size(), data.data());
  // Released before the reading descriptor opens, which also leaves a single row in the open files
  // listing below.
  h.service().release(writer);
  const uint64_t reader = h.open("f", 0x01);
  std::vector<uint8_t> read(length + 1000);
  uint64_t done = 0;
  while (done < read.size()) {
    const uint64_t n = h.service().pread(reader, done, 100'000, read.data() + done);
    // A read may return less than asked, so the loop goes on from what arrived; 0 marks the end of
    // the file.
    if (n == 0) break;
    done += n;
  }
  EXPECT_EQ(done, length);
  read.resize(done);
  EXPECT_TRUE(read == data);
  const auto rows = h.service().openFilesSpecialFileEntries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status.size, length);
  EXPECT_FALSE(rows[0].status.objectStorage);
}

TEST(DataServiceIoTest, TheFirstReadOfADescriptorThatMayReadAheadAsksForPredictions) {
  auto requests = [] {
    // at() throws when the counter is missing, so a renamed counter fails the test instead of
    // reading as 0.
    return StatsRegistry::instance().snapshot().at("ChunkPrefetch.requests.total");
  };
  DataServiceHarness h;
  const uint64_t before = requests();
  const uint64_t plain = h.open("f", 0x01);
  const uint64_t random = h.open("f", 0x09);
  uint8_t buffer[10];
  for (int i = 0; i < 3; ++i) {
    h.service().pread(plain, 0, sizeof(buffer), buffer);
    h.service().pread(random, 0, sizeof(buffer), buffer);
  }
  EXPECT_TRUE(eventually([&] { return requests() == before + 1; }));
  // The wait above ends as soon as one request is counted. This pause gives a wrong second one,
  // from a later read or from the random access descriptor, time to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests(), before + 1);
}

}  // namespace
}  // namespace lyr::test

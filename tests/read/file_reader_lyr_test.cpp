/*
 * Runs the file reader against an in-process test cluster and checks both the bytes it returns and
 * the work it causes. Tests create a file, open a reader on it, read ranges, and compare the
 * result with a slice of the original data. What happens inside is seen through describe(),
 * through process-wide counters and through the requests a chunk server recorded. Read-ahead is
 * normally given a service without workers, so it advances only when a test steps it; aging tests
 * likewise move a fake clock and call tick(). Derived fixtures change the cluster options, the log
 * capture or the clock.
 */
#include "read/file_reader_lyr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "protocol/chunkserver_read_messages.h"
#include "read/range_coverage.h"
#include "read/stripe_prefetch_service.h"
#include "tests/read/read_test_cluster.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kBlock = kLyrBlockSize;

// The registry is shared by the whole process and keeps counting across tests, so tests take a
// value first and compare the difference.
uint64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter("FileReaderLyr." + name).load();
}

TEST(RangeCoverageTest, PiecesMergeWhenTheyTouchOrOverlap) {
  RangeCoverage coverage(kBlock);
  EXPECT_TRUE(coverage.empty());
  coverage.add(0, 1);
  coverage.add(1, 1);
  coverage.add(3, 1);
  // Sorted here so that the check does not depend on the order in which pieces are returned.
  auto pieces = coverage.pieces();
  std::sort(pieces.begin(), pieces.end());
  EXPECT_EQ(pieces, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {3, 4}}));
  // Byte 2 closes the gap between {0, 2} and {3, 4}, so three ranges collapse into {0, 4}. The
  // second numbers are ends, not lengths.
  coverage.add(2, 1);
  EXPECT_EQ(coverage.pieces(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}}));
  EXPECT_FALSE(coverage.full());
  coverage.add(100, kBlock - 100);
  // Joins {0, 4} to {100, kBlock}, after which one piece spans the block.
  coverage.add(4, 96);
  EXPECT_TRUE(coverage.full());
}

// Owns the cluster and a read-ahead service without workers, and offers helpers to open readers,
// read, build expected bytes and look at server requests.
class FileReaderLyrTest : public ::testing::Test {
 protected:
  explicit FileReaderLyrTest(ReadTestCluster::Options options = ReadTestCluster::servers(6))
      : cluster_(std::move(options)) {}

  // Without a service argument the reader gets manual_, so nothing reads ahead in the background
  // and request counts stay predictable. Tests that want real read-ahead pass a service with
  // workers.
  std::shared_ptr<FileReaderLyr> open(uint32_t inode, uint8_t mode = 1,
                                      StripePrefetchService* service = nullptr) {
    return std::make_shared<FileReaderLyr>("/file" + std::to_string(inode), inode, mode,
                                           cluster_.master(), service ? *service : manual_,
                                           cluster_.access());
  }

  struct Read {
    std::vector<uint8_t> bytes;
    bool endOfFile = false;
  };
  // The buffer is sized for the full request and then cut to the bytes actually returned, so
  // comparing the vector also checks the count. The 20 s deadline keeps a stuck read from hanging
  // the run.
  Read read(FileReader& reader, uint64_t offset, uint64_t size, uint64_t prefetch = 0) {
    Read result;
    result.bytes.resize(size);
    FileReader::ReadResult r =
        reader.read(offset, size, prefetch, result.bytes.data(), Deadline(20s));
    result.bytes.resize(r.bytes);
    result.endOfFile = r.endOfFile;
    return result;
  }
  // The expected result of a read: empty from the end of the data onwards, and cut short at the
  // end otherwise. The first check must come before the subtraction, which would wrap around for
  // an offset beyond the data.
  static std::vector<uint8_t> slice(const std::vector<uint8_t>& data, uint64_t offset,
                                    uint64_t size) {
    if (offset >= data.size()) return {};
    size = std::min<uint64_t>(size, data.size() - offset);
    return std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + size);
  }
  // Read requests (first block, block count) chunk server `server` received.
  std::vector<std::pair<uint32_t, uint32_t>> readRequests(int server) {
    std::vector<std::pair<uint32_t, uint32_t>> found;
    // Servers record byte offsets and sizes; dividing by the block size makes {8, 4} mean blocks 8
    // to 11. Requests of other types are skipped.
    for (const auto& r : cluster_.servers().server(server).counters().requests) {
      if (r.type == cltocs::read::kType) found.emplace_back(r.offset / kBlock, r.size / kBlock);
    }
    return found;
  }
  // Changes the length in the cluster's own model without a call to the reader, which has to find
  // out by itself. A failed assertion leaves only this helper, so the test goes on after recording
  // it.
  void setLength(uint32_t inode, uint64_t length) {
    ASSERT_TRUE(
        cluster_.cluster().core().namespaceModel.truncate(rootIdentity(), inode, length).ok());
  }

  ReadTestCluster cluster_;
  StripePrefetchService manual_{0};  // read-ahead steps only when a test runs them
};

TEST_F(FileReaderLyrTest, SequentialAndRandomReadsAreByteExact) {
  StripePrefetchService workers(3);
  // The odd tail makes the last chunk partial and ends the file inside a block, so the end falls
  // on no boundary.
  const std::vector<uint8_t> data = randomBytes(3 * cluster_.chunkSize() + 123'457, 31);
  for (const char* layout : {"copies:2", "ec:3+2", "ec:4+2"}) {
    SCOPED_TRACE(layout);
    const uint32_t inode = cluster_.createFile(layout, ChunkLayout::parse(layout), data);
    {
      auto reader = open(inode, 1, &workers);
      std::vector<uint8_t> all;
      // The loop has no limit of its own and ends only when the reader reports the end of the
      // file; the last piece comes back short.
      for (uint64_t offset = 0;; offset += 100'000) {
        Read piece = read(*reader, offset, 100'000, 1 << 20);
        all.insert(all.end(), piece.bytes.begin(), piece.bytes.end());
        if (piece.endOfFile) break;
      }
      EXPECT_EQ(all, data);
    }
    // A second reader starts with nothing kept, so the random reads do not profit from the
    // sequential pass.
    auto reader = open(inode, 1, &workers);
    std::mt19937_64 random(7);
    for (int i = 0; i < 60; ++i) {
      // Offsets reach up to 999 bytes past the end, and a size may be zero, so empty results and
      // reads across the end are drawn as well. The fixed seed repeats the same sequence.
      const uint64_t offset = random() % (data.size() + 1000);
      const uint64_t size = random() % 300'000;
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(size));
      // Odd rounds ask for no read-ahead and even rounds do, so both kinds of read alternate on
      // one reader.
      Read piece = read(*reader, offset, size, i % 2 ? 0 : 500'000);
      EXPECT_EQ(piece.bytes, slice(data, offset, size));
      EXPECT_EQ(piece.endOfFile, offset + size >= data.size());
    }
  }
}

TEST_F(FileReaderLyrTest, ServerKilledOrPartsMissingWhileAFileIsRead) {
  StripePrefetchService workers(3);
  const std::vector<uint8_t> data = randomBytes(3 * cluster_.chunkSize(), 49);
  for (const char* layout : {"copies:2", "ec:3+2", "ec:4+2"}) {
    SCOPED_TRACE(layout);
    const uint32_t inode = cluster_.createFile(layout, ChunkLayout::parse(layout), data);
    const ChunkLayout parsed = ChunkLayout::parse(layout);
    const ChunkPart first = parsed.parts().front();
    if (parsed.kind == ChunkLayout::Kind::kErasure) {
      // Every chunk lacks all but one of the parts parity can stand in for; the server killed
      // below takes the last one.
      LocationEdit edit;
      // With two parity parts this drops data part 1, and the kill later takes another, so the
      // rest of the chunk can be read only with both parities.
      for (uint32_t n = 1; n < parsed.parityParts; ++n) {
        edit.drop.push_back(ChunkPart::erasureData(parsed.dataParts, n));
      }
      cluster_.cluster().core().chunkModel.setLocationEdit(inode, edit);
    }
    auto reader = open(inode, 1, &workers);
    std::vector<uint8_t> all;
    // Half of three chunks is the middle of chunk 1, so the server is taken from that chunk and
    // dies while the chunk is being read.
    const int victim = cluster_.serverOf(inode, 1, first);
    for (uint64_t offset = 0; offset < data.size(); offset += 300'000) {
      // running() makes the kill happen once, at the first read at or past the middle.
      if (offset >= data.size() / 2 && cluster_.servers().server(victim).running()) {
        cluster_.servers().server(victim).kill();
      }
      Read piece = read(*reader, offset, 300'000, 1 << 20);
      all.insert(all.end(), piece.bytes.begin(), piece.bytes.end());
    }
    EXPECT_EQ(all, data);
    // The next layout uses the same cluster, so the server and the full list of locations are put
    // back.
    cluster_.servers().server(victim).restart();
    cluster_.cluster().core().chunkModel.setLocationEdit(inode, {});
  }
}

TEST_F(FileReaderLyrTest, LengthAndEndOfFile) {
  const std::vector<uint8_t> data = randomBytes(5 * kBlock + 10, 32);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = open(inode);
  const uint64_t asked = counter("metadata-requests");
  Read nothing = read(*reader, 0, 0);
  EXPECT_TRUE(nothing.bytes.empty());
  EXPECT_TRUE(nothing.endOfFile);  // a fresh reader knows of no byte and asks nobody
  EXPECT_EQ(counter("metadata-requests"), asked);

  // The first read that wants bytes has to learn the length, which costs the one request counted
  // below.
  Read atEnd = read(*reader, data.size(), 100);
  EXPECT_TRUE(atEnd.bytes.empty());
  EXPECT_TRUE(atEnd.endOfFile);
  EXPECT_EQ(counter("metadata-requests"), asked + 1);
  EXPECT_EQ(reader->describe().size, data.size());

  // The length is known by now, so the same empty read that reported the end on a fresh reader no
  // longer does at offset 1000.
  Read inside = read(*reader, 1000, 0);
  EXPECT_TRUE(inside.bytes.empty());
  EXPECT_FALSE(inside.endOfFile);
  Read tail = read(*reader, data.size() - 20, 100);
  EXPECT_EQ(tail.bytes, slice(data, data.size() - 20, 20));
  EXPECT_TRUE(tail.endOfFile);
}

TEST_F(FileReaderLyrTest, FileThatGrowsOrShrinks) {
  const std::vector<uint8_t> data = randomBytes(4 * kBlock, 33);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = open(inode);
  EXPECT_EQ(read(*reader, 0, 4 * kBlock).bytes, data);

  setLength(inode, 6 * kBlock);  // grown: the new bytes read as zeros
  // Covers the last stored block and the two added ones, and stops exactly at the new length,
  // which must count as the end of the file.
  Read grown = read(*reader, 3 * kBlock, 3 * kBlock);
  std::vector<uint8_t> expected = slice(data, 3 * kBlock, kBlock);
  expected.resize(3 * kBlock, 0);
  EXPECT_EQ(grown.bytes, expected);
  EXPECT_TRUE(grown.endOfFile);
  Read notToTheEnd = read(*reader, 0, 5 * kBlock);
  EXPECT_FALSE(notToTheEnd.endOfFile);

  setLength(inode, kBlock + 5);  // shrunk: everything kept is forgotten first
  // Asks for blocks 1 to 7, although only five bytes are left after block 0. Bytes from the
  // earlier, longer file must not come back.
  Read shrunk = read(*reader, kBlock, 7 * kBlock);
  EXPECT_EQ(shrunk.bytes, slice(data, kBlock, 5));
  EXPECT_TRUE(shrunk.endOfFile);
}

TEST_F(FileReaderLyrTest, HolesReadAsZerosWithoutChunkServers) {
  // A slow block would be asked for again on a second connection, after the count below.
  setPatientTimeouts(*gConfiguration);
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 34);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  setLength(inode, 3 * cluster_.chunkSize());
  auto reader = open(inode);
  const int server = cluster_.serverOf(inode, 0, ChunkPart::standard());
  // Takes the last 100 bytes of the stored chunk and 200 bytes of the hole behind it, so one read
  // joins server data and zeros.
  Read across = read(*reader, cluster_.chunkSize() - 100, 300);
  std::vector<uint8_t> expected = slice(data, cluster_.chunkSize() - 100, 100);
  expected.resize(300, 0);
  EXPECT_EQ(across.bytes, expected);
  // Counted after the read that needed the server, so any further request must come from the read
  // inside the hole.
  const size_t requests = readRequests(server).size();
  EXPECT_EQ(read(*reader, 2 * cluster_.chunkSize(), 1000).bytes, std::vector<uint8_t>(1000, 0));
  EXPECT_EQ(readRequests(server).size(), requests);
}

TEST_F(FileReaderLyrTest, KeptBlocksGoOnceReadThrough) {
  const std::vector<uint8_t> data = randomBytes(4 * kBlock, 35);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = open(inode);
  // Takes the last 6 bytes of block 0 and the first 4 of block 1, so both blocks are kept for the
  // bytes still unread.
  EXPECT_EQ(read(*reader, kBlock - 6, 10).bytes, slice(data, kBlock - 6, 10));
  EXPECT_EQ(reader->describe().readyBlocks, 2u);  // neither block is read through
  const uint64_t used = counter("blocks.used");
  EXPECT_EQ(read(*reader, 0, kBlock / 2).bytes, slice(data, 0, kBlock / 2));
  // Together with the first read this covers block 0 in three pieces: its first half, the part up
  // to 6 bytes before the end, and the last 6. Only then is the block let go and counted as used;
  // block 1 stays.
  EXPECT_EQ(read(*reader, kBlock / 2, kBlock / 2 - 6).bytes,
            slice(data, kBlock / 2, kBlock / 2 - 6));
  EXPECT_EQ(reader->describe().readyBlocks, 1u);
  EXPECT_EQ(counter("blocks.used"), used + 1);
}

TEST_F(FileReaderLyrTest, StreamsKeepOneToTwoWindowsInFlight) {
  setPatientTimeouts(*gConfiguration);  // a slow first block would add a second connection
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 36);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  const int server = cluster_.serverOf(inode, 0, ChunkPart::standard());
  auto reader = open(inode);
  for (uint64_t block = 0; block < 16; ++block) {
    EXPECT_EQ(read(*reader, block * kBlock, kBlock, 16 * kBlock).bytes,
              slice(data, block * kBlock, kBlock));
  }
  // Twice the window of 4 at first, then one window whenever at most one is outstanding.
  EXPECT_EQ(readRequests(server),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 8}, {8, 4}, {12, 4}}));
}

class NoReadWindowTest : public FileReaderLyrTest {
 protected:
  NoReadWindowTest() : FileReaderLyrTest(windowless()) {}
  // Static because it is called to build the argument of the base constructor, before any part of
  // the object exists.
  static ReadTestCluster::Options windowless() {
    ReadTestCluster::Options options = ReadTestCluster::servers(2);
    // With both limits at zero the window cannot grow with the reading speed either.
    options.adjust = [](Configuration& config) { config.minReadWindow = config.maxReadWindow = 0; };
    return options;
  }
};

TEST_F(NoReadWindowTest, OneStripeAtATime) {
  setPatientTimeouts(*gConfiguration);  // a slow first block would be asked for again
  const std::vector<uint8_t> data = randomBytes(3 * kBlock, 37);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  const int server = cluster_.serverOf(inode, 0, ChunkPart::standard());
  auto reader = open(inode);
  EXPECT_EQ(read(*reader, 0, 3 * kBlock).bytes, data);
  // A stripe of a plain copy is one block, so three blocks make three separate requests although
  // one read wanted them all.
  EXPECT_EQ(readRequests(server),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 1}, {2, 1}}));
}

TEST_F(FileReaderLyrTest, LeastRecentlyUsedStreamIsDropped) {
  gConfiguration->maxStreamsPerDescriptor = 1;
  const std::vector<uint8_t> data = randomBytes(2 * cluster_.chunkSize(), 38);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = open(inode);
  const uint64_t dropped = counter("streams.dropped");
  // The first stream keeps stripes requested ahead of its read; the second chunk needs its own.
  EXPECT_EQ(read(*reader, 0, 100, 1 << 20).bytes, slice(data, 0, 100));
  EXPECT_EQ(counter("streams.dropped"), dropped);
  // With a limit of one stream, opening the stream for chunk 1 has to push out the one for chunk
  // 0, even though that one still had stripes requested.
  EXPECT_EQ(read(*reader, cluster_.chunkSize(), 100).bytes, slice(data, cluster_.chunkSize(), 100));
  EXPECT_EQ(reader->describe().streams, 1u);
  EXPECT_EQ(counter("streams.dropped"), dropped + 1);
}

TEST_F(FileReaderLyrTest, Drops) {
  const std::vector<uint8_t> data = randomBytes(8 * kBlock, 39);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = open(inode);
  // Blocks 0 and 1 are read through, block 2 is kept; the stream has blocks 3 to 7 requested.
  read(*reader, 0, 3 * kBlock - 1, 1 << 20);
  const FileReader::Status before = reader->describe();
  // An empty range touches nothing, even though its offset lies inside the file.
  reader->dropRange(kBlock, 0);
  EXPECT_EQ(reader->describe().readyBlocks, before.readyBlocks);
  EXPECT_EQ(reader->describe().streams, before.streams);
  reader->dropRange(uint64_t{1} << 60, 100);  // beyond any file: ignored
  EXPECT_EQ(reader->describe().readyBlocks, before.readyBlocks);

  // A single byte is enough to drop the whole block it lies in. The stream survives because block
  // 2 has already left it.
  reader->dropRange(2 * kBlock + 5, 1);  // the kept block
  EXPECT_EQ(reader->describe().readyBlocks, before.readyBlocks - 1);
  EXPECT_EQ(reader->describe().streams, 1u);
  // Block 3 is still requested, and a stream cannot give up one block of its request, so the whole
  // stream goes.
  reader->dropRange(3 * kBlock + 5, 1);  // blocks the stream has asked for
  EXPECT_EQ(reader->describe().streams, 0u);

  const uint64_t asked = counter("metadata-requests");
  reader->dropAll();
  EXPECT_EQ(reader->describe().size, 0u);
  EXPECT_EQ(read(*reader, 0, 10).bytes, slice(data, 0, 10));
  EXPECT_EQ(counter("metadata-requests"), asked + 1);  // the length, with the locations
}

TEST_F(FileReaderLyrTest, SilentServerIsRetriedUntilTheDeadline) {
  // Set before the reader is opened, and short enough that several attempts fit into the 20 s
  // deadline of the read helper.
  gConfiguration->csHardReadTimeout = 200ms;
  const std::vector<uint8_t> data = randomBytes(4 * kBlock, 40);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  // The server is silent for longer than the hard read time-out, on every connection.
  const uint64_t stall = cluster_.servers().faults().add(faultRule(ChunkFaultKind::kStallBlock));
  const uint64_t failed = counter("stripes.failed");
  // The server speaks again once a stripe read has given up on it.
  std::thread speaker([&] {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // The time limit ends the thread even if no stripe read ever fails, so the join below cannot
    // hang.
    while (counter("stripes.failed") == failed && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
    cluster_.servers().faults().remove(stall);
  });
  auto reader = open(inode);
  EXPECT_EQ(read(*reader, 0, 4 * kBlock).bytes, data);
  // Only a lower bound, since timing decides how many attempts fail before the thread notices the
  // counter.
  EXPECT_GE(counter("stripes.failed"), failed + 1);
  // The thread uses the test's local variables by reference and has to end before they do.
  speaker.join();
}

// A reader's connection goes back to the pool; a server that then closes it must cost the next
// read nothing: the pool drops the closed socket, so the read neither fails over to a retry nor
// waits for the silence that would set off a reconnect.
TEST_F(FileReaderLyrTest, PooledConnectionTheServerClosedIsNeitherUsedNorWaitedFor) {
  // A slow block would be asked for again on an extra connection, counted as a reconnect.
  setPatientTimeouts(*gConfiguration);
  const std::vector<uint8_t> data = randomBytes(4 * kBlock, 43);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  ChunkServers& servers = cluster_.servers();
  // Sums over all servers, so the test need not know which of them the reader was connected to.
  auto pooled = [&] {
    size_t idle = 0;
    for (int i = 0; i < servers.count(); ++i) idle += cluster_.pool().idleCount(servers.address(i));
    return idle;
  };
  {
    // The reader lives in its own scope because its connection returns to the pool when it is
    // destroyed.
    auto reader = open(inode);
    EXPECT_EQ(read(*reader, 0, kBlock).bytes, slice(data, 0, kBlock));
  }
  ASSERT_EQ(pooled(), 1u);
  for (int i = 0; i < servers.count(); ++i) servers.server(i).closeConnections();
  auto stat = [](const std::string& name) { return StatsRegistry::instance().getCounter(name).load(); };
  const uint64_t reconnects =
      stat("StripeReader.first.reconnect.attempt") + stat("StripeReader.next.reconnect.attempt");
  const uint64_t failed = counter("stripes.failed");
  const uint64_t reused = stat("ConnectionPool.get.reused");
  auto reader = open(inode);
  // A new reader has nothing kept and must connect for this block. An unchanged reuse count shows
  // that the closed socket was not handed out, and the other counters show that no attempt was
  // wasted on it.
  EXPECT_EQ(read(*reader, 2 * kBlock, kBlock).bytes, slice(data, 2 * kBlock, kBlock));
  EXPECT_EQ(stat("StripeReader.first.reconnect.attempt") +
                stat("StripeReader.next.reconnect.attempt"),
            reconnects);
  EXPECT_EQ(counter("stripes.failed"), failed);
  EXPECT_EQ(stat("ConnectionPool.get.reused"), reused);
}

// The log is captured from before the cluster and its session start, whose threads log.
struct CapturedFromTheStart {
  CapturedLog log;
};
// The order of the bases matters: they are built from left to right and destroyed in reverse, so
// the capture exists before the cluster starts its threads and until after they are gone.
class FileReaderLyrLogTest : public CapturedFromTheStart, public FileReaderLyrTest {};

// When the request time-out ends the retries, the last failure is logged once at ERROR with the
// path, and the reader's error reaches the caller unchanged.
TEST_F(FileReaderLyrLogTest, RetriesEndingAtTheTimeOutLogTheLastFailureOnce) {
  // A tenth of the 1 s deadline below, which leaves room for failures before the last one.
  gConfiguration->csHardReadTimeout = 100ms;
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), randomBytes(kBlock, 41));
  // The rule is never removed, so each attempt meets a silent server and the read can only end by
  // its deadline.
  cluster_.servers().faults().add(faultRule(ChunkFaultKind::kStallBlock));
  auto reader = open(inode);
  std::vector<uint8_t> bytes(kBlock);
  std::string message;
  try {
    // Calls the reader directly because the helper would allow 20 s.
    reader->read(0, kBlock, 0, bytes.data(), Deadline(1s));
    FAIL() << "the read succeeded";
  } catch (const Exception& e) {  // unresponsive servers, or the deadline within an attempt
    message = e.what();
  }
  const std::vector<std::string> errors = log.errors();
  ASSERT_EQ(errors.size(), 1u) << log.text();
  const std::string& line = errors[0];
  EXPECT_NE(line.find("[ERROR] Could not read data from /file" + std::to_string(inode) +
                      " at offset 0 (attempt "),
            std::string::npos)
      << line;
  // The logged text has to end with the very message the caller caught, which shows that the error
  // was not wrapped or replaced on the way.
  EXPECT_TRUE(line.ends_with("; giving up): " + message)) << line;
  // Failures that are followed by another attempt are logged as warnings, not as errors.
  EXPECT_GE(log.count("[WARNING] Could not read data from"), 1u);
}

class ShortChunksTest : public FileReaderLyrTest {
 protected:
  ShortChunksTest() : FileReaderLyrTest(ReadTestCluster::servers(1, 16)) {}
};

TEST_F(ShortChunksTest, OffsetsPastTheLastChunkIndexReadAsZeros) {
  // With 64 KiB chunks, chunk index 2^32 starts at 2^48: its low 32 bits name chunk 0.
  const std::vector<uint8_t> data = randomBytes(kBlock, 41);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  const uint64_t far = uint64_t{1} << 48;
  setLength(inode, far + 2 * kBlock);
  auto reader = open(inode);
  // Makes chunk 0 known to the reader first, so that an index cut to 32 bits would find real data
  // at the far offset instead of zeros.
  EXPECT_EQ(read(*reader, 0, 100).bytes, slice(data, 0, 100));
  const uint64_t asked = counter("metadata-requests");
  EXPECT_EQ(read(*reader, far, kBlock).bytes, std::vector<uint8_t>(kBlock, 0));
  // Ten bytes lie in chunk 2^32 - 1 and ten in chunk 2^32, so one read crosses the largest index
  // that fits 32 bits.
  EXPECT_EQ(read(*reader, far - 10, 20).bytes, std::vector<uint8_t>(20, 0));
  EXPECT_EQ(counter("metadata-requests"), asked + 1);  // only the hole before it
}

TEST_F(FileReaderLyrTest, UncachedReaderKeepsNothingBeyondItsRead) {
  const std::vector<uint8_t> data = randomBytes(8 * kBlock, 42);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  // Mode 0x10 turns off both caching and read-ahead, as the status below confirms.
  auto reader = open(inode, 0x10);
  const FileReader::Status status = reader->describe();
  EXPECT_FALSE(status.caching);
  EXPECT_FALSE(status.readAhead);
  EXPECT_EQ(read(*reader, 0, 10).bytes, slice(data, 0, 10));
  EXPECT_EQ(reader->describe().readyBlocks, 1u);
  // Block 0 was read only in part and would stay in a caching reader; here the next read replaces
  // it.
  EXPECT_EQ(read(*reader, 5 * kBlock, 10).bytes, slice(data, 5 * kBlock, 10));
  EXPECT_EQ(reader->describe().readyBlocks, 1u);  // only the block of this read
}

TEST_F(FileReaderLyrTest, PrefetchWindows) {
  const std::vector<uint8_t> data = randomBytes(kBlock, 43);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  const struct {
    uint8_t mode;
    // A window that is asked for is raised to at least 1 MiB and cut to at most 100 MiB: 10 bytes
    // become 1 << 20, and 1 GiB becomes 100 << 20. A size of zero sets none, nor do modes 0x08 and
    // 0x10. The window is not cut to the file, which holds a single block.
    uint64_t offset, size, expectedOffset, expectedSize;
  } cases[] = {
      {1, 5, 10, 5, 1 << 20}, {1, 5, uint64_t{1} << 30, 5, 100 << 20},
      {1, 5, 0, 0, 0},        {0x08, 5, 10, 0, 0},
      {0x10, 5, 10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.size));
    auto reader = open(inode, c.mode);
    reader->startPrefetch(c.offset, c.size);
    EXPECT_EQ(reader->describe().prefetchOffset, c.expectedOffset);
    EXPECT_EQ(reader->describe().prefetchSize, c.expectedSize);
  }
}

// A random read asks for no read-ahead and leaves nothing requested: no read-ahead worker is
// woken for it. A read that asks for read-ahead queues the reader.
TEST_F(FileReaderLyrTest, ReadsWithoutReadAheadQueueTheReaderOnlyWithSomethingToDo) {
  const std::vector<uint8_t> data = randomBytes(2 * cluster_.chunkSize(), 45);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = open(inode);
  // The offsets lie in chunk 0, then chunk 1, then chunk 0 again, so no read continues the one
  // before it.
  for (uint64_t offset : {3 * kBlock + 100, cluster_.chunkSize() + 7 * kBlock, 9 * kBlock}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(read(*reader, offset, 4096).bytes, slice(data, offset, 4096));
    EXPECT_EQ(manual_.queued(), 0u);
  }
  EXPECT_EQ(read(*reader, 20 * kBlock, 4096, 1 << 20).bytes, slice(data, 20 * kBlock, 4096));
  // manual_ has no workers to take the reader out again, so the queue still shows it.
  EXPECT_EQ(manual_.queued(), 1u);
}

TEST_F(FileReaderLyrTest, PrefetchStepsFillTheWindowAndReadsFindIt) {
  const std::vector<uint8_t> data = randomBytes(2 * cluster_.chunkSize(), 44);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::erasure(2, 1), data);
  auto reader = open(inode);
  EXPECT_FALSE(reader->prefetchStep(2s));  // nothing wanted yet
  reader->prepare(1s);                     // learns the length
  reader->startPrefetch(0, data.size());
  // Counts the steps that found work; the bound in the loop stops a reader that never reports
  // being done.
  int steps = 0;
  while (reader->prefetchStep(2s)) ASSERT_LT(++steps, 100);
  EXPECT_EQ(steps, 16);  // 32 blocks in stripes of 2
  const FileReader::Status status = reader->describe();
  EXPECT_EQ(status.readyBlocks, 32u);
  // The start of the window moves along as stripes are read, so a finished window is empty and
  // begins at the end of the file.
  EXPECT_EQ(status.prefetchOffset, data.size());
  EXPECT_EQ(status.prefetchSize, 0u);

  const uint64_t hits = counter("blocks.prefetch-hit");
  const uint64_t syncReads = counter("stripes.read-sync.total");
  // The data must come entirely from the blocks read ahead: 32 hits and no stripe read on behalf
  // of the caller.
  EXPECT_EQ(read(*reader, 0, data.size()).bytes, data);
  EXPECT_EQ(counter("blocks.prefetch-hit"), hits + 32);
  EXPECT_EQ(counter("stripes.read-sync.total"), syncReads);

  reader->startPrefetch(0, data.size());
  // The blocks were just read through and are gone, so the new window had work to do; the step
  // finds none because of this call.
  reader->stopPrefetch();
  EXPECT_FALSE(reader->prefetchStep(2s));
}

TEST_F(FileReaderLyrTest, PrepareSendsTheFirstRequests) {
  const std::vector<uint8_t> data = randomBytes(3 * kBlock, 45);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  const int server = cluster_.serverOf(inode, 0, ChunkPart::standard());
  auto reader = open(inode);
  reader->prepare(1s);
  EXPECT_EQ(reader->describe().size, data.size());
  EXPECT_EQ(reader->describe().streams, 1u);
  // prepare() does not wait for the data, so the server may record the request a little later.
  ASSERT_TRUE(eventually([&] { return !readRequests(server).empty(); }));
  // The request is cut to the three blocks of the file although the starting window would allow
  // more.
  EXPECT_EQ(readRequests(server), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}}));
  const uint64_t asked = counter("metadata-requests");
  // prepare() already fetched the length and the locations, so this read asks for no metadata.
  EXPECT_EQ(read(*reader, 0, data.size()).bytes, data);
  EXPECT_EQ(counter("metadata-requests"), asked);

  const uint32_t empty = cluster_.createFile("empty", ChunkLayout::plainCopies(1), {});
  auto emptyReader = open(empty);
  emptyReader->prepare(1s);
  EXPECT_EQ(emptyReader->describe().streams, 0u);
  const uint32_t hole = cluster_.createFile("hole", ChunkLayout::plainCopies(1), {});
  // A file with a length but no stored chunk: prepare() learns the size and has no server to send
  // a request to.
  setLength(hole, 3 * kBlock);
  auto holeReader = open(hole);
  holeReader->prepare(1s);
  EXPECT_EQ(holeReader->describe().size, 3 * kBlock);
  EXPECT_EQ(holeReader->describe().streams, 0u);
}

// Aging, on a clock the test moves.
class FileReaderLyrAgingTest : public FileReaderLyrTest {
 protected:
  // Like open(), but with the fake clock, so time stands still for the reader between calls to
  // advance().
  std::shared_ptr<FileReaderLyr> openAging(uint32_t inode) {
    return std::make_shared<FileReaderLyr>("/aging", inode, 1, cluster_.master(), manual_,
                                           cluster_.access(), clock_);
  }
  FakeClock clock_;
};

TEST_F(FileReaderLyrAgingTest, TicksCleanUpWhenDueAndNeverDuringWork) {
  const std::vector<uint8_t> data = randomBytes(8 * kBlock, 46);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = openAging(inode);
  read(*reader, 0, 10);
  read(*reader, 3 * kBlock, 10);
  EXPECT_EQ(reader->describe().readyBlocks, 2u);

  clock_.advance(200ms);
  reader->tick();  // too early for a cleanup
  // The status gives the time since the last cleanup, in nanoseconds, and not the moment it
  // happened.
  EXPECT_EQ(reader->describe().lastCleanup, std::chrono::nanoseconds(200ms).count());
  clock_.advance(100ms);
  // 300 ms have passed in total, so a cleanup is due and the elapsed time starts again from zero.
  reader->tick();
  EXPECT_EQ(reader->describe().lastCleanup, 0);

  // Kept blocks live 2 s; the oldest go first.
  clock_.advance(1800ms);
  // The blocks are now 2.1 s old, just over their lifetime, and both must go although neither was
  // read through.
  reader->tick();
  EXPECT_EQ(reader->describe().readyBlocks, 0u);
}

TEST_F(FileReaderLyrAgingTest, ReadWindowFallsBackWhenReadingStops) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 47);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = openAging(inode);
  // About 40 MiB/s by the reader's clock.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(read(*reader, 0, cluster_.chunkSize()).bytes, data);
    clock_.advance(20ms);
  }
  // Fast steady reading must have raised the window above its starting value of 4, or the fall
  // checked below would prove nothing.
  EXPECT_GT(reader->describe().readWindow, 4u);
  clock_.advance(1600ms);
  // One tick after 1.6 s without reads is enough to bring the window back to its starting value.
  reader->tick();
  EXPECT_EQ(reader->describe().readWindow, 4u);
}

TEST_F(FileReaderLyrAgingTest, ChunkLocationsAreAskedForAgainAfterTenSeconds) {
  const uint64_t chunk = cluster_.chunkSize();
  const std::vector<uint8_t> data = randomBytes(2 * chunk, 48);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = openAging(inode);
  read(*reader, 0, 10);
  read(*reader, chunk, 10);  // the stream of chunk 0 goes, chunk 1 gets one
  clock_.advance(9s);
  reader->tick();
  const uint64_t asked = counter("metadata-requests");
  // Removes the blocks and streams but, unlike dropAll(), keeps the known locations, so the next
  // read shows whether those are still accepted. At 9 s they are.
  reader->dropRange(0, 2 * chunk);
  EXPECT_EQ(read(*reader, 0, 10).bytes, slice(data, 0, 10));  // a new stream, known locations
  EXPECT_EQ(counter("metadata-requests"), asked);
  clock_.advance(2s);
  reader->tick();
  reader->dropRange(0, 2 * chunk);
  // The locations are now 11 s old, past their 10 s, so this read has to ask again, and one
  // request is enough.
  EXPECT_EQ(read(*reader, chunk, 10).bytes, slice(data, chunk, 10));
  EXPECT_EQ(counter("metadata-requests"), asked + 1);
}

}  // namespace
}  // namespace lyr::test

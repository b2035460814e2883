/*
 * Checks that a chunk read stripe by stripe, from plain copies or erasure-coded parts, gives back
 * the written bytes even when parts are missing, corrupt, slow or cut off. The fixture asks the
 * test master for a chunk's locations, builds a reader from them, requests ranges of stripes and
 * reads them in order. Faults are set up by editing the reported locations, corrupting a stored
 * block, adding fault rules or killing a server. Recoveries are confirmed through counters
 * compared before and after, and hopeless reads through the exception they end with.
 */
#include "read/stripe_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "tests/read/read_test_cluster.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// The registry is shared by the whole process, so tests compare a value with one taken earlier and
// never expect an absolute count.
uint64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).load();
}

class StripeReaderTest : public ::testing::Test {
 protected:
  // The options let a derived fixture size its own cluster.
  explicit StripeReaderTest(ReadTestCluster::Options options = ReadTestCluster::servers(8))
      : cluster_(options) {}

  // Asks the master again on each call, so parts dropped beforehand are absent from the new
  // reader. Building the reader throws StripeReaderException when too few parts are left to decode
  // the chunk.
  std::unique_ptr<StripeReader> readerOf(uint32_t inode, uint32_t chunkIndex = 0) {
    ChunkReadInfo info = cluster_.master().readChunk(inode, chunkIndex);
    return std::make_unique<StripeReader>(info.chunkId, info.chunkVersion, info.locations,
                                          cluster_.chunkSize() / kLyrBlockSize, cluster_.access());
  }

  // Reads stripes [first, first + count) of the reader's chunk, requested `window` at a time.
  std::vector<uint8_t> readStripes(StripeReader& reader, uint32_t first, uint32_t count,
                                   uint32_t window = 4, Deadline deadline = Deadline(20s)) {
    std::vector<uint8_t> bytes;
    for (uint32_t stripe = first; stripe < first + count; ++stripe) {
      // Requests only when nothing from `stripe` on is pending. With first 0, count 6 and window 4
      // this asks for stripes 0 to 3, then for 4 and 5; a range the caller has already requested
      // is used as it is.
      if (reader.requestedStripeRange().second <= stripe) {
        // The request never runs past the last wanted stripe, and a window of 0 still requests one
        // so that the read has something to return.
        reader.requestStripes(stripe, std::max(1u, std::min(window, first + count - stripe)));
      }
      // read() takes no index: it returns the stripe at the front of the requested range, so the
      // loop must go in stripe order. The checks below catch a reader that was positioned
      // elsewhere.
      Stripe got = reader.read(deadline);
      EXPECT_EQ(got.size(), reader.blocksInStripe());
      EXPECT_EQ(got.firstBlockIndex(), stripe * reader.blocksInStripe());
      while (!got.empty()) {
        DataCacheBlock block = got.takeFirstBlock();
        bytes.insert(bytes.end(), block.data(), block.data() + block.sizeInBlock);
      }
    }
    return bytes;
  }

  // The file's bytes of chunk 0 from `offset`, zero-padded to `size`.
  std::vector<uint8_t> expected(const std::vector<uint8_t>& data, uint64_t offset, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    // An offset at or past the end of the data leaves all zeros; the test also keeps the
    // subtraction below from wrapping around.
    if (offset < data.size()) {
      std::memcpy(bytes.data(), data.data() + offset,
                  std::min<uint64_t>(size, data.size() - offset));
    }
    return bytes;
  }

  // Replaces the inode's earlier edit instead of adding to it, so a test may try several losses in
  // turn. Readers that already exist keep the locations they were built with.
  void dropParts(uint32_t inode, std::vector<ChunkPart> parts) {
    LocationEdit edit;
    edit.drop = std::move(parts);
    cluster_.cluster().core().chunkModel.setLocationEdit(inode, edit);
  }

  ReadTestCluster cluster_;
};

TEST_F(StripeReaderTest, ReadsEveryLayoutByteExact) {
  // 1000 bytes short of a full chunk, so the tail of the last block must come back as zeros.
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize() - 1000, 11);
  for (const char* layout : {"copies:1", "copies:3", "ec:2+1", "ec:3+2", "ec:4+2", "ec:5+3"}) {
    SCOPED_TRACE(layout);
    const uint32_t inode = cluster_.createFile(layout, ChunkLayout::parse(layout), data);
    auto reader = readerOf(inode);
    const uint32_t k = reader->blocksInStripe();
    EXPECT_EQ(k, ChunkLayout::parse(layout).stripeWidth());
    // Rounds up to cover all 16 blocks. For k = 3 that is 6 stripes or 18 blocks, and the two
    // blocks past the chunk's end are expected to be zeros.
    const uint32_t stripes = (16 + k - 1) / k;
    EXPECT_EQ(readStripes(*reader, 0, stripes), expected(data, 0, stripes * k * kLyrBlockSize));
    reader->releaseConnections();
  }
}

TEST_F(StripeReaderTest, RangesStartAnywhereAndGrowAtTheirEnd) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 12);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  auto reader = readerOf(inode);
  reader->requestStripes(5, 3);
  EXPECT_EQ(reader->requestedStripeRange(), std::make_pair(5u, 8u));
  // Starts exactly at the old end, so the range grows from [5, 8) to [5, 10).
  reader->requestStripes(8, 2);
  EXPECT_EQ(reader->requestedStripeRange(), std::make_pair(5u, 10u));
  for (uint32_t stripe = 5; stripe < 10; ++stripe) reader->read(Deadline(10s));
  // Each read moved the start by one; after five the range is empty, with both ends at 10.
  EXPECT_EQ(reader->requestedStripeRange(), std::make_pair(10u, 10u));
  // Going backwards is allowed only because the range is empty; a pending range can be extended at
  // its end alone.
  reader->requestStripes(2, 4);
  EXPECT_EQ(reader->requestedStripeRange(), std::make_pair(2u, 6u));
  for (uint32_t stripe = 2; stripe < 6; ++stripe) {
    Stripe got = reader->read(Deadline(10s));
    DataCacheBlock block = got.takeFirstBlock();
    // With plain copies a stripe is one block, so stripe and block numbers agree.
    EXPECT_EQ(block.blockIndex, stripe);
    EXPECT_EQ(std::memcmp(block.data(), data.data() + stripe * kLyrBlockSize, kLyrBlockSize), 0);
  }
}

TEST_F(StripeReaderTest, MissingPartsAreDecoded) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 13);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::erasure(4, 3), data);
  // Each set loses at most three of the seven parts, which leaves the four that decoding needs.
  const std::vector<std::vector<ChunkPart>> losses = {
      {ChunkPart::erasureData(4, 0)},
      {ChunkPart::erasureData(4, 3), ChunkPart::erasureParity(4, 0)},
      {ChunkPart::erasureData(4, 1), ChunkPart::erasureData(4, 2)},
      {ChunkPart::erasureData(4, 0), ChunkPart::erasureData(4, 1), ChunkPart::erasureData(4, 3)},
  };
  for (const auto& lost : losses) {
    SCOPED_TRACE(lost.size());
    dropParts(inode, lost);
    const uint64_t fromParity = counter("StripeReader.next.from-parity");
    auto reader = readerOf(inode);
    // Four stripes of four blocks are the whole chunk, so the result is compared with the data
    // without padding.
    EXPECT_EQ(readStripes(*reader, 0, 4), data);
    const bool dataLost =
        std::any_of(lost.begin(), lost.end(), [](ChunkPart p) { return p.isErasureData(); });
    // The counter leaves out the first stripe, so four stripes read with a data part lost add 3.
    // Every set above loses a data part; 0 would apply to a set of parity parts alone.
    EXPECT_EQ(counter("StripeReader.next.from-parity") - fromParity, dataLost ? 3u : 0u);
  }
  // Four of seven parts are gone and three remain, one too few. The constructor itself must throw,
  // before any stripe is requested.
  dropParts(inode, {ChunkPart::erasureData(4, 0), ChunkPart::erasureParity(4, 0),
                    ChunkPart::erasureParity(4, 1), ChunkPart::erasureParity(4, 2)});
  try {
    readerOf(inode);
    FAIL() << "a chunk short of parts was read";
  } catch (const StripeReaderException& e) {
    EXPECT_STREQ(e.what(), "cannot read chunk - not enough parts available");
  }
}

TEST_F(StripeReaderTest, CorruptBlockIsReportedAndReadFromOtherParts) {
  setPatientTimeouts(*gConfiguration);
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 14);
  for (const char* layout : {"copies:2", "ec:3+1"}) {
    SCOPED_TRACE(layout);
    const uint32_t inode = cluster_.createFile(layout, ChunkLayout::parse(layout), data);
    // For the erasure layout a data part is taken, since a healthy read has no need of the parity
    // part and might never meet the bad block.
    const ChunkPart part =
        std::string(layout) == "copies:2" ? ChunkPart::standard() : ChunkPart::erasureData(3, 1);
    const ChunkRecord record = cluster_.chunk(inode, 0);
    // The block goes bad where the reader chose to read the part; only the bad block, and
    // no slowness of a loaded machine, may send it to the part's other locations.
    auto reader = readerOf(inode);
    const std::vector<ChunkPartWithAddress> chosen = reader->currentLocations();
    const auto read =
        std::find_if(chosen.begin(), chosen.end(),
                     [&](const ChunkPartWithAddress& l) { return l.chunkPart == part; });
    ASSERT_NE(read, chosen.end());
    const int server = *cluster_.servers().indexOf(read->address);
    cluster_.servers().store().corruptBlock({server, record.chunkId, part}, 1, 1234);
    // Clears what earlier activity left, so the reports counted below belong to this read.
    cluster_.servers().server(server).resetCounters();

    const uint32_t k = reader->blocksInStripe();
    const uint32_t stripes = (16 + k - 1) / k;
    EXPECT_EQ(readStripes(*reader, 0, stripes), expected(data, 0, stripes * k * kLyrBlockSize));
    // The report reaches the server independently of the read, so wait for it first; the next
    // check then shows that it was sent just once and that element 0 exists.
    ASSERT_TRUE(cluster_.servers().server(server).waitForCrcReports(1, 10s));
    ASSERT_EQ(cluster_.servers().server(server).counters().crcReports.size(), 1u);
    EXPECT_EQ(cluster_.servers().server(server).counters().crcReports[0].part, part);
  }
}

TEST_F(StripeReaderTest, SlowServerIsOvertakenByAnExtraPartRead) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 15);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::erasure(3, 1), data);
  const int slow = cluster_.serverOf(inode, 0, ChunkPart::erasureData(3, 1));
  const std::string slowAddress = cluster_.servers().address(slow).toString();
  // Slower than any read of this test may take (the wait ends when the connection closes): a
  // stripe that comes back at all came without the slow block.
  ChunkFaultRule delay = faultRule(ChunkFaultKind::kDelayBlock);
  delay.server = slow;
  delay.delay = 1h;
  cluster_.servers().faults().add(delay);

  // Taken before the reader exists; one stripe must add exactly one attempt and one success.
  const uint64_t attempts = counter("StripeReader.first.rush-fetch.attempt");
  const uint64_t done = counter("StripeReader.first.rush-fetch.done");
  auto reader = readerOf(inode);
  // Two stripes are requested at once, so the second is already pending when the first is rescued.
  reader->requestStripes(0, 2);
  Stripe first = reader->read(Deadline(20s));
  EXPECT_EQ(counter("StripeReader.first.rush-fetch.attempt"), attempts + 1);
  EXPECT_EQ(counter("StripeReader.first.rush-fetch.done"), done + 1);
  std::vector<uint8_t> bytes;
  while (!first.empty()) {
    DataCacheBlock block = first.takeFirstBlock();
    bytes.insert(bytes.end(), block.data(), block.data() + kLyrBlockSize);
  }
  // The slow part 1 holds the middle of the three blocks, so matching bytes prove it was rebuilt
  // from the two other data parts and the parity.
  EXPECT_EQ(bytes, expected(data, 0, 3 * kLyrBlockSize));
  // The next stripe comes from the parts that delivered: the parity part, not the slow one.
  std::vector<ChunkPartWithAddress> now = reader->currentLocations();
  EXPECT_TRUE(std::any_of(now.begin(), now.end(),
                          [](const auto& l) { return l.chunkPart.isErasureParity(); }));
  EXPECT_TRUE(std::none_of(now.begin(), now.end(), [&](const auto& l) {
    return l.address.toString() == slowAddress;
  }));
  // Stripe 1 is still pending from the request above, so the helper reads it without a new
  // request. Its bytes start after the three blocks of stripe 0.
  EXPECT_EQ(readStripes(*reader, 1, 1), expected(data, 3 * kLyrBlockSize, 3 * kLyrBlockSize));
}

TEST_F(StripeReaderTest, StalledOrClosingServerMidStripe) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 16);
  // Six parts, of which one misbehaves: five good ones remain where four are enough.
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::erasure(4, 2), data);
  const ChunkPart part = ChunkPart::erasureData(4, 2);
  const int server = cluster_.serverOf(inode, 0, part);
  for (ChunkFaultKind kind : {ChunkFaultKind::kStallBlock, ChunkFaultKind::kCloseAfterBlocks}) {
    SCOPED_TRACE(chunkFaultKindName(kind));
    ChunkFaultRule rule = faultRule(kind);
    rule.server = server;
    rule.block = 2;  // after two good stripes
    rule.count = 2;
    const uint64_t id = cluster_.servers().faults().add(rule);
    auto reader = readerOf(inode);
    EXPECT_EQ(readStripes(*reader, 0, 4), data);
    // Removed before the next round so that each kind of fault is tested alone.
    cluster_.servers().faults().remove(id);
  }
}

TEST_F(StripeReaderTest, ServerKilledWhileReading) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 17);
  for (const char* layout : {"copies:2", "ec:3+2"}) {
    SCOPED_TRACE(layout);
    const uint32_t inode = cluster_.createFile(layout, ChunkLayout::parse(layout), data);
    auto reader = readerOf(inode);
    const uint32_t k = reader->blocksInStripe();
    const uint32_t stripes = (16 + k - 1) / k;
    // The window equals the count, so nothing beyond stripe 1 is pending when the server dies, and
    // the later stripes are requested with the server already gone.
    std::vector<uint8_t> bytes = readStripes(*reader, 0, 2, 2);
    // Taken from the locations in use, so the kill hits a server this reader depends on and not an
    // idle one.
    const int victim = *cluster_.servers().indexOf(reader->currentLocations()[0].address);
    cluster_.servers().server(victim).kill();
    // For "copies:2" these are the 14 stripes left of 16, for "ec:3+2" the 4 left of 6.
    std::vector<uint8_t> rest = readStripes(*reader, 2, stripes - 2);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    EXPECT_EQ(bytes, expected(data, 0, stripes * k * kLyrBlockSize));
    // The next layout needs every server again.
    cluster_.servers().server(victim).restart();
  }
}

TEST_F(StripeReaderTest, GivesUpWhenServersStaySilentOrTooManyFail) {
  const std::vector<uint8_t> data = randomBytes(4 * kLyrBlockSize, 18);
  // A single copy leaves the reader no other part to turn to, so each fault below must end the
  // read.
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::plainCopies(1), data);
  const int server = cluster_.serverOf(inode, 0, ChunkPart::standard());
  const std::string address = cluster_.servers().address(server).toString();

  // A deadline already passed: nothing is tried.
  {
    auto reader = readerOf(inode);
    reader->requestStripes(0, 1);
    Deadline passed(0s);
    try {
      reader->read(passed);
      FAIL() << "no time-out";
    } catch (const TimeoutException& e) {
      EXPECT_EQ(std::string(e.what()),
                "timeout while reading stripe; the following servers did not respond: " + address);
    }
  }
  // No block for the hard read time-out.
  gConfiguration->csHardReadTimeout = 300ms;
  const uint64_t stall = cluster_.servers().faults().add(faultRule(ChunkFaultKind::kStallBlock));
  {
    auto reader = readerOf(inode);
    reader->requestStripes(0, 1);
    try {
      reader->read(Deadline(10s));
      FAIL() << "no hard time-out";
    } catch (const ChunkserversUnresponsiveException& e) {
      EXPECT_EQ(std::string(e.what()),
                "reading aborted because the following servers did not respond within the hard "
                "read timeout of 300 ms: " +
                    address);
    }
  }
  // The stall must be gone, or the read below would wait in silence instead of seeing the closed
  // connection.
  cluster_.servers().faults().remove(stall);
  // The only copy fails. The hard time-out is long again: the failure, not the silence before
  // it is noticed, must end the read.
  gConfiguration->csHardReadTimeout = 20s;
  cluster_.servers().faults().add(faultRule(ChunkFaultKind::kCloseAfterBlocks));
  {
    auto reader = readerOf(inode);
    reader->requestStripes(0, 1);
    try {
      reader->read(Deadline(10s));
      FAIL() << "no failure";
    } catch (const StripeReaderException& e) {
      // Only the beginning is compared, because the text of the underlying error follows it.
      EXPECT_NE(std::string(e.what()).find("cannot read stripe - too many errors to complete\n"
                                           "  caused by: "),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(StripeReaderTest, ServerThatNeverAcceptsIsReconnectedOnceThenMarkedFailed) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 19);
  // With a spare part the stripe is read from it while the server is being given up on.
  const uint32_t striped = cluster_.createFile("striped", ChunkLayout::erasure(2, 1), data);
  const int server = cluster_.serverOf(striped, 0, ChunkPart::erasureData(2, 0));
  const NetworkAddress address = cluster_.servers().address(server);
  // The other servers' connections come from the pool, already made: only the server that
  // never accepts can run out of connect time, also on a loaded machine slow to connect.
  LocationEdit withoutThatServer;
  withoutThatServer.drop = {ChunkPart::erasureData(2, 0)};
  cluster_.cluster().core().chunkModel.setLocationEdit(striped, withoutThatServer);
  {
    // This reader never learns of part 0, so it connects to the other two servers only, and
    // releasing it leaves those connections in the pool.
    auto warm = readerOf(striped);
    readStripes(*warm, 0, 1);
    warm->releaseConnections();
  }
  // An empty edit brings part 0 back for the reader under test.
  cluster_.cluster().core().chunkModel.setLocationEdit(striped, LocationEdit{});
  cluster_.servers().server(server).setNeverAccept(true);
  const uint64_t attempts = counter("StripeReader.first.connect-timeout-recovery.attempt");
  const uint64_t done = counter("StripeReader.first.connect-timeout-recovery.done");
  auto reader = readerOf(striped);
  // Eight stripes of two blocks cover the chunk. All must arrive although part 0 cannot be
  // fetched, because part 1 and the parity are enough.
  EXPECT_EQ(readStripes(*reader, 0, 8), data);
  EXPECT_EQ(counter("StripeReader.first.connect-timeout-recovery.attempt"), attempts + 1);
  EXPECT_EQ(counter("StripeReader.first.connect-timeout-recovery.done"), done + 1);

  // Without one, the reconnected reader times out again and the server is marked failed.
  gConfiguration->csHardReadTimeout = 300ms;
  LocationEdit onlyThatServer;
  onlyThatServer.drop = {ChunkPart::erasureData(2, 1), ChunkPart::erasureParity(2, 0)};
  cluster_.cluster().core().chunkModel.setLocationEdit(striped, onlyThatServer);
  ChunkReadInfo info = cluster_.master().readChunk(striped, 0);
  // Data part 1 is put back by hand. The reader then has exactly the two parts it needs, which
  // lets it be built but leaves no spare to replace the one that cannot connect.
  info.locations.push_back(
      {cluster_.servers().address(cluster_.serverOf(striped, 0, ChunkPart::erasureData(2, 1))),
       ChunkPart::erasureData(2, 1)});
  StripeReader stuck(info.chunkId, info.chunkVersion, info.locations, 16, cluster_.access());
  stuck.requestStripes(0, 1);
  EXPECT_THROW(stuck.read(Deadline(10s)), ChunkserversUnresponsiveException);
  ChunkserverState& state = cluster_.registry().get(address);
  // The state is shared through the registry, so `failed` is read under its mutex.
  std::lock_guard lock(state.mutex);
  EXPECT_TRUE(state.failed);
  cluster_.servers().server(server).setNeverAccept(false);
}

TEST_F(StripeReaderTest, ConnectionsGoBackToThePoolWhenIdle) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 20);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::erasure(3, 1), data);
  auto reader = readerOf(inode);
  readStripes(*reader, 0, 2);
  // Noted before the release, to know which servers the connections belonged to.
  std::vector<ChunkPartWithAddress> locations = reader->currentLocations();
  reader->releaseConnections();
  // One idle connection per location: none was closed and no extra one was opened.
  for (const auto& location : locations) EXPECT_EQ(cluster_.pool().idleCount(location.address), 1u);
}

TEST_F(StripeReaderTest, SendRequestsConnectsAndSends) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 21);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::erasure(2, 1), data);
  auto reader = readerOf(inode);
  reader->requestStripes(0, 2);
  // Nothing is read here, so the requests must have been sent by this call alone.
  reader->sendRequests(Deadline(5s));
  const int server = cluster_.serverOf(inode, 0, ChunkPart::erasureData(2, 1));
  // sendRequests() returns once the requests are sent, and the server may record them a little
  // later.
  EXPECT_TRUE(
      eventually([&] { return !cluster_.servers().server(server).counters().requests.empty(); }));

  cluster_.servers().server(server).setNeverAccept(true);
  auto stuck = readerOf(inode);
  stuck->requestStripes(0, 1);
  try {
    // The deadline is what ends the attempt; the error names the chunk and not the server.
    stuck->sendRequests(Deadline(50ms));
    FAIL() << "requests to a server that never accepts were sent";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "failed to prefetch data for chunk #" +
                                         std::to_string(cluster_.chunk(inode, 0).chunkId));
  }
  cluster_.servers().server(server).setNeverAccept(false);
}

// 25 servers match the 25 parts of erasure(21, 4), the layout both tests use.
class WidestStripeTest : public StripeReaderTest {
 protected:
  WidestStripeTest() : StripeReaderTest(ReadTestCluster::servers(25, 21)) {}
};

TEST_F(WidestStripeTest, TwentyOneDataPartsWithFourLost) {
  // What counts is the decoding from parity parts, not how fast 42 blocks come from 21
  // servers: the short default time-outs would end the read on a loaded machine.
  setPatientTimeouts(*gConfiguration);
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 22);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::erasure(21, 4), data);
  // As many parts are lost as there are parity parts, so all 21 that remain are needed and none is
  // spare.
  dropParts(inode, {ChunkPart::erasureData(21, 0), ChunkPart::erasureData(21, 7),
                    ChunkPart::erasureData(21, 13), ChunkPart::erasureData(21, 20)});
  auto reader = readerOf(inode);
  EXPECT_EQ(reader->blocksInStripe(), 21u);
  // Two stripes are 42 blocks while the chunk has 16, so everything after block 15 is expected as
  // zeros. Lost parts 0, 7 and 13 hold real data in the first stripe.
  EXPECT_EQ(readStripes(*reader, 0, 2), expected(data, 0, 2 * 21 * kLyrBlockSize));
}

// Every server silent on the widest layout: each reconnect step opens one more connection per
// part (25 at a time), which would outgrow the multiplexer at the fifth step. The steps go on
// within its capacity, and once the servers answer again the stripe is read.
TEST_F(WidestStripeTest, ExtraConnectionsToSilentServersStayWithinTheMultiplexer) {
  const std::vector<uint8_t> data = randomBytes(cluster_.chunkSize(), 23);
  const uint32_t inode = cluster_.createFile("f", ChunkLayout::erasure(21, 4), data);
  gConfiguration->csReadTimeout = 5ms;
  gConfiguration->csTcpRto = 5ms;  // reconnect steps 6 ms apart, then 12, 24, ... ms
  gConfiguration->csHardReadTimeout = 60s;
  gConfiguration->csConnectTimeout = 1s;  // a loaded machine's slow connects are not the point
  // The rule names no server, so it applies to all of them.
  const uint64_t stall = cluster_.servers().faults().add(faultRule(ChunkFaultKind::kStallBlock));
  const uint64_t steps = counter("StripeReader.first.reconnect.done");
  auto reader = readerOf(inode);
  reader->requestStripes(0, 1);
  std::vector<uint8_t> bytes;
  std::string failure;
  // read() blocks until the stall is lifted, so it runs on its own thread while this one watches
  // the counter. An exception that left the thread would end the process, so its text is kept and
  // checked after the join.
  std::thread reading([&] {
    try {
      Stripe stripe = reader->read(Deadline(60s));
      while (!stripe.empty()) {
        DataCacheBlock block = stripe.takeFirstBlock();
        bytes.insert(bytes.end(), block.data(), block.data() + kLyrBlockSize);
      }
    } catch (const Exception& e) {
      failure = e.what();
    }
  });
  // Six steps go past the fifth, where the connections would no longer fit. This is an EXPECT so
  // that a failure still reaches the join; leaving the test with a joinable thread would terminate
  // the process.
  EXPECT_TRUE(eventually(
      [&] { return counter("StripeReader.first.reconnect.done") - steps >= 6; }, 30s));
  cluster_.servers().faults().remove(stall);
  reading.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(bytes, expected(data, 0, 21 * kLyrBlockSize));
}

TEST(StripeReaderDeathTest, RequestsExtendTheRangeOnlyAtItsEnd) {
  // This style runs the death test in a freshly started process, which suits a test whose process
  // has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ReadTestCluster cluster(ReadTestCluster::servers(1));
  const uint32_t inode =
      cluster.createFile("f", ChunkLayout::plainCopies(1), randomBytes(kLyrBlockSize, 1));
  ChunkReadInfo info = cluster.master().readChunk(inode, 0);
  StripeReader reader(info.chunkId, info.chunkVersion, info.locations, 16, cluster.access());
  reader.requestStripes(5, 3);
  // The pending range is [5, 8), so only 8 may come next; 9 would leave a gap.
  EXPECT_DEATH(reader.requestStripes(9, 1),
               "assertion failed: firstStripeIndex == requestedStripeIndexEnd_");
}

}  // namespace
}  // namespace lyr::test

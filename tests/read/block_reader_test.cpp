/*
 * Checks BlockReader from two sides: against a cluster of test chunk servers that can be told to
 * misbehave, and against raw answer bytes sent over a loopback socket. A test registers a reader
 * with a Multiplexer, queues part blocks with addRequest and lets nextBlock arm the reader, poll
 * and take one block; failureOf runs the same steps and hands back the error text. Requests have
 * to be added while the reader is between blocks, which the death test at the end pins down.
 */
#include "read/block_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/crc32_engine.h"
#include "core/gauge_registry.h"
#include "tests/protocol/wire_test_util.h"
#include "tests/read/read_test_cluster.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// The registry is shared by the whole process and its counts carry over from test to test, so
// callers compare differences, not absolute values.
uint64_t counter(const char* name) {
  return StatsRegistry::instance().getCounter(name).load();
}

// Drives the reader until it holds a complete block and takes it; the reader's failure comes
// out as the multiplexer's MultiplexableException.
DataCacheBlock nextBlock(Multiplexer& multiplexer, BlockReader& reader) {
  // A reader is armed just when it is idle and holds no block; a block that is already complete is
  // handed out without any polling.
  if (reader.state() == BlockReader::State::kFinished && !reader.hasCompleteBlock()) {
    reader.startReceivingBlock();
  }
  // Bounds the polling loop. Running out of time throws std::runtime_error, which failureOf lets
  // through, so a hang fails the test instead of passing for an error of the reader.
  const Deadline safety(10s);
  while (!reader.hasCompleteBlock()) {
    if (safety.expired()) throw std::runtime_error("no block within the safety limit");
    multiplexer.poll(10'000);
  }
  return reader.takeCompleteBlock();
}

// The text of the failure that reading the next block ends with.
std::string failureOf(Multiplexer& multiplexer, BlockReader& reader) {
  try {
    nextBlock(multiplexer, reader);
  } catch (const MultiplexableException& e) {
    // One multiplexer can serve several readers, so the exception has to name the one that failed.
    EXPECT_EQ(e.multiplexable(), &reader);
    return e.what();
  }
  // Contains none of the expected texts, so a read that wrongly succeeds fails the caller's search
  // and shows up in its message.
  return "no failure";
}

class BlockReaderTest : public ::testing::Test {
 protected:
  // Both files get the same ten blocks, so sameAsFile can check readers of either one. In the
  // striped file the stripes begin at blocks 0, 3, 6 and 9.
  BlockReaderTest() : data_(randomBytes(10 * kLyrBlockSize, 1)) {
    copies_ = cluster_.createFile("copies", ChunkLayout::plainCopies(1), data_);
    striped_ = cluster_.createFile("striped", ChunkLayout::erasure(3, 2), data_);
  }

  // Finds the server that holds the part and registers the new reader with the fixture's
  // multiplexer. The caller owns the reader; the multiplexer is handed a plain reference to it.
  std::unique_ptr<BlockReader> readerOf(uint32_t inode, ChunkPart part) {
    ChunkRecord record = cluster_.chunk(inode, 0);
    NetworkAddress address = cluster_.servers().address(cluster_.serverOf(inode, 0, part));
    auto reader = std::make_unique<BlockReader>(record.chunkId, record.version, part, address,
                                                cluster_.access());
    multiplexer_.add(*reader);
    return reader;
  }
  uint64_t chunkIdOf(uint32_t inode) { return cluster_.chunk(inode, 0).chunkId; }
  // Readers made by readerOf read chunk 0, so a block's index in the chunk is also its index in
  // the file: block 7 is compared with the 65536 bytes from offset 458752.
  bool sameAsFile(const DataCacheBlock& block) {
    return block.sizeInBlock == kLyrBlockSize &&
           std::memcmp(block.data(), data_.data() + uint64_t{block.blockIndex} * kLyrBlockSize,
                       kLyrBlockSize) == 0;
  }

  ReadTestCluster cluster_;
  std::vector<uint8_t> data_;
  uint32_t copies_ = 0;
  uint32_t striped_ = 0;
  Multiplexer multiplexer_{16};
};

TEST_F(BlockReaderTest, BlocksCarryTheirIndexWithinTheChunk) {
  // Part block 2 of data part 1 in stripes of 3 is chunk block 7; of a parity part, 6 (the
  // stripe's first block); of a plain copy, 2.
  const struct {
    ChunkPart part;
    uint32_t expectedIndex;
    // False for parity, whose bytes are computed from a stripe instead of copied from the file, so
    // just the index is checked.
    bool data;
  } cases[] = {{ChunkPart::erasureData(3, 1), 7, true},
               {ChunkPart::erasureParity(3, 1), 6, false},
               {ChunkPart::standard(), 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part.toString());
    auto reader = readerOf(c.part.isStandard() ? copies_ : striped_, c.part);
    // Positions count blocks of the part, not of the chunk. Data part 1 holds chunk blocks 1, 4
    // and 7, so its block 2 is 2 * 3 + 1 = 7.
    reader->addRequest(2, 1);
    DataCacheBlock block = nextBlock(multiplexer_, *reader);
    EXPECT_EQ(block.blockIndex, c.expectedIndex);
    EXPECT_EQ(block.chunkIndex, 0u);
    if (c.data) {
      EXPECT_TRUE(sameAsFile(block));
    }
    // The reader is destroyed at the end of this pass while the multiplexer lives on for the next
    // one.
    multiplexer_.remove(*reader);
  }
}

TEST_F(BlockReaderTest, OneBlockAtATimeAndTheLastAfterItsStatus) {
  const uint64_t requested = counter("BlockReader.blocks.requested");
  const uint64_t fetched = counter("BlockReader.blocks.fetched");
  GaugeRegistry::instance().setEnabled(true);
  Gauge& pending = GaugeRegistry::instance().gauge("BlockReader.requests.pending");
  const int64_t pendingBefore = pending.value();
  auto reader = readerOf(copies_, ChunkPart::standard());
  reader->addRequest(4, 3);
  reader->addRequest(7, 2);  // pipelined behind the first
  // The gauge counts requests, not blocks: two are pending here, while the requested counter below
  // grows by 3 + 2 = 5.
  EXPECT_EQ(pending.value(), pendingBefore + 2);
  // Blocks 4 to 6 belong to the first request, 7 and 8 to the second, so the step from 6 to 7 also
  // covers the change from one request to the next.
  for (uint32_t block = 4; block < 9; ++block) {
    SCOPED_TRACE(block);
    EXPECT_EQ(reader->nextPendingBlockIndex(), block);
    DataCacheBlock taken = nextBlock(multiplexer_, *reader);
    EXPECT_EQ(taken.blockIndex, block);
    EXPECT_TRUE(sameAsFile(taken));
    // Between blocks the reader receives nothing, whatever the socket holds.
    EXPECT_EQ(reader->state(), BlockReader::State::kFinished);
    EXPECT_FALSE(reader->wantsToRead());
  }
  EXPECT_FALSE(reader->hasPendingBlock());
  // Both requests have ended, so the gauge is back where it began.
  EXPECT_EQ(pending.value(), pendingBefore);
  EXPECT_EQ(counter("BlockReader.blocks.requested"), requested + 5);
  EXPECT_EQ(counter("BlockReader.blocks.fetched"), fetched + 5);
}

TEST_F(BlockReaderTest, FaultsOfTheServerEndTheReader) {
  const uint64_t chunkId = chunkIdOf(copies_);
  const std::string id = std::to_string(chunkId);
  // Block 5 is requested below, so the right offset is 5 * 65536 = 327680; the offset fault
  // answers with 393216, one block further on. The size fault reports 32768, half a block.
  const struct {
    const char* name;
    ChunkFaultRule rule;
    std::string expected;
  } cases[] = {
      {"other chunk", faultRule(ChunkFaultKind::kWrongChunkId),
       "incorrect chunk ID (got: " + std::to_string(chunkId + 1) + ", expected: " + id + ")"},
      {"other size", faultRule(ChunkFaultKind::kWrongSize),
       "incorrect size (got: 32768, expected: 65536)"},
      {"other block", faultRule(ChunkFaultKind::kWrongOffset),
       "incorrect readOffset (got: 393216, expected: 327680)"},
      {"CRC-32", faultRule(ChunkFaultKind::kWrongCrcCode),
       "incorrect CRC polynomial (got: 0x1, expected to match: 0x2)"},
      {"status instead of the block",
       faultRule(ChunkFaultKind::kStatusInsteadOfData, LyrStatus::kChunkLost),
       "Status 'Chunk lost' sent by chunkserver"},
      {"success before the blocks", faultRule(ChunkFaultKind::kStatusInsteadOfData, LyrStatus::kOk),
       "cstocl::readStatus from chunkserver received too early"},
      {"failed end", faultRule(ChunkFaultKind::kErrorStatus, LyrStatus::kChunkLost),
       "Status 'Chunk lost' sent by chunkserver"},
      {"closed", faultRule(ChunkFaultKind::kCloseAfterBlocks), "failed to read data from socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t fetched = counter("BlockReader.blocks.fetched");
    // Kept so that the rule can be removed after its case; left in place, it could still apply to
    // the readers of later cases.
    uint64_t rule = cluster_.servers().faults().add(c.rule);
    // A failure ends a reader for good, so each case starts with a new one.
    auto reader = readerOf(copies_, ChunkPart::standard());
    reader->addRequest(5, 1);
    const std::string failure = failureOf(multiplexer_, *reader);
    EXPECT_NE(failure.find("error while receiving data from"), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    // Even when the fault comes at the end of the request, the block does not count as fetched:
    // the last block of a request is complete only once a good status has followed it.
    EXPECT_EQ(counter("BlockReader.blocks.fetched"), fetched);
    multiplexer_.remove(*reader);
    cluster_.servers().faults().remove(rule);
  }
}

TEST_F(BlockReaderTest, CrcMismatchIsReportedToTheServer) {
  // Parts are numbered from 0 here but from 1 in the printed name: data part 2 appears as
  // ec_stripe_3_data_3 in the message below.
  const ChunkPart part = ChunkPart::erasureData(3, 2);
  const int server = cluster_.serverOf(striped_, 0, part);
  // Clears earlier reports, so the first one found below stems from this test.
  cluster_.servers().server(server).resetCounters();
  ChunkFaultRule once = faultRule(ChunkFaultKind::kWrongCrc);
  // Limits the rule to a single use, so one bad CRC has to be enough to end the reader.
  once.uses = 1;
  cluster_.servers().faults().add(once);
  auto reader = readerOf(striped_, part);
  reader->addRequest(0, 2);
  const std::string failure = failureOf(multiplexer_, *reader);
  const ChunkRecord record = cluster_.chunk(striped_, 0);
  EXPECT_NE(
      failure.find("CRC mismatch when reading block of chunk #" + std::to_string(record.chunkId) +
                   " version " + std::to_string(record.version) + " part ec_stripe_3_data_3"),
      std::string::npos)
      << failure;
  // The report reaches the server independently of the local failure, so it may arrive later and
  // has to be waited for. The assertion is fatal because front() on an empty list would be
  // undefined.
  ASSERT_TRUE(
      eventually([&] { return !cluster_.servers().server(server).counters().crcReports.empty(); }));
  const auto report = cluster_.servers().server(server).counters().crcReports.front();
  EXPECT_EQ(report.chunkId, record.chunkId);
  EXPECT_EQ(report.part, part);
}

TEST_F(BlockReaderTest, WithoutCrcChecksABadCrcPasses) {
  gConfiguration->checkReadCrc = false;
  // No limit on uses is set here, unlike in the test before, as both blocks are meant to come with
  // a bad CRC.
  cluster_.servers().faults().add(faultRule(ChunkFaultKind::kWrongCrc));
  auto reader = readerOf(copies_, ChunkPart::standard());
  reader->addRequest(0, 2);
  EXPECT_TRUE(sameAsFile(nextBlock(multiplexer_, *reader)));
  EXPECT_TRUE(sameAsFile(nextBlock(multiplexer_, *reader)));
  // gConfiguration is global, so the switch is put back once the reads are done.
  gConfiguration->checkReadCrc = true;
  // With checks off no mismatch may be reported either, whichever server holds the copy.
  for (int i = 0; i < cluster_.servers().count(); ++i) {
    EXPECT_TRUE(cluster_.servers().server(i).counters().crcReports.empty());
  }
}

TEST_F(BlockReaderTest, DroppedWorkIsCountedAndABusyConnectionIsNotPooled) {
  auto reader = readerOf(copies_, ChunkPart::standard());
  // Seven blocks are requested in total: 0 to 2, then 3 to 6. Two are taken, two end up dropped
  // and three are not fetched.
  reader->addRequest(0, 3);
  reader->addRequest(3, 4);
  nextBlock(multiplexer_, *reader);
  nextBlock(multiplexer_, *reader);
  // Two complete blocks are left with the reader: arm and drive it without taking them.
  const uint64_t dropped = counter("BlockReader.blocks.dropped");
  const uint64_t notFetched = counter("BlockReader.blocks.not-fetched");
  const uint64_t closed = counter("BlockReader.closed-sockets");
  reader->startReceivingBlock();
  ASSERT_TRUE(eventually([&] {
    multiplexer_.poll(1000);
    return reader->hasCompleteBlock();
  }));
  // Arms the reader again although block 2 has not been taken; block 3 then joins it.
  reader->startReceivingBlock();
  ASSERT_TRUE(eventually([&] {
    multiplexer_.poll(1000);
    // Waiting for hasCompleteBlock() would succeed at once here, since block 2 is still held. The
    // return to kFinished is what shows that block 3 has arrived.
    return reader->state() == BlockReader::State::kFinished;
  }));
  const NetworkAddress address = reader->address();
  reader->releaseConnection();  // requests still pending: the connection stays with the reader
  EXPECT_EQ(cluster_.pool().idleCount(address), 0u);
  multiplexer_.remove(*reader);
  // Destroying the reader settles its accounts: blocks 2 and 3 count as dropped, 4 to 6 as not
  // fetched, and the busy connection is closed.
  reader.reset();
  EXPECT_EQ(counter("BlockReader.blocks.dropped"), dropped + 2);
  EXPECT_EQ(counter("BlockReader.blocks.not-fetched"), notFetched + 3);
  EXPECT_EQ(counter("BlockReader.closed-sockets"), closed + 1);
}

TEST_F(BlockReaderTest, IdleConnectionGoesBackToThePoolAndIsReused) {
  auto reader = readerOf(copies_, ChunkPart::standard());
  reader->addRequest(0, 1);
  nextBlock(multiplexer_, *reader);
  const NetworkAddress address = reader->address();
  // With its one request completed the connection carries no unread answer, so another reader can
  // use it; compare the busy one in the test above.
  reader->releaseConnection();
  EXPECT_EQ(cluster_.pool().idleCount(address), 1u);
  multiplexer_.remove(*reader);
  reader.reset();
  auto again = readerOf(copies_, ChunkPart::standard());
  // Checked before any request or poll. Together with the idle count falling to 0, it shows that
  // the connection came from the pool.
  EXPECT_TRUE(again->socket().isConnected());
  EXPECT_EQ(cluster_.pool().idleCount(address), 0u);
}

TEST_F(BlockReaderTest, ReconnectForgetsRequestsAndBlocks) {
  auto reader = readerOf(copies_, ChunkPart::standard());
  reader->addRequest(0, 4);
  nextBlock(multiplexer_, *reader);
  // The reader leaves the multiplexer while its connection is replaced and is added again
  // afterwards.
  multiplexer_.remove(*reader);
  reader->reconnect();
  multiplexer_.add(*reader);
  // Blocks 1 to 3 of the first request were still outstanding; after the reconnect they are no
  // longer expected.
  EXPECT_FALSE(reader->hasPendingBlock());
  reader->addRequest(1, 1);
  DataCacheBlock block = nextBlock(multiplexer_, *reader);
  EXPECT_EQ(block.blockIndex, 1u);
  EXPECT_TRUE(sameAsFile(block));
}

TEST_F(BlockReaderTest, AConnectionThatSucceedsClearsTheFailureMark) {
  const ChunkPart part = ChunkPart::standard();
  const NetworkAddress address = cluster_.servers().address(cluster_.serverOf(copies_, 0, part));
  cluster_.access().markFailed(address);
  auto reader = readerOf(copies_, part);
  reader->addRequest(0, 1);
  nextBlock(multiplexer_, *reader);
  ChunkserverState& state = cluster_.registry().get(address);
  // The state is shared through the registry, so its fields are read under its own mutex.
  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.failed);
}

TEST_F(BlockReaderTest, RefusedConnectionEndsTheReader) {
  const int server = cluster_.serverOf(copies_, 0, ChunkPart::standard());
  cluster_.servers().server(server).kill();
  // Creating the reader must not throw although the server is down; the refusal has to come out of
  // the multiplexer, inside failureOf.
  auto reader = readerOf(copies_, ChunkPart::standard());
  reader->addRequest(0, 1);
  const std::string failure = failureOf(multiplexer_, *reader);
  EXPECT_NE(failure.find(cluster_.servers().address(server).toString()), std::string::npos)
      << failure;
  multiplexer_.remove(*reader);
  cluster_.servers().server(server).restart();
}

// A chunk server that answers the first read with scripted bytes.
class ScriptedChunkServer {
 public:
  explicit ScriptedChunkServer(std::vector<uint8_t> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads the chosen
    // port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    address_ = NetworkAddress(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
    // Started last, when the listener is ready and the members that serve() uses are initialised.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedChunkServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Has to come before the join, because serve() loops until it sees the flag.
    done_ = true;
    thread_.join();
  }
  NetworkAddress address() const { return address_; }

 private:
  // Handles a single connection and a single answer. The request is read but not examined, so the
  // answer is the same whatever was asked.
  void serve() {
    int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    uint8_t request[64];
    (void)::recv(connection, request, sizeof request, 0);  // the read request
    (void)::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    while (!done_) std::this_thread::sleep_for(5ms);  // keep the connection open
    ::close(connection);
  }

  std::vector<uint8_t> answer_;
  int listener_ = -1;
  NetworkAddress address_;
  std::thread thread_;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> done_{false};
};

// Most significant byte first, the order used on the wire: 0x4B2 becomes 00 00 04 B2.
std::vector<uint8_t> u32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// A readData head for chunk 0x11 (version 1, offset 0, size 65536) with the given CRC code and
// CRC, then the data bytes.
std::vector<uint8_t> dataMessage(uint32_t crcCode, const std::vector<uint8_t>& data) {
  // The length 0x0001001C is 65564: 28 bytes of fields from the version to the CRC, plus 65536 of
  // data. The CRC is computed with code 2 whatever crcCode says, and it reads kLyrBlockSize bytes,
  // so data must not be shorter.
  return concat({hexBytes("00 00 04 B2 | 00 01 00 1C | 00 00 00 01 | 00 00 00 00 00 00 00 11"
                          "| 00 00 00 00 | 00 01 00 00"),
                 u32(crcCode), u32(Crc32Engine::crc(data.data(), kLyrBlockSize, 2)), data});
}

TEST(BlockReaderFramingTest, MalformedAnswers) {
  AprInitializer apr;
  auto config = std::make_unique<Configuration>();
  setReadDefaults(*config);
  // This test has no cluster fixture, so it installs the global configuration itself before a
  // reader is made and clears it at the end.
  gConfiguration = std::move(config);
  const std::vector<uint8_t> block(kLyrBlockSize, 0x5A);
  // Length 0x0D is 13: four bytes of version, eight of chunk ID and one of status.
  const std::vector<uint8_t> goodStatus =
      hexBytes("00 00 04 B1 | 00 00 00 0D | 00 00 00 00 | 00 00 00 00 00 00 00 11 | 00");
  const struct {
    const char* name;
    uint32_t blocks;  // requested
    // Some answers stop after the eight bytes of type and length. As the server then keeps the
    // connection open, the reader has to refuse them from that header alone; waiting for the rest
    // would run into nextBlock's limit.
    std::vector<uint8_t> answer;
    std::string expected;
  } cases[] = {
      {"data of the wrong length", 1, hexBytes("00 00 04 B2 | 00 01 00 1D"),
       "wrong length of cstocl::readData message from chunkserver, (length: 65565, expected: "
       "65564)"},
      {"status of the wrong length", 1, hexBytes("00 00 04 B1 | 00 00 00 0E"),
       "wrong length of cstocl::readStatus message from chunkserver, (length: 14, expected: 13)"},
      {"unknown type", 1, hexBytes("00 00 04 B5 | 00 00 00 0D"),
       "unknown message 0x4b5 sent by chunkserver"},
      {"data where the status is due", 1,
       concat({dataMessage(2, block), hexBytes("00 00 04 B2 | 00 01 00 1C")}),
       "Unexpected cstocl::readData message received from chunkserver while waiting for "
       "cstocl::readStatus"},
      {"data of version 0", 1,
       concat({hexBytes("00 00 04 B2 | 00 01 00 1C | 00 00 00 00"), std::vector<uint8_t>(24, 0)}),
       "expected packet version 1, got 0"},
      {"status of another chunk", 1,
       concat({dataMessage(2, block),
               hexBytes("00 00 04 B1 | 00 00 00 0D | 00 00 00 00 | 00 00 00 00 00 00 00 12 | 00")}),
       "Malformed cstocl::readStatus message from chunkserver, incorrect chunk ID (got: 18, "
       "expected: 17)"},
      {"no CRC while checks are on", 1, concat({dataMessage(0, block), goodStatus}),
       "CRC for polynomial specicied as 0x0 is not implemented by this client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChunkServer server(c.answer);
    ConnectionPool pool;
    ChunkserverStateRegistry registry;
    ConnectionLimiter limiter(10, 10);
    Multiplexer multiplexer(4);
    // Declared after the pool, registry, limiter and multiplexer, and so destroyed before them.
    // Chunk 0x11 is 17 in the messages, and the foreign 0x12 is 18.
    BlockReader reader(0x11, 1, ChunkPart::standard(), server.address(), {pool, registry, limiter});
    multiplexer.add(reader);
    reader.addRequest(0, c.blocks);
    const std::string failure = failureOf(multiplexer, reader);
    EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    multiplexer.remove(reader);
  }
  // Without checks, a block sent without a CRC is taken.
  gConfiguration->checkReadCrc = false;
  ScriptedChunkServer server(concat({dataMessage(0, block), goodStatus}));
  ConnectionPool pool;
  ChunkserverStateRegistry registry;
  ConnectionLimiter limiter(10, 10);
  Multiplexer multiplexer(4);
  BlockReader reader(0x11, 1, ChunkPart::standard(), server.address(), {pool, registry, limiter});
  multiplexer.add(reader);
  reader.addRequest(0, 1);
  DataCacheBlock taken = nextBlock(multiplexer, reader);
  EXPECT_EQ(taken.data()[100], 0x5A);
  multiplexer.remove(reader);
  gConfiguration.reset();
}

TEST(BlockReaderDeathTest, RequestsOnlyBetweenBlocks) {
  // The scripted server runs a thread, and forking a process with threads is risky. This style
  // starts the test program afresh for the child instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AprInitializer apr;
  ScriptedChunkServer server({});
  ConnectionPool pool;
  ChunkserverStateRegistry registry;
  ConnectionLimiter limiter(10, 10);
  BlockReader reader(1, 1, ChunkPart::standard(), server.address(), {pool, registry, limiter});
  // The statement runs in a child process, so this process's reader stays intact and can be used
  // below.
  EXPECT_DEATH(reader.addRequest(0, 0), "assertion failed: blockCount > 0");
  reader.addRequest(0, 2);
  // Moves the reader out of kFinished; nothing is polled, so it is still receiving when the next
  // request is tried.
  reader.startReceivingBlock();
  EXPECT_DEATH(reader.addRequest(2, 1), "assertion failed: state_ == State::kFinished");
}

}  // namespace
}  // namespace lyr::test

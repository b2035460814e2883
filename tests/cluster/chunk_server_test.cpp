/*
 * Exercises the test cluster's chunk servers over client connections and checks their answers,
 * stored blocks and counters. A test prepares chunks directly in the shared store or by protocol
 * writes, then sends requests from one or more clients. Fault rules are added before the request
 * that is to meet them. In a write, id 0 stands for the status of writeInit and the data blocks
 * are numbered from 1.
 */
#include "tests/cluster/chunk_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <numeric>
#include <random>

#include "core/crc32_engine.h"
#include "core/exception.h"
#include "tests/cluster/chunk_servers.h"
#include "tests/cluster/chunk_test_client.h"

namespace lyr::test {
namespace {

constexpr uint32_t kBlock = kChunkBlockSize;

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and a
// failure can be repeated. Each byte is the low 8 bits of one 32-bit draw.
std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Cuts block `b` out of the data and fills the rest with zeros, as a server returns it. With
// 65,546 bytes, block 1 holds the last 10 bytes and 65,526 zeros; block 2 lies past the end and is
// all zeros.
std::vector<uint8_t> blockOf(const std::vector<uint8_t>& data, uint32_t b) {
  std::vector<uint8_t> block(kBlock, 0);
  // Widening before the multiplication keeps the byte position from wrapping at 32 bits.
  size_t begin = size_t{b} * kBlock;
  if (begin < data.size()) {
    std::copy(data.begin() + begin, data.begin() + std::min(data.size(), begin + kBlock), block.begin());
  }
  return block;
}

// An empty vector counts as all true, so a read that returned no blocks passes this check. Tests
// that rely on it also check the status, the data or the number of heads.
bool allTrue(const std::vector<bool>& values) {
  return std::all_of(values.begin(), values.end(), [](bool v) { return v; });
}

// GoogleTest builds a new fixture for each test, so every test has its own servers_. That is why
// the tests can reuse chunk ids such as 1 and can expect exact counter values.
class ChunkServerTest : public ::testing::Test {
 protected:
  // Small chunks (16 blocks) keep the "whole part" cases cheap.
  ChunkServers servers_{6, 20};
  const ChunkPart kStandard = ChunkPart::standard();

  // Opens a new connection on each call. Tests that pipeline requests or count connections must
  // keep the returned client in a variable instead of calling this again.
  ChunkTestClient client(int server) { return ChunkTestClient(servers_.address(server)); }
  // Puts a single plain copy into the store of one server without going through the write
  // protocol, so that read tests do not depend on writes working.
  void storePlain(uint64_t chunkId, uint32_t version, const std::vector<uint8_t>& data, int server = 0) {
    storeChunk(servers_.store(), chunkId, version, ChunkLayout::plainCopies(1), {server}, data);
  }
  // Sets the kind and the optional block only. Callers narrow the rule by chunk, server or number
  // of uses before they add it.
  ChunkFaultRule rule(ChunkFaultKind kind, std::optional<uint32_t> block = std::nullopt) {
    ChunkFaultRule r;
    r.kind = kind;
    r.block = block;
    return r;
  }
};

// The data travels from server 2 to server 0 to server 1, and the chain gets shorter by one
// address at every hop: server 2 receives {0, 1}, server 0 receives {1} and server 1 an empty one.
TEST_F(ChunkServerTest, PlainChunkWrittenThroughTheChainReadsBackEverywhere) {
  auto data = randomBytes(5 * kBlock, 1);
  std::map<uint16_t, std::vector<uint8_t>> blocks;
  for (uint16_t b = 0; b < 5; ++b) blocks[b] = blockOf(data, b);
  // The client connects to the last location and names the others as the chain.
  auto statuses = client(2).write(10, 1, kStandard, {servers_.address(0), servers_.address(1)}, blocks);
  // One status for writeInit under id 0 and one for each of the 5 blocks.
  ASSERT_EQ(statuses.size(), 6u);
  for (const auto& [writeId, status] : statuses) EXPECT_EQ(status, LyrStatus::kOk) << writeId;

  for (int server : {0, 1, 2}) {
    SCOPED_TRACE(server);
    auto result = client(server).read(10, 1, kStandard, 0, 5);
    EXPECT_EQ(result.status, LyrStatus::kOk);
    EXPECT_EQ(result.data, data);
    EXPECT_TRUE(allTrue(result.crcOk));
    for (uint32_t b = 0; b < 5; ++b) {
      EXPECT_EQ(result.heads[b].chunkId, 10u);
      EXPECT_EQ(result.heads[b].readOffset, b * kBlock);
      EXPECT_EQ(result.heads[b].readSize, kBlock);
    }
  }
  EXPECT_TRUE(servers_.verifyParity(10).ok());
  // Each server passes the data on to the first of the chain it was given.
  auto init = servers_.server(0).counters().requests.front();
  // The reads above reached this server too, but the write came first, so front() is the
  // writeInit.
  EXPECT_EQ(init.type, cltocs::writeInit::kType);
  EXPECT_EQ(init.chain, std::vector<NetworkAddress>{servers_.address(1)});
  EXPECT_TRUE(servers_.server(1).counters().requests.front().chain.empty());
}

// Splits the data into stripes, computes the parity here in the test, writes every part separately
// with an empty chain, and then reassembles the data from the data parts alone.
TEST_F(ChunkServerTest, ErasureCodedChunksWrittenPartByPartVerifyAndReadBack) {
  for (auto [k, m] : std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}, {3, 2}, {5, 4}}) {
    SCOPED_TRACE(std::to_string(k) + "+" + std::to_string(m));
    uint64_t chunkId = 100 + k;
    uint32_t stripes = 3;
    // For 2+1 this is 5 full blocks and 777 bytes, 328,457 in all, so the sixth and last block is
    // mostly padding.
    auto data = randomBytes((stripes * k - 1) * kBlock + 777, k);  // a short last stripe
    std::vector<std::map<uint16_t, std::vector<uint8_t>>> parts(k + m);
    for (uint16_t s = 0; s < stripes; ++s) {
      std::vector<std::vector<uint8_t>> stripe;
      std::vector<const uint8_t*> sources;
      for (uint32_t i = 0; i < k; ++i) {
        stripe.push_back(blockOf(data, s * k + i));
        // The pointer stays valid when `stripe` grows: reallocation moves the inner vectors, and a
        // moved vector keeps its heap buffer. Pointers to the inner vectors themselves would not
        // survive.
        sources.push_back(stripe.back().data());
        // A block wholly past the end of the data would be left unwritten, while the parity would
        // still count it as zeros. With the sizes used here the last block starts 777 bytes before
        // the end, so all of them are written.
        if ((s * k + i) * size_t{kBlock} < data.size()) parts[i][s] = stripe.back();
      }
      std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(kBlock));
      std::vector<uint8_t*> outputs;
      for (auto& p : parity) outputs.push_back(p.data());
      // Parity covers the zero-padded blocks, which matches what the short last block is written
      // as.
      computeParity(sources, outputs);
      for (uint32_t p = 0; p < m; ++p) parts[k + p][s] = parity[p];
    }
    for (uint32_t i = 0; i < k + m; ++i) {
      // Indexes 0 to k-1 are data parts and k to k+m-1 are parity parts, the same numbering that
      // filled `parts`.
      ChunkPart part = i < k ? ChunkPart::erasureData(k, i) : ChunkPart::erasureParity(k, i - k);
      // With 5+4 there are 9 parts for 6 servers, so parts 6, 7 and 8 share servers 0, 1 and 2
      // with other parts of the same chunk.
      auto statuses = client(i % 6).write(chunkId, 7, part, {}, parts[i]);
      for (const auto& [writeId, status] : statuses) EXPECT_EQ(status, LyrStatus::kOk);
    }
    // Several widths share the servers; each chunk is checked alone.
    EXPECT_TRUE(servers_.verifyParity(chunkId).ok());

    std::vector<uint8_t> back;
    for (uint32_t b = 0; b * size_t{kBlock} < data.size(); ++b) {
      // Block b of the data lies in part b % k at position b / k. For k = 3, block 7 is block 2 of
      // part 1. The server index must follow the same rule as in the writes above.
      auto result = client(b % k % 6).read(chunkId, 7, ChunkPart::erasureData(k, b % k), b / k, 1);
      ASSERT_EQ(result.status, LyrStatus::kOk);
      EXPECT_TRUE(allTrue(result.crcOk));
      back.insert(back.end(), result.data.begin(), result.data.end());
    }
    // Reads return whole blocks, so the padding of the last one has to go before comparing: for
    // 2+1, 393,216 bytes are cut to 328,457.
    back.resize(data.size());
    EXPECT_EQ(back, data);
  }
}

// A length shorter than the part is not an error for the reader; only the part's capacity limits a
// read.
TEST_F(ChunkServerTest, ReadsPastTheStoredLengthAreZeroBlocksUpToThePartSize) {
  storePlain(1, 2, randomBytes(kBlock + 10, 4));
  auto result = client(0).read(1, 2, kStandard, 1, 15);  // blocks 1..15 of 16
  EXPECT_EQ(result.status, LyrStatus::kOk);
  ASSERT_EQ(result.heads.size(), 15u);
  EXPECT_TRUE(allTrue(result.crcOk));
  // The read starts at block 1, of which 10 bytes are stored. Everything after those 10 bytes,
  // through block 15, must be zero.
  EXPECT_TRUE(std::all_of(result.data.begin() + 10, result.data.end(), [](uint8_t b) { return b == 0; }));

  // A data part of width 4 in a 16-block chunk holds 4 blocks.
  servers_.store().setVersion({0, 2, ChunkPart::erasureData(4, 3)}, 1);
  // No data was ever stored for this part; setting its version is enough for it to exist and read
  // as 4 blocks. The second read asks for blocks 2 to 4, and 2 + 3 = 5 exceeds the 4 available.
  EXPECT_EQ(client(0).read(2, 1, ChunkPart::erasureData(4, 3), 0, 4).status, LyrStatus::kOk);
  EXPECT_EQ(client(0).read(2, 1, ChunkPart::erasureData(4, 3), 2, 3).status, LyrStatus::kIncorrectSize);
}

TEST_F(ChunkServerTest, RefusedReadsAnswerAStatusOnly) {
  storePlain(1, 2, randomBytes(kBlock, 4));
  struct Case {
    const char* name;
    uint64_t chunkId;
    uint32_t version;
    uint32_t offset;
    uint32_t size;
    uint32_t crcCode;
    LyrStatus expected;
  };
  // Each case departs in one point from a request that would succeed: chunk 1, version 2, offset
  // 0, one block, CRC code 2. This ties the expected status to that single difference.
  for (const Case& c : std::vector<Case>{
           {"no such chunk", 9, 2, 0, kBlock, 2, LyrStatus::kNoSuchChunk},
           {"wrong version", 1, 3, 0, kBlock, 2, LyrStatus::kWrongChunkVersion},
           {"unaligned offset", 1, 2, 100, kBlock, 2, LyrStatus::kIncorrectOffset},
           {"unaligned size", 1, 2, 0, 100, 2, LyrStatus::kIncorrectSize},
           {"past the part", 1, 2, 0, 17 * kBlock, 2, LyrStatus::kIncorrectSize},
           {"unknown CRC code", 1, 2, 0, kBlock, 7, LyrStatus::kInvalidArgument},
       }) {
    SCOPED_TRACE(c.name);
    auto connection = client(0);
    // Sent by hand because the client's read() counts in blocks and cannot express an offset or a
    // size of 100 bytes.
    connection.send(cltocs::read::serialize(c.chunkId, c.version, kStandard, c.offset, c.size, c.crcCode));
    // The first packet received must already be the readStatus, so a data block sent ahead of the
    // refusal would fail here.
    auto reply = cstocl::readStatus::deserialize(connection.receive().bytes());
    EXPECT_EQ(reply.chunkId, c.chunkId);
    EXPECT_EQ(reply.status, c.expected);
  }
}

// All four requests go out before any answer is read, so the order of the answers is decided by
// the server alone.
TEST_F(ChunkServerTest, PipelinedRequestsAreAnsweredInOrderAndCounted) {
  storePlain(1, 2, randomBytes(4 * kBlock, 5));
  storePlain(2, 2, randomBytes(4 * kBlock, 6));
  auto connection = client(0);
  connection.send(cltocs::read::serialize(1, 2, kStandard, 2 * kBlock, 2 * kBlock));
  connection.send(cltocs::read::serialize(2, 2, kStandard, 0, kBlock));
  connection.send(cltocs::reportCrcError::serialize(1, 2, kStandard));
  connection.send(cltocs::read::serialize(1, 2, kStandard, 0, kBlock));
  std::vector<std::pair<uint64_t, uint32_t>> order;  // chunk, offset (readStatus: UINT32_MAX)
  // Seven packets: 2 blocks and a status, then twice 1 block and a status. The CRC report gets no
  // answer, and the read behind it must still be served.
  for (int i = 0; i < 7; ++i) {
    NetworkPacket packet = connection.receive();
    if (packet.header().type == cstocl::readStatus::kType) {
      order.emplace_back(cstocl::readStatus::deserialize(packet.bytes()).chunkId, UINT32_MAX);
    } else {
      auto head = cstocl::readData::deserializeHead(packet.bytes());
      order.emplace_back(head.chunkId, head.readOffset);
    }
  }
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint32_t>>{
                       {1, 2 * kBlock}, {1, 3 * kBlock}, {1, UINT32_MAX}, {2, 0}, {2, UINT32_MAX},
                       {1, 0}, {1, UINT32_MAX}}));
  auto counters = servers_.server(0).counters();
  EXPECT_EQ(counters.connections, 1u);
  EXPECT_EQ(counters.blocksSent, 4u);
  // The three reads and the CRC report are counted together; the report is also listed in
  // crcReports.
  ASSERT_EQ(counters.requests.size(), 4u);
  EXPECT_EQ(counters.requests[0].offset, 2 * kBlock);
  EXPECT_EQ(counters.requests[0].size, 2 * kBlock);
  // The request was serialized without a CRC code, so 2 is the default that serialize() filled in.
  EXPECT_EQ(counters.requests[0].crcCode, 2u);
  ASSERT_EQ(counters.crcReports.size(), 1u);
  EXPECT_EQ(counters.crcReports[0].chunkId, 1u);
  EXPECT_EQ(counters.crcReports[0].chunkVersion, 2u);
}

// The idle client requests 20 * 16 blocks, 20 MiB in all, and never receives. The second client
// uses the same server, so it would get stuck if one blocked send held up the other connections.
TEST_F(ChunkServerTest, AClientThatStopsReadingDoesNotHoldUpOthers) {
  storePlain(1, 1, randomBytes(16 * kBlock, 7));
  auto idle = client(0);
  // Far more than the socket buffers and the server's queue hold.
  for (int i = 0; i < 20; ++i) idle.send(cltocs::read::serialize(1, 1, kStandard, 0, 16 * kBlock));
  auto busy = client(0);
  for (int i = 0; i < 5; ++i) {
    auto result = busy.read(1, 1, kStandard, 0, 16);
    EXPECT_EQ(result.status, LyrStatus::kOk);
  }
}

// Every read fault as a client of the protocol sees it: block 1 of a 3-block read.
TEST_F(ChunkServerTest, ReadFaultsAreVisibleToTheClient) {
  storePlain(1, 1, randomBytes(3 * kBlock, 8));
  struct Case {
    ChunkFaultKind kind;
    size_t blocks;         // blocks received before the end
    bool closed;           // the connection closes instead of a status
    LyrStatus status;      // of the closing readStatus
    std::function<void(const ChunkTestClient::ReadResult&)> check;
  };
  // Uses at() so that a read that ended before block 1 throws here instead of reading past the
  // vector.
  auto headOf = [](const ChunkTestClient::ReadResult& r) { return r.heads.at(1); };
  const std::vector<Case> cases = {
      {ChunkFaultKind::kDelayBlock, 3, false, LyrStatus::kOk, nullptr},
      {ChunkFaultKind::kWrongChunkId, 3, false, LyrStatus::kOk, [&](auto& r) { EXPECT_EQ(headOf(r).chunkId, 2u); }},
      {ChunkFaultKind::kWrongOffset, 3, false, LyrStatus::kOk, [&](auto& r) { EXPECT_EQ(headOf(r).readOffset, 2 * kBlock); }},
      {ChunkFaultKind::kWrongSize, 3, false, LyrStatus::kOk, [&](auto& r) { EXPECT_NE(headOf(r).readSize, kBlock); }},
      {ChunkFaultKind::kWrongCrcCode, 3, false, LyrStatus::kOk, [&](auto& r) { EXPECT_EQ(headOf(r).crcCode, 1u); }},
      {ChunkFaultKind::kWrongCrc, 3, false, LyrStatus::kOk, [&](auto& r) { EXPECT_FALSE(r.crcOk[1]); EXPECT_TRUE(r.crcOk[0]); }},
      {ChunkFaultKind::kStatusInsteadOfData, 1, false, LyrStatus::kChunkLost, nullptr},
      {ChunkFaultKind::kDelayStatus, 3, false, LyrStatus::kOk, nullptr},
      {ChunkFaultKind::kErrorStatus, 3, false, LyrStatus::kChunkLost, nullptr},
      {ChunkFaultKind::kCloseAfterBlocks, 2, true, LyrStatus::kOk, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(chunkFaultKindName(c.kind));
    ChunkFaultRule r = rule(c.kind, 1);
    // Block 1 only makes sense for faults that act on a block. Those acting on the status or the
    // connection have it cleared.
    if (ChunkFaults::phaseOf(c.kind) != ChunkFaultSite::Phase::kBlock) r.block.reset();
    r.chunkId = 1;
    // Gives kCloseAfterBlocks its limit, the 2 blocks its case expects before the connection
    // closes.
    r.count = 2;
    r.status = LyrStatus::kChunkLost;
    r.delay = std::chrono::milliseconds(20);
    // All cases read chunk 1 and no rule is removed, so a rule must be spent after one use or it
    // would also hit the next case.
    r.uses = 1;
    servers_.faults().add(r);
    auto connection = client(0);
    connection.send(cltocs::read::serialize(1, 1, kStandard, 0, 3 * kBlock));
    ChunkTestClient::ReadResult result;
    bool closed = false;
    // Receives packet by packet, since a read may end in a status or in a closed connection. Any
    // std::runtime_error from receive() counts as closed.
    for (;;) {
      NetworkPacket packet;
      try {
        packet = connection.receive();
      } catch (const std::runtime_error&) {
        closed = true;
        break;
      }
      if (packet.header().type == cstocl::readStatus::kType) {
        result.status = cstocl::readStatus::deserialize(packet.bytes()).status;
        break;
      }
      auto head = cstocl::readData::deserializeHead(packet.bytes());
      auto data = packet.bytes().subspan(cstocl::readData::kHeadSize);
      result.heads.push_back(head);
      // Always computes with code 2, whatever the head claims, so a wrong CRC code and a wrong CRC
      // show up as separate faults.
      result.crcOk.push_back(Crc32Engine::crc(data.data(), kBlock, 2) == head.crc);
    }
    EXPECT_EQ(result.heads.size(), c.blocks);
    EXPECT_EQ(closed, c.closed);
    // After a close no status has arrived and result.status still has its initial value, so there
    // is nothing to compare.
    if (!c.closed) {
      EXPECT_EQ(result.status, c.status);
    }
    if (c.check) c.check(result);
  }
}

// Blocks 0 and 1 come through while the rule holds back block 2.
TEST_F(ChunkServerTest, StalledBlockFollowsOnlyWhenTheRuleGoes) {
  storePlain(1, 1, randomBytes(3 * kBlock, 9));
  uint64_t id = servers_.faults().add(rule(ChunkFaultKind::kStallBlock, 2));
  auto connection = client(0);
  connection.send(cltocs::read::serialize(1, 1, kStandard, 0, 3 * kBlock));
  EXPECT_EQ(cstocl::readData::deserializeHead(connection.receive().bytes()).readOffset, 0u);
  EXPECT_EQ(cstocl::readData::deserializeHead(connection.receive().bytes()).readOffset, kBlock);
  // The rule has to go before the next receive, which would otherwise wait for the block being
  // held back.
  servers_.faults().remove(id);
  EXPECT_EQ(cstocl::readData::deserializeHead(connection.receive().bytes()).readOffset, 2 * kBlock);
  EXPECT_EQ(cstocl::readStatus::deserialize(connection.receive().bytes()).status, LyrStatus::kOk);
}

TEST_F(ChunkServerTest, CorruptedStoredBlockKeepsItsCrc) {
  storePlain(1, 1, randomBytes(2 * kBlock, 10));
  // Alters the stored data but not the stored CRC, so the server sends a CRC that no longer fits.
  // Block 0 shows that the damage stays within one block.
  servers_.store().corruptBlock({0, 1, kStandard}, 1, 5);
  auto result = client(0).read(1, 1, kStandard, 0, 2);
  EXPECT_EQ(result.crcOk, (std::vector<bool>{true, false}));
}

// Sends one valid block and four faulty ones over the same connection. A refused block does not
// end the write: each later one is still judged and answered under its own id.
TEST_F(ChunkServerTest, WriteChecksEachBlock) {
  servers_.store().setVersion({0, 3, kStandard}, 4);
  auto good = randomBytes(100, 11);
  struct Case {
    const char* name;
    NetworkPacket packet;
    LyrStatus expected;
  };
  std::vector<Case> cases;
  cases.push_back({"good", ChunkTestClient::writeData(3, 1, 0, 4096, good), LyrStatus::kOk});
  cases.push_back({"bad CRC", ChunkTestClient::writeData(3, 2, 0, 0, good, 12345), LyrStatus::kCrcError});
  cases.push_back({"other chunk", ChunkTestClient::writeData(4, 3, 0, 0, good), LyrStatus::kIncorrectChunkId});
  // 100 bytes starting 50 before the end of the block run 50 bytes past it.
  cases.push_back({"past the block", ChunkTestClient::writeData(3, 4, 0, kBlock - 50, good), LyrStatus::kIncorrectOffset});
  // The part has blocks 0 to 15, so 16 is the first number out of range.
  cases.push_back({"past the part", ChunkTestClient::writeData(3, 5, 16, 0, good), LyrStatus::kIncorrectBlockNumber});
  auto connection = client(0);
  connection.send(cltocs::writeInit::serialize(3, 4, kStandard, {}));
  EXPECT_EQ(cstocl::writeStatus::deserialize(connection.receive().bytes()).status, LyrStatus::kOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection.send(c.packet);
    auto reply = cstocl::writeStatus::deserialize(connection.receive().bytes());
    // The write id follows 12 bytes of header and 8 of chunk id, so it fills bytes 20 to 23 with
    // the lowest byte last. Comparing that one byte works for ids below 256.
    EXPECT_EQ(reply.writeId, c.packet.bytes()[23]);
    EXPECT_EQ(reply.status, c.expected);
  }
  connection.send(cltocs::writeEnd::serialize(3));
  // writeEnd is not answered, so this relies on the block having been stored before its kOk was
  // sent.
  auto stored = servers_.store().block({0, 3, kStandard}, 0);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::equal(good.begin(), good.end(), stored->data.begin() + 4096));
  // 4096 + 100: the good write alone sets the length, and the refused ones leave it as it was.
  EXPECT_EQ(servers_.store().length({0, 3, kStandard}), 4196u);
  EXPECT_EQ(servers_.server(0).counters().blocksWritten, 1u);

  // A write at another version is refused at its start.
  auto other = client(0);
  other.send(cltocs::writeInit::serialize(3, 5, kStandard, {}));
  EXPECT_EQ(cstocl::writeStatus::deserialize(other.receive().bytes()).status, LyrStatus::kWrongChunkVersion);
}

// A write opened at a version the master has raised since (a later lock) or on a part that
// was moved away stores nothing more, partial blocks and whole ones alike: a late block of an
// abandoned write never lands over what a later write stored.
TEST_F(ChunkServerTest, AWriteOvertakenByTheMasterStoresNothingMore) {
  const ChunkPartKey key{0, 6, kStandard};
  struct Case {
    const char* name;
    std::function<void()> overtake;
    LyrStatus expected;
  };
  const std::vector<Case> cases = {
      {"version raised", [&] { servers_.store().setVersion(key, 5); }, LyrStatus::kWrongChunkVersion},
      {"part moved away", [&] { servers_.store().erase(key); }, LyrStatus::kNoSuchChunk},
  };
  const auto first = randomBytes(kBlock, 13);
  const auto late = randomBytes(kBlock, 14);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the part at another version or removed it, so each case starts again
    // from an empty part at version 4.
    servers_.store().erase(key);
    servers_.store().setVersion(key, 4);
    auto connection = client(0);
    connection.send(cltocs::writeInit::serialize(6, 4, kStandard, {}));
    connection.send(ChunkTestClient::writeData(6, 1, 0, 0, first));
    // Both answers are awaited before the master steps in. Otherwise the first block might still
    // be in progress and its status would depend on timing.
    for (uint32_t id : {0u, 1u}) {
      auto reply = cstocl::writeStatus::deserialize(connection.receive().bytes());
      EXPECT_EQ(reply.writeId, id);
      EXPECT_EQ(reply.status, LyrStatus::kOk);
    }
    c.overtake();
    // Taken after the overtaking, so it holds the first block when only the version rose and is
    // empty when the part was erased. The late writes must leave either state unchanged.
    const auto stored = servers_.store().block(key, 0);
    connection.send(ChunkTestClient::writeData(6, 2, 0, 0, late));  // whole block
    connection.send(ChunkTestClient::writeData(6, 3, 0, 100, std::span(late).first(100)));
    connection.send(ChunkTestClient::writeData(6, 4, 1, 0, std::span(late).first(100)));
    for (uint32_t id : {2u, 3u, 4u}) {
      auto reply = cstocl::writeStatus::deserialize(connection.receive().bytes());
      EXPECT_EQ(reply.writeId, id);
      EXPECT_EQ(reply.status, c.expected);
    }
    EXPECT_EQ(servers_.store().block(key, 0), stored);
    EXPECT_FALSE(servers_.store().block(key, 1));
  }
}

// Two blocks are written and the acknowledgement of the first, write id 1, is disturbed. The id 0
// answer to writeInit and the acknowledgement of id 2 must stay correct in every case.
TEST_F(ChunkServerTest, AcknowledgementFaults) {
  auto block = randomBytes(kBlock, 12);
  struct Case {
    ChunkFaultKind kind;
    std::vector<std::pair<uint32_t, LyrStatus>> expected;  // in arrival order
  };
  const std::vector<Case> cases = {
      {ChunkFaultKind::kAckDelay, {{0, LyrStatus::kOk}, {1, LyrStatus::kOk}, {2, LyrStatus::kOk}}},
      {ChunkFaultKind::kAckOutOfOrder, {{0, LyrStatus::kOk}, {2, LyrStatus::kOk}, {1, LyrStatus::kOk}}},
      {ChunkFaultKind::kAckUnknownId, {{0, LyrStatus::kOk}, {1000001, LyrStatus::kOk}, {2, LyrStatus::kOk}}},
      {ChunkFaultKind::kAckError, {{0, LyrStatus::kOk}, {1, LyrStatus::kNoSpace}, {2, LyrStatus::kOk}}},
      {ChunkFaultKind::kAckErrorLate, {{0, LyrStatus::kOk}, {2, LyrStatus::kOk}, {1, LyrStatus::kNoSpace}}},
  };
  uint64_t chunkId = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(chunkFaultKindName(c.kind));
    ChunkFaultRule r = rule(c.kind, 0);  // the first block's acknowledgement
    // These rules have no limit on uses and stay in place, so each case writes a chunk of its own,
    // 21 to 25, to keep clear of the earlier rules.
    r.chunkId = ++chunkId;
    r.status = LyrStatus::kNoSpace;
    r.delay = std::chrono::milliseconds(20);
    servers_.faults().add(r);
    auto connection = client(1);
    connection.send(cltocs::writeInit::serialize(chunkId, 1, kStandard, {}));
    connection.send(ChunkTestClient::writeData(chunkId, 1, 0, 0, block));
    // Sent without waiting for the first acknowledgement: the out-of-order and late cases expect
    // it after this block's, so waiting for it here would stall the test.
    connection.send(ChunkTestClient::writeData(chunkId, 2, 1, 0, block));
    std::vector<std::pair<uint32_t, LyrStatus>> arrived;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      auto reply = cstocl::writeStatus::deserialize(connection.receive().bytes());
      arrived.emplace_back(reply.writeId, reply.status);
    }
    EXPECT_EQ(arrived, c.expected);
  }
}

TEST_F(ChunkServerTest, ChainToAServerThatIsDownFailsTheWrite) {
  servers_.server(3).kill();
  auto connection = client(2);
  connection.send(cltocs::writeInit::serialize(5, 1, kStandard, {servers_.address(3)}));
  EXPECT_EQ(cstocl::writeStatus::deserialize(connection.receive().bytes()).status, LyrStatus::kCantConnect);
  // The chain's own failure travels back as the status of the block it failed.
  ChunkFaultRule r = rule(ChunkFaultKind::kAckError, 0);
  // Limits the fault to the second server of the chain. The client talks to server 0, so kNoSpace
  // can only reach it by being passed back.
  r.server = 1;
  r.status = LyrStatus::kNoSpace;
  servers_.faults().add(r);
  std::map<uint16_t, std::vector<uint8_t>> blocks{{0, randomBytes(10, 1)}, {1, randomBytes(10, 2)}};
  auto statuses = client(0).write(6, 1, kStandard, {servers_.address(1)}, blocks);
  // The map is keyed by write id, so this checks which block failed and not the order of arrival.
  EXPECT_EQ(statuses, (std::map<uint32_t, LyrStatus>{{0, LyrStatus::kOk}, {1, LyrStatus::kNoSpace}, {2, LyrStatus::kOk}}));
}

// Takes one server through three ways of being unreachable and checks after each that it serves
// again. The stored chunk must outlast the kill and restart.
TEST_F(ChunkServerTest, KillRefuseAndNeverAccept) {
  storePlain(1, 1, randomBytes(kBlock, 13), 4);
  ChunkServer& server = servers_.server(4);
  NetworkAddress address = server.address();
  auto before = client(4);
  EXPECT_EQ(before.read(1, 1, kStandard, 0, 1).status, LyrStatus::kOk);
  server.kill();
  EXPECT_TRUE(before.waitForClose());
  // The braces matter: with parentheses the statement would declare a new variable named `address`
  // instead of connecting to it.
  EXPECT_THROW(ChunkTestClient{address}, Exception);
  server.restart();
  // A restarted server must keep its address, because clients and chains hold on to the one they
  // were given.
  EXPECT_EQ(server.address(), address);
  EXPECT_EQ(client(4).read(1, 1, kStandard, 0, 1).status, LyrStatus::kOk);

  auto open = client(4);
  EXPECT_EQ(open.read(1, 1, kStandard, 0, 1).status, LyrStatus::kOk);  // accepted by now
  server.setRefuseConnections(true);
  EXPECT_THROW(ChunkTestClient{address}, Exception);
  EXPECT_EQ(open.read(1, 1, kStandard, 0, 1).status, LyrStatus::kOk);  // open connections go on
  server.setRefuseConnections(false);
  EXPECT_EQ(client(4).read(1, 1, kStandard, 0, 1).status, LyrStatus::kOk);

  server.setNeverAccept(true);
  EXPECT_THROW(ChunkTestClient(address, std::chrono::milliseconds(300)), Exception);
  server.setNeverAccept(false);
  EXPECT_EQ(client(4).read(1, 1, kStandard, 0, 1).status, LyrStatus::kOk);
  // Counts `before`, `open` and the three temporary clients that succeeded. The three failed
  // attempts are not counted, and the restart does not reset the counter.
  EXPECT_EQ(server.counters().connections, 5u);
}

// Checks the result and not the time taken, so a busy machine cannot make it fail.
TEST_F(ChunkServerTest, SlowServerStillDeliversEverything) {
  storePlain(1, 1, randomBytes(4 * kBlock, 14), 5);
  servers_.server(5).setSlow(8 * kBlock, std::chrono::milliseconds(10));
  auto result = client(5).read(1, 1, kStandard, 0, 4);
  EXPECT_EQ(result.status, LyrStatus::kOk);
  EXPECT_TRUE(allTrue(result.crcOk));
}

// A hung server keeps its connections and accepts new ones, but serves nothing until it
// resumes; then it answers what waited.
TEST_F(ChunkServerTest, AHungServerAnswersNothingUntilItResumes) {
  storePlain(1, 1, randomBytes(kBlock, 15), 3);
  ChunkServer& server = servers_.server(3);
  auto open = client(3);
  // Completes one read before the hang, which proves the connection was accepted and sets the
  // request counter to 1.
  EXPECT_EQ(open.read(1, 1, kStandard, 0, 1).status, LyrStatus::kOk);
  server.hang();
  ASSERT_TRUE(server.hungSince().has_value());
  open.send(cltocs::read::serialize(1, 1, kStandard, 0, kBlock));
  auto late = client(3);  // accepted while hung
  late.send(cltocs::read::serialize(1, 1, kStandard, 0, kBlock));
  // That nothing happens cannot be waited for, so the server gets 200 ms in which a wrongly served
  // request would show up in the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.counters().requests.size(), 1u);  // the reads wait unserved
  server.resume();
  EXPECT_FALSE(server.hungSince().has_value());
  // Each connection gets its block and then its status. Both requests were sent before resume(),
  // so these answers belong to requests that waited.
  for (ChunkTestClient* connection : {&open, &late}) {
    EXPECT_EQ(cstocl::readData::deserializeHead(connection->receive().bytes()).readOffset, 0u);
    EXPECT_EQ(cstocl::readStatus::deserialize(connection->receive().bytes()).status, LyrStatus::kOk);
  }
  // Hanging is a state apart from being killed, and resuming must not leave the server marked as
  // dead.
  EXPECT_FALSE(server.killed());
}

}  // namespace
}  // namespace lyr::test

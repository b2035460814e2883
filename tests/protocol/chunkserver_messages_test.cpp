/*
 * Compares the packets exchanged with a chunkserver against bytes written out by hand. Requests
 * are serialized and their frames compared whole; replies are decoded from hex and their fields
 * checked, then damaged in length, version or type to see the exact error text. Each packet starts
 * with a four-byte type and a four-byte length, followed by a version word and the chunk id. Heads
 * of data packets are treated apart from the rest, because the block data travels behind them.
 */
#include <gtest/gtest.h>

#include "protocol/chunkserver_read_messages.h"
#include "protocol/chunkserver_write_messages.h"
#include "tests/protocol/reply_test_util.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::expectPrefixesAndTrailingByteRefused;
using test::expectThrowWithText;
using test::hexBytes;

// Every byte differs, so a swapped or shifted byte shows up in the comparison.
constexpr uint64_t kChunkId = 0x0102030405060708;
constexpr uint32_t kBlock = 65536;

TEST(ChunkserverMessagesTest, RequestsMatchTheirBytes) {
  struct Case {
    const char* name;
    NetworkPacket packet;
    const char* hex;
  };
  // The length field counts what follows the eight bytes of type and length. The first read has 4
  // + 8 + 4 + 1 + 4 + 4 + 4 = 29 = 0x1D; a two-byte part makes it 0x1E. A writeData head announces
  // the data too, although the frame built here does not hold it: 34 bytes of fields plus 100 of
  // data is 0x86, and with a whole block 0x00010022. In writeInit a count precedes the chain, and
  // each entry takes six bytes, four for the address and two for the port.
  const Case cases[] = {
      {"read 3 blocks from block 5 of a standard part",
       cltocs::read::serialize(kChunkId, 10, ChunkPart::standard(), 5 * kBlock, 3 * kBlock),
       "00 00 04 B0 00 00 00 1D | 00 00 00 01 | 01 02 03 04 05 06 07 08 | 00 00 00 0A | 00 |"
       "00 05 00 00 | 00 03 00 00 | 00 00 00 02"},
      {"read of a part with a two-byte form",
       cltocs::read::serialize(kChunkId, 10, ChunkPart::erasureParity(2, 1), 0, kBlock),
       "00 00 04 B0 00 00 00 1E | 00 00 00 01 | 01 02 03 04 05 06 07 08 | 00 00 00 0A | 82 81 |"
       "00 00 00 00 | 00 01 00 00 | 00 00 00 02"},
      {"reportCrcError one-byte part",
       cltocs::reportCrcError::serialize(kChunkId, 10, ChunkPart::erasureData(3, 2)),
       "00 00 04 BE 00 00 00 11 | 00 00 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 0A | 24"},
      {"reportCrcError two-byte part",
       cltocs::reportCrcError::serialize(kChunkId, 10, ChunkPart::erasureData(11, 0)),
       "00 00 04 BE 00 00 00 12 | 00 00 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 0A | 8B 00"},
      {"writeInit with a chain of two",
       cltocs::writeInit::serialize(kChunkId, 10, ChunkPart::erasureData(4, 0),
                                    {{0x0A000001, 9422}, {0xC0A80102, 8080}}),
       "00 00 04 BA 00 00 00 21 | 00 00 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 0A | 2D |"
       "00 00 00 02 | 0A 00 00 01 24 CE | C0 A8 01 02 1F 90"},
      {"writeInit alone, wide stripe",
       cltocs::writeInit::serialize(kChunkId, 10, ChunkPart::erasureData(12, 3), {}),
       "00 00 04 BA 00 00 00 16 | 00 00 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 0A | 8C 03 |"
       "00 00 00 00"},
      {"writeData head of 100 bytes at 4096 of block 7",
       cltocs::writeData::serializeHead(kChunkId, 1, 7, 4096, 100, 0x12345678),
       "00 00 04 BC 00 00 00 86 | 00 00 00 01 | 01 02 03 04 05 06 07 08 | 00 00 00 01 | 00 07 |"
       "00 00 10 00 | 00 00 00 64 | 00 00 00 02 | 12 34 56 78"},
      {"writeData head of a whole block",
       cltocs::writeData::serializeHead(kChunkId, 0xFFFFFFFF, 0xFFFF, 0, kBlock, 0),
       "00 00 04 BC 00 01 00 22 | 00 00 00 01 | 01 02 03 04 05 06 07 08 | FF FF FF FF | FF FF |"
       "00 00 00 00 | 00 01 00 00 | 00 00 00 02 | 00 00 00 00"},
      {"writeEnd", cltocs::writeEnd::serialize(kChunkId),
       "00 00 04 BD 00 00 00 0C | 00 00 00 00 | 01 02 03 04 05 06 07 08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packet.frame(), hexBytes(c.hex));
  }
}

TEST(ChunkserverMessagesTest, StatusesDecode) {
  struct Case {
    const char* name;
    const char* hex;
    uint32_t writeId;
    LyrStatus status;
  };
  // A status byte the client does not know, here 0xC8 = 200, is turned into status 73 instead of
  // being refused. The last row has 0 in the length field and still decodes, so the decoder relies
  // on the size of the buffer and not on that field.
  const Case cases[] = {
      {"success", "00 00 04 BB 00 00 00 11 | 00 00 00 00 | 01 02 03 04 05 06 07 08 |"
                  "00 00 00 02 | 00",
       2, LyrStatus::kOk},
      {"unknown status", "00 00 04 BB 00 00 00 11 | 00 00 00 00 | 01 02 03 04 05 06 07 08 |"
                         "00 00 00 00 | C8",
       0, LyrStatus{73}},
      {"length field not examined",
       "00 00 04 BB 00 00 00 00 | 00 00 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 03 | 0D", 3,
       LyrStatus{13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = hexBytes(c.hex);
    auto reply = cstocl::writeStatus::deserialize(bytes);
    EXPECT_EQ(reply.chunkId, kChunkId);
    EXPECT_EQ(reply.writeId, c.writeId);
    EXPECT_EQ(reply.status, c.status);
    expectPrefixesAndTrailingByteRefused(bytes, cstocl::writeStatus::deserialize);
  }

  // This reply has no write id, so its payload is 4 + 8 + 1 = 13 bytes. Unknown status bytes
  // become 73 here as well.
  auto read = hexBytes("00 00 04 B1 00 00 00 0D | 00 00 00 00 | 01 02 03 04 05 06 07 08 | C8");
  auto readReply = cstocl::readStatus::deserialize(read);
  EXPECT_EQ(readReply.chunkId, kChunkId);
  EXPECT_EQ(readReply.status, LyrStatus{73});
  expectPrefixesAndTrailingByteRefused(read, cstocl::readStatus::deserialize);
}

TEST(ChunkserverMessagesTest, ReadDataHeadDecodes) {
  // The length 0x0001001C is 28 bytes of head fields plus the 65536 bytes of the block, so it is
  // larger than the buffer given here. The decoder has to accept a head that arrives before its
  // data.
  auto head = hexBytes(
      "00 00 04 B2 00 01 00 1C | 00 00 00 01 | 01 02 03 04 05 06 07 08 | 00 05 00 00 |"
      "00 01 00 00 | 00 00 00 02 | DE AD BE EF");
  cstocl::readData::Head expected{kChunkId, 5 * kBlock, kBlock, kCrcCodeCrc32c, 0xDEADBEEF};
  EXPECT_EQ(cstocl::readData::deserializeHead(head), expected);

  // The data after the head is the block itself.
  auto whole = head;
  // Here the block follows in the same buffer. Unlike the status decoders, this one must not
  // insist that the buffer ends after its last field.
  whole.resize(head.size() + kBlock, 0xAB);
  EXPECT_EQ(cstocl::readData::deserializeHead(whole), expected);

  // Every cut from 0 to 35 bytes is tried, so a missing byte is noticed in whichever field it
  // falls, including the type and length at the front.
  for (size_t length = 0; length < head.size(); ++length) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> prefix(head.begin(), head.begin() + length);
    expectThrowWithText<IncorrectDeserializationException>(
        [&] { cstocl::readData::deserializeHead(prefix); }, wire_text::kUnexpectedEnd);
  }
}

TEST(ChunkserverMessagesTest, MalformedRepliesAreRefused) {
  struct Case {
    const char* name;
    test::PacketReaderFn read;
    const char* hex;
    const char* text;
  };
  // The decoded value is dropped, because these rows only look at the exception.
  auto writeStatus = [](auto p) { cstocl::writeStatus::deserialize(p); };
  // In the first row the length field 0x12 = 18 matches the 26 bytes present, so the refusal comes
  // from the surplus byte itself. The third row is four bytes shorter than a write status, yet the
  // error names the type, 0x04B1 = 1201 instead of 0x04BB = 1211: the type is examined before the
  // fields run out. Data heads carry version 1 and statuses version 0, so each is given the
  // other's version.
  const Case cases[] = {
      {"write status of 26 bytes", writeStatus,
       "00 00 04 BB 00 00 00 12 | 00 00 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 02 | 00 00",
       "buffer longer than expected"},
      {"write status of version 1", writeStatus,
       "00 00 04 BB 00 00 00 11 | 00 00 00 01 | 01 02 03 04 05 06 07 08 | 00 00 00 02 | 00",
       "expected packet version 0, got 1"},
      {"read status where a write status was expected", writeStatus,
       "00 00 04 B1 00 00 00 0D | 00 00 00 00 | 01 02 03 04 05 06 07 08 | 00",
       "unexpected packet type #1201 while trying to deserialize cstocl::writeStatus (#1211)"},
      {"read status of version 1", [](auto p) { cstocl::readStatus::deserialize(p); },
       "00 00 04 B1 00 00 00 0D | 00 00 00 01 | 01 02 03 04 05 06 07 08 | 00",
       "expected packet version 0, got 1"},
      {"read data of version 0", [](auto p) { cstocl::readData::deserializeHead(p); },
       "00 00 04 B2 00 01 00 1C | 00 00 00 00 | 01 02 03 04 05 06 07 08 | 00 05 00 00 |"
       "00 01 00 00 | 00 00 00 02 | DE AD BE EF",
       "expected packet version 1, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = hexBytes(c.hex);
    expectThrowWithText<IncorrectDeserializationException>([&] { c.read(bytes); }, c.text);
  }
}

}  // namespace
}  // namespace lyr

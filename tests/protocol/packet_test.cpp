/*
 * Checks how packets are framed: an eight-byte header of type and payload length, then, for
 * versioned types, a version word before the message id. Builders are compared with fixed bytes,
 * and the readers are run on good, truncated, mistyped and oversized input. Types up to 1000 are
 * legacy and have no version word. The builder stops at type 20000, yet the readers treat higher
 * types as versioned too.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <memory>

#include "core/stats_registry.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::expectThrowWithText;
using test::hexBytes;

std::vector<uint8_t> frameOf(const NetworkPacket& packet) { return packet.frame(); }

TEST(PacketTest, BuildersWriteHeaderAndFields) {
  struct Case {
    const char* name;
    NetworkPacket packet;
    const char* hex;
  };
  // The legacy request has its message id right after the header. The versioned one puts the
  // version first, and its length hex 14 is 4 + 4 + 4 + 1 + 7 = 20, the text taking a four-byte
  // length, two letters and a zero.
  const Case cases[] = {
      {"keep-alive", serializeHeaderOnlyPacket(0), "00 00 00 00 00 00 00 00"},
      {"server information", serializeHeaderOnlyPacket(510), "00 00 01 FE 00 00 00 00"},
      {"single u32", serializeSingleU32Packet(4005, 0), "00 00 0F A5 00 00 00 04 00 00 00 00"},
      {"legacy request", buildPacket(402, kMessageIdPlaceholder),
       "00 00 01 92 00 00 00 04 DE AD 70 AD"},
      {"versioned request",
       buildVersionedPacket(1001, 2, kMessageIdPlaceholder, uint32_t{7}, uint8_t{1},
                            std::string("ab")),
       "00 00 03 E9 00 00 00 14 | 00 00 00 02 | DE AD 70 AD | 00 00 00 07 | 01 |"
       " 00 00 00 03 61 62 00"},
      {"highest versioned type", buildVersionedPacket(20000, 0), "00 00 4E 20 00 00 00 04 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frameOf(c.packet), hexBytes(c.hex));
  }
}

TEST(PacketTest, VersionedBuilderRefusesLegacyAndOutOfRangeTypes) {
  // 1000 and 20001 are the nearest types outside the accepted range of 1001 to 20000; the table
  // above builds both 1001 and 20000.
  const char* expression =
      "assertion failed: type >= PacketHeader::kMinLyrPacketType && "
      "type <= PacketHeader::kMaxLyrPacketType";
  EXPECT_DEATH(buildVersionedPacket(1000, 0), expression);
  EXPECT_DEATH(buildVersionedPacket(20001, 0), expression);
}

TEST(PacketTest, HeaderAndVersionReaders) {
  auto packet = hexBytes("00 00 0F A6 00 00 00 05 00 00 00 03 0C");
  EXPECT_EQ(deserializePacketHeader(packet), (PacketHeader{4006, 5}));
  EXPECT_EQ(deserializePacketVersion(packet), 3u);
  verifyPacketVersion(packet, 3);
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { verifyPacketVersion(packet, 1); }, "expected packet version 1, got 3");
  // Seven bytes are one short of the header; the eleven below are one short of the end of the
  // version word.
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { deserializePacketHeader(hexBytes("00 00 0F A6 00 00 00")); },
      "can't deserialize, unexpected end of buffer");
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { deserializePacketVersion(hexBytes("00 00 0F A6 00 00 00 05 00 00 00")); },
      "can't deserialize, unexpected end of buffer");
}

TEST(PacketTest, TypeCheckNamesBothTypes) {
  auto packet = hexBytes("00 00 0F AC 00 00 00 00");
  verifyPacketType(packet, 4012, "matoan::error");
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { verifyPacketType(packet, 479, "matocl::getxattr"); },
      "unexpected packet type #4012 while trying to deserialize matocl::getxattr (#479)");
}

TEST(PacketTest, OpenReplyPositionsAfterTheVersionWord) {
  auto versioned = hexBytes("00 00 0F A6 00 00 00 05 00 00 00 00 0C");
  WireReader r = openReply(versioned, 4006, "matocl::chunkSizeBits", 0);
  EXPECT_EQ(r.u8(), 0x0C);
  r.expectEnd();
  // A type above the versioned range still reads as versioned.
  auto high = hexBytes("00 00 61 A8 00 00 00 05 00 00 00 00 0C");
  // The type is 25000. Of its five payload bytes the version takes four, leaving one.
  EXPECT_EQ(openPayload(high).bytesLeft(), 1u);
  auto legacy = hexBytes("00 00 01 FF 00 00 00 02 01 02");
  // Legacy type 511 is opened without an expected version, and reading starts right behind the
  // header.
  WireReader l = openReply(legacy, 511, "matocl::info");
  EXPECT_EQ(l.u16(), 0x0102);
}

TEST(PacketTest, MessageIdOffsetsByFamily) {
  // Type 1000 takes its id from the first payload word, 2A or 42. Types 1001 and 25000 skip that
  // word as the version and use the second, 7.
  auto legacy = NetworkPacket(hexBytes("00 00 03 E8 00 00 00 04 00 00 00 2A"));
  EXPECT_EQ(legacy.getMessageId(), 42u);
  auto versioned = NetworkPacket(hexBytes("00 00 03 E9 00 00 00 08 00 00 00 2A 00 00 00 07"));
  EXPECT_EQ(versioned.getMessageId(), 7u);
  auto high = NetworkPacket(hexBytes("00 00 61 A8 00 00 00 08 00 00 00 2A 00 00 00 07"));
  EXPECT_EQ(high.getMessageId(), 7u);

  expectThrowWithText<IncorrectDeserializationException>(
      [] { NetworkPacket(hexBytes("00 00 03 E8 00 00 00 00")).getMessageId(); },
      "can't deserialize, unexpected end of buffer");
  expectThrowWithText<IncorrectDeserializationException>(
      [] { NetworkPacket(hexBytes("00 00 03 E9 00 00 00 04 00 00 00 01")).getMessageId(); },
      "can't deserialize, unexpected end of buffer");
}

TEST(PacketTest, SetMessageIdReplacesOnlyTheExpectedId) {
  NetworkPacket request = buildVersionedPacket(4400, 1, kMessageIdPlaceholder, uint8_t{9});
  // The first argument is the id the packet must hold now. The placeholder is replaced once, after
  // which 5 has to be named to change it again.
  request.setMessageId(kMessageIdPlaceholder, 5);
  EXPECT_EQ(frameOf(request), hexBytes("00 00 11 30 00 00 00 09 00 00 00 01 00 00 00 05 09"));
  request.setMessageId(5, 6);
  EXPECT_EQ(request.getMessageId(), 6u);

  NetworkPacket seven = buildPacket(402, uint32_t{7});
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { seven.setMessageId(kMessageIdPlaceholder, 8); },
      "expected packet ID 3735908525 when setting packet message ID, got 7");
  // The refused change must leave the packet as it was.
  EXPECT_EQ(frameOf(seven), hexBytes("00 00 01 92 00 00 00 04 00 00 00 07"));
}

TEST(PacketTest, EveryPacketObjectCountsUntilDestroyed) {
  auto& live = StatsRegistry::instance().getCounter("objects.NetworkPacket");
  // The counter is shared by the whole process, so the test compares with its starting value and
  // not with zero.
  const uint64_t before = live.load();
  {
    auto packet = std::make_unique<NetworkPacket>(serializeHeaderOnlyPacket(510));
    EXPECT_EQ(live.load(), before + 1);
    NetworkPacket copy = *packet;
    EXPECT_EQ(live.load(), before + 2);
    // Moving adds an object and ends none: the emptied source counts until reset destroys it,
    // which takes the total from three back to two.
    NetworkPacket moved = std::move(*packet);
    EXPECT_EQ(live.load(), before + 3);
    EXPECT_TRUE(packet->empty());
    EXPECT_EQ(moved.frame(), copy.frame());
    packet.reset();
    EXPECT_EQ(live.load(), before + 2);
  }
  EXPECT_EQ(live.load(), before);
}

// The size limits are checked on the size alone, so the big buffers are mapped, not filled.
TEST(PacketTest, OversizedPacketsAreRefused) {
  const size_t size = kMaxPayloadSize + 13;
  // Anonymous mappings read as zeros, which is why type and version come out as 0 below.
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  std::span<const uint8_t> all(static_cast<const uint8_t*>(mapping), size);
  const std::string tooMuch = "can't deserialize, too much data";
  EXPECT_EQ(deserializePacketHeader(all.first(kMaxPayloadSize)).type, 0u);
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { deserializePacketHeader(all.first(kMaxPayloadSize + 1)); }, tooMuch);
  // The header reader limits the whole buffer, but this one limits only what follows the
  // eight-byte header, so its largest accepted size is eight bytes higher.
  EXPECT_EQ(deserializePacketVersion(all.first(kMaxPayloadSize + 8)), 0u);
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { deserializePacketVersion(all.first(kMaxPayloadSize + 9)); }, tooMuch);
  munmap(mapping, size);
}

}  // namespace
}  // namespace lyr

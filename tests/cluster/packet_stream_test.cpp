/*
 * Feeds hand-made frames to the stream and checks the packets that come out, for odd splits, for
 * the payload limit and for the step from TLS back to plain text. The TLS records are imitations
 * that unwrap() opens by dropping their header, so no keys or handshake are needed.
 */
#include "tests/cluster/packet_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/wire_limits.h"

namespace lyr::test {
namespace {

std::vector<uint8_t> frame(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes;
  // Type and length are written as big-endian words, highest byte first.
  for (uint32_t field : {type, static_cast<uint32_t>(payload.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(field >> shift));
  }
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// A stand-in TLS record: the 5-byte record header, then the data in clear.
std::vector<uint8_t> record(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes{23, 3, 3, uint8_t(data.size() >> 8), uint8_t(data.size())};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

void unwrap(std::span<const uint8_t> whole, std::vector<uint8_t>& plaintext) {
  plaintext.insert(plaintext.end(), whole.begin() + 5, whole.end());
}

TEST(PacketStream, CutsPacketsHoweverTheBytesArrive) {
  std::vector<uint8_t> bytes = frame(1001, {});
  const std::vector<uint8_t> second = frame(21, {1, 2, 3});
  bytes.insert(bytes.end(), second.begin(), second.end());
  // The packets are 8 and 11 bytes long. Pieces of 7 split the first header, 8 end exactly with
  // the first packet, 9 run into the second, and the last size brings both at once.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, bytes.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    PacketStream stream;
    std::vector<std::vector<uint8_t>> packets;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      stream.append(
          std::span<const uint8_t>(bytes).subspan(at, std::min(piece, bytes.size() - at)));
      while (auto packet = stream.next()) packets.push_back(packet->frame());
    }
    EXPECT_EQ(packets, (std::vector<std::vector<uint8_t>>{frame(1001, {}), second}));
  }
}

TEST(PacketStream, RefusesAPayloadOverTheLimitFromItsHeader) {
  PacketStream largest;
  std::vector<uint8_t> header = frame(21, {});
  // Sets just the top byte of the length, which equals the limit only while the limit is a
  // multiple of 2 to the power 24.
  header[4] = uint8_t(kMaxPayloadSize >> 24);
  largest.append(header);
  EXPECT_FALSE(largest.next());  // waits for the rest

  PacketStream tooLong;
  // The lowest byte makes the length one more than the limit.
  header[7] = 1;
  tooLong.append(header);
  EXPECT_THROW(tooLong.next(), OversizedPacketError);
}

TEST(PacketStream, LeavesTlsRightAfterAPacketAndGoesOnInPlainText) {
  PacketStream stream;
  stream.startTls(unwrap);
  std::vector<uint8_t> bytes = record(frame(4403, {7}));
  const std::vector<uint8_t> plain = frame(1001, {8, 9});
  // The plain packet arrives in the same append as the record, so it must wait untouched in the
  // stream until endTls().
  bytes.insert(bytes.end(), plain.begin(), plain.end());
  stream.append(bytes);

  auto inside = stream.next();
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->frame(), frame(4403, {7}));
  stream.endTls();
  auto after = stream.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->frame(), plain);
  EXPECT_FALSE(stream.next());
}

}  // namespace
}  // namespace lyr::test

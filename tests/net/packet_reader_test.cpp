/*
 * Feeds PacketReader from a scripted socket, which hands out prepared bytes in chosen portions and
 * counts the receive calls, so that no real connection or waiting is involved. Each readAvailable
 * adds bytes to the reader's buffer, and complete frames are taken out in order with takePacket. A
 * greedy reader may read beyond the current frame and queue several packets, while a non-greedy
 * one leaves the next packet's bytes in the socket. The tests also pin down buffer growth, refused
 * lengths and the wrapping of socket failures.
 */
#include "net/packet_reader.h"

#include <gtest/gtest.h>

#include "tests/net/scripted_socket.h"

namespace lyr {
namespace {

using test::frameOf;
using test::ScriptedSocket;

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

TEST(PacketReaderTest, FrameArrivingOneByteAtATimeCompletesWithItsLastByte) {
  for (bool greedy : {true, false}) {
    SCOPED_TRACE(greedy ? "greedy" : "not greedy");
    ScriptedSocket socket;
    const auto frame = frameOf(1234, {1, 2, 3, 4, 5});
    socket.arrive(frame, 1);
    PacketReader reader(socket, greedy);
    // The frame has 8 + 5 = 13 bytes; the loop reads the first 12, none of which may complete it,
    // and the read after it brings the last.
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
      reader.readAvailable();
      ASSERT_FALSE(reader.isPacketComplete()) << "after byte " << i;
    }
    reader.readAvailable();
    ASSERT_TRUE(reader.isPacketComplete());
    EXPECT_EQ(reader.takePacket().frame(), frame);
    EXPECT_FALSE(reader.isPacketComplete());
  }
}

TEST(PacketReaderTest, EmptyPayloadIsACompletePacket) {
  ScriptedSocket socket;
  socket.arrive(frameOf(0, {}));
  PacketReader reader(socket, false);
  reader.readAvailable();
  ASSERT_TRUE(reader.isPacketComplete());
  EXPECT_EQ(reader.takePacket().frame(), frameOf(0, {}));
}

TEST(PacketReaderTest, GreedyReaderSplitsEveryWholeFrameAndKeepsTheHalfFrame) {
  ScriptedSocket socket;
  const auto a = frameOf(1, {0xA});
  const auto b = frameOf(2, {0xB, 0xB});
  const auto c = frameOf(3, {});
  const auto d = frameOf(4, {1, 2, 3, 4, 5, 6, 7, 8});
  // Frame d has 16 bytes, so its first 11 are the header and three payload bytes.
  std::vector<uint8_t> halfD(d.begin(), d.begin() + 11);
  socket.arrive(concat({a, b, c, halfD}));
  socket.arrive(std::vector<uint8_t>(d.begin() + 11, d.end()));
  PacketReader reader(socket, true);
  reader.readAvailable();
  // Of the 38 bytes received, 9 + 10 + 8 belong to whole frames and no longer count as buffered;
  // only the start of d does.
  EXPECT_EQ(reader.bufferedBytes(), 11u);
  EXPECT_EQ(reader.takePacket().frame(), a);
  EXPECT_EQ(reader.takePacket().frame(), b);
  EXPECT_EQ(reader.takePacket().frame(), c);
  EXPECT_FALSE(reader.isPacketComplete());
  reader.readAvailable();
  EXPECT_EQ(reader.takePacket().frame(), d);
  EXPECT_EQ(reader.bufferedBytes(), 0u);
}

TEST(PacketReaderTest, NonGreedyReaderNeverTakesBytesOfTheNextPacket) {
  ScriptedSocket socket;
  const auto first = frameOf(7, {1, 2, 3});
  const auto second = frameOf(8, {4, 5, 6, 7});
  socket.arrive(concat({first, second}));
  PacketReader reader(socket, false);
  while (!reader.isPacketComplete()) {
    reader.readAvailable();
  }
  EXPECT_EQ(reader.takePacket().frame(), first);
  // All 12 bytes of the second frame are still in the socket, so another reader could take over
  // from here without losing any.
  EXPECT_EQ(socket.bytesWaiting(), second.size());
}

TEST(PacketReaderTest, BufferGrowsToALargeFrameAndShrinksBackAfterIt) {
  ScriptedSocket socket;
  const uint32_t big = 20 * 1024 * 1024;
  std::vector<uint8_t> payload(big - 8, 0x5A);
  socket.arrive(frameOf(9, payload));
  socket.arrive(frameOf(10, {1}));
  PacketReader reader(socket, true);
  reader.readAvailable();  // header only: the first receive fills the initial buffer
  while (!reader.isPacketComplete()) {
    reader.readAvailable();
  }
  // The buffer has grown to exactly the frame's size, header included.
  EXPECT_EQ(reader.bufferSize(), big);
  EXPECT_EQ(reader.takePacket().size(), big);
  // The shrunken size is checked after this next read, once the large packet has been taken.
  reader.readAvailable();
  EXPECT_EQ(reader.bufferSize(), PacketReader::kRetainedBufferMaximum);
  EXPECT_EQ(reader.takePacket().frame(), frameOf(10, {1}));
}

TEST(PacketReaderTest, RefusesAHeaderAnnouncingAnOversizedPayload) {
  struct Case {
    uint32_t length;
    bool refused;
  };
  // A payload of 0x20000000 bytes, 512 MiB, is the largest accepted. The last two cases would wrap
  // if the 8 header bytes were added in 32 bits: 0xFFFFFFF8 would become 0 and pass as small, so
  // the length has to be judged without such a sum.
  for (const Case& c : {Case{0x20000000u, false}, Case{0x20000001u, true},
                        Case{0xFFFFFFF8u, true}, Case{0xFFFFFFFFu, true}}) {
    SCOPED_TRACE(c.length);
    ScriptedSocket socket;
    socket.arrive({0, 0, 0, 42, uint8_t(c.length >> 24), uint8_t(c.length >> 16),
                   uint8_t(c.length >> 8), uint8_t(c.length)});
    PacketReader reader(socket, true);
    if (c.refused) {
      try {
        reader.readAvailable();
        FAIL() << "accepted";
      } catch (const PacketReaderException& e) {
        EXPECT_EQ(e.status(), LyrStatus::kIoError);
        EXPECT_EQ(std::string(e.what()).rfind("failed to read data into packet\n  caused by: ", 0),
                  0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::to_string(c.length)), std::string::npos);
      }
      // The refusal comes before any memory is set aside for the announced payload.
      EXPECT_EQ(reader.bufferSize(), PacketReader::kInitialBufferSize);
    } else {
      reader.readAvailable();
      EXPECT_FALSE(reader.isPacketComplete());
    }
  }
}

TEST(PacketReaderTest, BufferGrowsWithTheBytesReceivedNotWithTheAnnouncedLength) {
  ScriptedSocket socket;
  const uint32_t announced = 500 * 1024 * 1024;
  std::vector<uint8_t> start = {0, 0, 0, 1, uint8_t(announced >> 24), uint8_t(announced >> 16),
                                uint8_t(announced >> 8), uint8_t(announced)};
  // 500 MiB is within the accepted range, but only 20000 bytes come, header included. In portions
  // of 4096 that takes five receives, so ten passes are enough to read them all.
  start.resize(20000, 0x11);
  socket.arrive(start, 4096);
  PacketReader reader(socket, true);
  for (int i = 0; i < 10; ++i) {
    reader.readAvailable();
  }
  EXPECT_EQ(reader.bufferedBytes(), 20000u);
  // 32768 is the next power of two above 20000, which leaves room for growth by doubling but not
  // for a buffer sized by the header.
  EXPECT_LE(reader.bufferSize(), 32768u);
  EXPECT_FALSE(reader.isPacketComplete());
}

TEST(PacketReaderTest, SocketFailureIsWrappedWithItsText) {
  ScriptedSocket socket;
  socket.failNextReceive();
  PacketReader reader(socket, true);
  try {
    reader.readAvailable();
    FAIL();
  } catch (const PacketReaderException& e) {
    EXPECT_STREQ(e.what(),
                 "failed to read data into packet\n  caused by: scripted receive failure");
  }
}

TEST(PacketReaderTest, ReceivePacketReturnsAQueuedPacketWithoutTouchingTheSocket) {
  ScriptedSocket socket;
  socket.arrive(concat({frameOf(1, {}), frameOf(2, {})}));
  PacketReader reader(socket, true);
  reader.readAvailable();
  reader.takePacket();
  // Taken after the greedy read has queued both packets; the count must not move again, and a zero
  // time-out is enough for a packet that is already there.
  const int receives = socket.receiveCalls;
  EXPECT_EQ(reader.receivePacket(0).header().type, 2u);
  EXPECT_EQ(socket.receiveCalls, receives);
}

TEST(PacketReaderTest, ReceivePacketTimesOutWithoutReading) {
  ScriptedSocket socket;
  socket.arrive(frameOf(1, {}));
  PacketReader reader(socket, true);
  try {
    reader.receivePacket(0);
    FAIL();
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when receiving packet");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
  // Data was waiting, yet a zero time-out ends the call before the socket is read, so the frame is
  // still there for the next call.
  EXPECT_EQ(socket.receiveCalls, 0);
  EXPECT_EQ(reader.receivePacket(1'000'000).header().type, 1u);
}

}  // namespace
}  // namespace lyr

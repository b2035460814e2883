/*
 * Drives a PacketWriter against a ScriptedSocket and compares the recorded calls and bytes with
 * frames built by frameOf. The send budget is a running total that each accepted byte uses up, so
 * a test sets it again before it expects more to go out. A budget that runs out in the middle of a
 * frame stands for a socket that takes only part of what it is offered.
 */
#include "net/packet_writer.h"

#include <gtest/gtest.h>

#include "tests/net/scripted_socket.h"

namespace lyr {
namespace {

using test::frameOf;
using test::ScriptedSocket;

// A frame is 8 header bytes plus the payload, so an empty payload still gives 8 bytes; the byte
// totals in the tests rest on this.
NetworkPacket packetOf(uint32_t type, std::vector<uint8_t> payload) {
  return NetworkPacket(frameOf(type, std::move(payload)));
}

class BytesWritable : public Writable {
 public:
  explicit BytesWritable(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const uint8_t* data() const override { return bytes_.data(); }
  uint32_t size() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

TEST(PacketWriterTest, OneItemGoesOutWithSendSeveralWithOneVectoredSend) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  writer.enqueuePacket(packetOf(1, {1}));
  writer.writeSome();
  EXPECT_EQ(socket.sendCalls, 1);
  EXPECT_EQ(socket.sendvCalls, 0);
  EXPECT_FALSE(writer.hasPendingData());

  writer.enqueuePacket(packetOf(2, {2}));
  writer.enqueuePacket(packetOf(3, {3}));
  writer.writeSome();
  EXPECT_EQ(socket.sendvCalls, 1);
  // The braces make a list with the single element 2: one vectored call that offered two buffers.
  EXPECT_EQ(socket.sendvBufferCounts, std::vector<size_t>{2});
  EXPECT_FALSE(writer.hasPendingData());
  std::vector<uint8_t> expected = frameOf(1, {1});
  for (uint8_t t : {2, 3}) {
    auto f = frameOf(t, {t});
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_EQ(socket.sent, expected);
}

TEST(PacketWriterTest, FortyQueuedPacketsOfferThirtyTwoAtATime) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  for (uint32_t i = 0; i < 40; ++i) {
    writer.enqueuePacket(packetOf(i, {}));
  }
  writer.writeSome();
  ASSERT_EQ(socket.sendvBufferCounts, std::vector<size_t>{32});
  EXPECT_EQ(socket.sent.size(), 32u * 8);
  writer.writeSome();
  EXPECT_EQ(socket.sendvBufferCounts, (std::vector<size_t>{32, 8}));
  EXPECT_FALSE(writer.hasPendingData());
}

// The budget of 24 covers two frames of 10 bytes and 4 bytes of the third. The next call must
// start at byte 4 of that frame, or `sent` would repeat or lose bytes against `all`.
TEST(PacketWriterTest, AWriteEndingInsideTheThirdItemResumesThere) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  std::vector<uint8_t> all;
  for (uint8_t i = 0; i < 5; ++i) {
    auto f = frameOf(i, {i, i});  // 10 bytes each
    all.insert(all.end(), f.begin(), f.end());
    writer.enqueuePacket(NetworkPacket(f));
  }
  socket.setSendBudget(24);
  writer.writeSome();
  EXPECT_EQ(socket.sent.size(), 24u);
  socket.setSendBudget(1000);
  writer.writeSome();
  EXPECT_EQ(socket.sendvBufferCounts.back(), 3u);  // rest of the third, the fourth, the fifth
  EXPECT_EQ(socket.sent, all);
  EXPECT_FALSE(writer.hasPendingData());
}

TEST(PacketWriterTest, ASocketTakingNothingLeavesTheQueueAsItWas) {
  ScriptedSocket socket;
  socket.setSendBudget(0);
  PacketWriter writer(socket);
  writer.enqueuePacket(packetOf(1, {1, 2}));
  writer.writeSome();
  EXPECT_TRUE(writer.hasPendingData());
  socket.setSendBudget(100);
  writer.writeSome();
  EXPECT_EQ(socket.sent, frameOf(1, {1, 2}));
}

TEST(PacketWriterTest, QueuedItemIsSentFromItsOwnMemoryAndReleasedOnceWritten) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  auto block = std::make_shared<BytesWritable>(std::vector<uint8_t>(65536, 0x77));
  std::weak_ptr<BytesWritable> watch = block;
  // The move leaves the test without a strong reference, so `watch` shows whether the writer still
  // holds the item: it must after 1000 of 65536 bytes, and must not after the last one.
  writer.enqueue(std::move(block));
  socket.setSendBudget(1000);
  writer.writeSome();
  EXPECT_FALSE(watch.expired());
  socket.setSendBudget(1 << 20);
  writer.writeSome();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(socket.sent, std::vector<uint8_t>(65536, 0x77));
}

TEST(PacketWriterTest, SendPacketAlsoFlushesWhatWasQueuedBefore) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  writer.enqueuePacket(packetOf(1, {}));
  socket.setSendBudget(5);
  // The 5 bytes of budget end inside the first frame. The packet whose send times out stays queued
  // all the same: the later call sends 3 + 8 + 8 bytes, which makes 24 in total.
  EXPECT_THROW(writer.sendPacket(packetOf(2, {}), 0), TimeoutException);
  EXPECT_TRUE(writer.hasPendingData());
  socket.setSendBudget(100);
  writer.sendPacket(packetOf(3, {}), 1'000'000);
  EXPECT_FALSE(writer.hasPendingData());
  EXPECT_EQ(socket.sent.size(), 24u);
}

TEST(PacketWriterTest, SendPacketTimeOutText) {
  ScriptedSocket socket;
  socket.setSendBudget(0);
  PacketWriter writer(socket);
  try {
    writer.sendPacket(packetOf(1, {}), 0);
    FAIL();
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when sending packet");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
}

}  // namespace
}  // namespace lyr

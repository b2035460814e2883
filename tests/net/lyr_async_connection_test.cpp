/*
 * Exercises LyrAsyncConnection against a bare peer socket over loopback, so that tests can feed it
 * partial frames, stall it or close on it. Outgoing packets are queued by enqueuePacket and go out
 * through sendData, writeQueuedNow or sendPacketSync; incoming bytes enter through receiveData and
 * leave as whole packets through takePacket. Idle times run on a fake clock, while socket waits
 * and time-outs take real time. The last two tests add a polling thread that writes what the
 * queueing side leaves behind.
 */
#include "net/lyr_async_connection.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <apr_portable.h>

#include "core/stats_registry.h"
#include "net/listen_socket.h"
#include "tests/net/scripted_socket.h"
#include "tests/support/apr_init.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

using test::frameOf;

// Asks for a send buffer of `bytes` (the system doubles the figure); a sender may shrink its
// buffer at any time, unlike a receiver whose window the peer already knows.
void limitSendBuffer(apr_socket_t& socket, int bytes) {
  // The option is set on the native descriptor taken out of the APR socket. A failed ASSERT
  // returns from this helper only, so the calling test would go on with its buffer unchanged.
  apr_os_sock_t fd;
  ASSERT_EQ(apr_os_sock_get(&fd, &socket), APR_SUCCESS);
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
}

// The connection owns the client end and peer_ is the accepted end. The connection keeps using
// clock_ after construction, since advancing the clock changes its idle times, so clock_ must
// outlive it: members are destroyed in reverse order, which makes connection_ go first.
class LyrAsyncConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureAprInitialized();
    listener_ = std::make_unique<ListenSocketTCP>("127.0.0.1", 0);
    AprSocket client;
    client.connect("127.0.0.1", listener_->boundPort(), 1'000'000);
    peer_ = listener_->accept(1'000'000);
    ASSERT_NE(peer_, nullptr);
    connection_ = std::make_unique<LyrAsyncConnection>(std::move(client), clock_);
  }

  void peerSends(const std::vector<uint8_t>& bytes) {
    // A single send has to take everything, so this suits only data small enough for the socket
    // buffers.
    ASSERT_EQ(peer_->send(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
  }

  test::FakeClock clock_;
  std::unique_ptr<ListenSocketTCP> listener_;
  std::unique_ptr<AprSocket> peer_;
  std::unique_ptr<LyrAsyncConnection> connection_;
};

TEST_F(LyrAsyncConnectionTest, NewConnectionReportsRecentActivity) {
  EXPECT_EQ(connection_->usSinceLastRead(), 0u);
  EXPECT_EQ(connection_->usSinceLastWrite(), 0u);
  EXPECT_TRUE(connection_->wantsToRead());
  EXPECT_FALSE(connection_->wantsToWrite());
}

TEST_F(LyrAsyncConnectionTest, ThreeFramesInOneReadAreAllQueued) {
  std::vector<uint8_t> bytes;
  // Each frame is an 8-byte header and one payload byte, so one 27-byte send carries all three
  // packets.
  for (uint32_t type : {1u, 2u, 3u}) {
    auto f = frameOf(type, {uint8_t(type)});
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  peerSends(bytes);
  ASSERT_TRUE(connection_->socket().waitForRead(1'000'000));  // one send: all arrive at once
  connection_->receiveData();
  for (uint32_t type : {1u, 2u, 3u}) {
    ASSERT_TRUE(connection_->hasCompletePacket());
    EXPECT_EQ(connection_->takePacket().header().type, type);
  }
  EXPECT_FALSE(connection_->hasCompletePacket());
}

TEST_F(LyrAsyncConnectionTest, ReceiveRestartsLastReadOnlyWhenItSucceeds) {
  clock_.advance(std::chrono::milliseconds(30));
  EXPECT_EQ(connection_->usSinceLastRead(), 30'000u);
  connection_->receiveData();  // nothing there: still a successful read
  EXPECT_EQ(connection_->usSinceLastRead(), 0u);
  clock_.advance(std::chrono::milliseconds(30));
  // Closing the peer makes the socket readable at end of stream. receiveData then throws, and the
  // 30 ms since the last good read must still stand.
  peer_.reset();
  ASSERT_TRUE(connection_->socket().waitForRead(1'000'000));
  EXPECT_THROW(connection_->receiveData(), PacketReaderException);
  EXPECT_EQ(connection_->usSinceLastRead(), 30'000u);
}

TEST_F(LyrAsyncConnectionTest, SendPacketSyncWithZeroTimeOutKeepsThePacketQueued) {
  try {
    // A zero time-out leaves no time to write, but the packet is queued before the call gives up,
    // so the exception does not mean that it was dropped.
    connection_->sendPacketSync(NetworkPacket(frameOf(5, {})), 0);
    FAIL();
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when synchronously sending packet");
  }
  EXPECT_TRUE(connection_->wantsToWrite());
  // Success means the whole queue went out, not just this packet: type 5, left over from the
  // failed call, reaches the peer ahead of type 6.
  connection_->sendPacketSync(NetworkPacket(frameOf(6, {})), 1'000'000);
  EXPECT_FALSE(connection_->wantsToWrite());
  PacketReader reader(*peer_, false);
  EXPECT_EQ(reader.receivePacket(1'000'000).header().type, 5u);
  EXPECT_EQ(reader.receivePacket(1'000'000).header().type, 6u);
}

TEST_F(LyrAsyncConnectionTest, WritesTimeOutWhenThePeerStopsReading) {
  // Far more than loopback socket buffers hold; the peer never reads.
  std::vector<uint8_t> payload(64 * 1024 * 1024, 0x42);
  try {
    connection_->sendPacketSync(NetworkPacket(frameOf(1, std::move(payload))), 200'000);
    FAIL() << "the whole packet went out";
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when synchronously sending packet");
  }
  EXPECT_TRUE(connection_->wantsToWrite());  // the rest stays queued
  // The other direction has its own buffers, and nothing reads the connection's end either, so a
  // plain PacketWriter has to run into its time-out as well.
  PacketWriter writer(*peer_);
  std::vector<uint8_t> back(64 * 1024 * 1024, 0x24);
  EXPECT_THROW(writer.sendPacket(NetworkPacket(frameOf(2, std::move(back))), 200'000),
               TimeoutException);
}

TEST_F(LyrAsyncConnectionTest, ReadsTimeOutOnAPartialPacket) {
  const auto frame = frameOf(3, {1, 2, 3, 4});
  // The frame is 8 + 4 = 12 bytes, so these six end inside the header and not even the payload
  // length is known yet.
  peerSends(std::vector<uint8_t>(frame.begin(), frame.begin() + 6));
  PacketReader reader(connection_->socket(), false);
  try {
    reader.receivePacket(100'000);
    FAIL();
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when receiving packet");
  }
  // The same reader must be used again: it holds the first six bytes across the time-out, and a
  // new one would take the remaining six for the start of a header.
  peerSends(std::vector<uint8_t>(frame.begin() + 6, frame.end()));
  EXPECT_EQ(reader.receivePacket(1'000'000).frame(), frame);
}

TEST_F(LyrAsyncConnectionTest, ReceivePacketSyncWaitsForAWholePacket) {
  try {
    connection_->receivePacketSync(10'000);
    FAIL();
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when synchronously receiving packet");
  }
  peerSends(frameOf(77, {1, 2}));
  EXPECT_EQ(connection_->receivePacketSync(1'000'000).frame(), frameOf(77, {1, 2}));
}

TEST_F(LyrAsyncConnectionTest, MovingTheSocketOutKeepsTheConnectionOpen) {
  // The counter is shared by the whole process, so the test compares it with its earlier value
  // instead of expecting a fixed number.
  const uint64_t closed = StatsRegistry::instance().getCounter("AprSocket.closed").load();
  AprSocket kept = std::move(connection_->socket());
  // Destroys the connection with a moved-from socket inside; that must neither close the
  // descriptor nor count as a close.
  connection_.reset();
  EXPECT_EQ(StatsRegistry::instance().getCounter("AprSocket.closed").load(), closed);
  const uint8_t byte = 3;
  EXPECT_EQ(kept.send(&byte, 1), 1u);
}

TEST_F(LyrAsyncConnectionTest, IdleOnlyWithNothingQueuedAndNothingBuffered) {
  EXPECT_TRUE(connection_->isIdle());
  auto frame = frameOf(9, {1, 2, 3, 4});
  // Ten of the 12 bytes: the full header and two payload bytes.
  peerSends(std::vector<uint8_t>(frame.begin(), frame.begin() + 10));
  ASSERT_TRUE(connection_->socket().waitForRead(1'000'000));
  connection_->receiveData();
  EXPECT_FALSE(connection_->isIdle());  // half a frame
  peerSends(std::vector<uint8_t>(frame.begin() + 10, frame.end()));
  ASSERT_TRUE(connection_->socket().waitForRead(1'000'000));
  connection_->receiveData();
  EXPECT_FALSE(connection_->isIdle());  // an untaken packet
  connection_->takePacket();
  EXPECT_TRUE(connection_->isIdle());
  connection_->enqueuePacket(NetworkPacket(frameOf(1, {})));
  EXPECT_FALSE(connection_->isIdle());
}

TEST_F(LyrAsyncConnectionTest, AThreadThatQueuedWritesItsOwnPacketsWithoutAPoll) {
  connection_->enqueuePacket(NetworkPacket(frameOf(7, {1})));
  connection_->enqueuePacket(NetworkPacket(frameOf(8, {2})));
  // Without this step the zero expected from usSinceLastWrite would also hold if the write had not
  // restarted it.
  clock_.advance(std::chrono::milliseconds(5));
  EXPECT_TRUE(connection_->writeQueuedNow());
  EXPECT_FALSE(connection_->wantsToWrite());
  EXPECT_EQ(connection_->usSinceLastWrite(), 0u);
  PacketReader reader(*peer_, false);
  EXPECT_EQ(reader.receivePacket(1'000'000).header().type, 7u);
  EXPECT_EQ(reader.receivePacket(1'000'000).header().type, 8u);
}

TEST_F(LyrAsyncConnectionTest, WhatTheSocketDoesNotTakeIsLeftForThePoll) {
  // A small send buffer, and a peer that does not read yet (its receive buffer stays at its
  // first size): a few MiB are far more than the connection holds.
  limitSendBuffer(*connection_->socket().aprSocket(), 64 * 1024);
  const std::vector<uint8_t> payload(8 * 1024 * 1024, 0x42);
  connection_->enqueuePacket(NetworkPacket(frameOf(1, payload)));
  // False reports that bytes are left in the queue, which is the caller's sign that a poll must
  // finish the job.
  EXPECT_FALSE(connection_->writeQueuedNow());
  EXPECT_TRUE(connection_->wantsToWrite());
  // The polling side finishes it once the peer reads.
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop && connection_->wantsToWrite()) {
      if (connection_->socket().waitForWrite(100'000)) connection_->sendData();
    }
  });
  PacketReader reader(*peer_, false);
  size_t received = 0;
  try {
    // Only bounds the wait (a loaded machine under a sanitizer is slow).
    received = reader.receivePacket(60'000'000).size();
  } catch (const Exception& e) {
    ADD_FAILURE() << e.what();
  }
  // Needed when the read failed: the connection would then still want to write, and the poller
  // would never leave its loop for the join.
  stop = true;
  poller.join();
  EXPECT_EQ(received, payload.size() + 8);
}

// Threads that queue and write their own packets, racing a poller that writes what they leave:
// every packet arrives whole, and each thread's packets in the order it queued them.
TEST_F(LyrAsyncConnectionTest, WritersAndThePollerNeverInterleaveOrLoseAPacket) {
  constexpr int kThreads = 8;
  constexpr int kPackets = 300;
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) {
      if (!connection_->wantsToWrite()) {
        std::this_thread::yield();
      } else if (connection_->socket().waitForWrite(10'000)) {
        connection_->sendData();
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        // Sizes vary so that writes end inside packets.
        std::vector<uint8_t> payload(1 + (i * 37 + t * 101) % 3000, static_cast<uint8_t>(i));
        // The low byte of i repeats after 256 packets, so the first payload byte carries the high
        // part: packet 258 starts with 1 and is filled with 2.
        payload[0] = static_cast<uint8_t>(i >> 8);
        connection_->enqueuePacket(NetworkPacket(frameOf(100 + t, std::move(payload))));
        // The result is ignored because whatever stays queued is picked up by the poller.
        connection_->writeQueuedNow();
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  PacketReader reader(*peer_, false);
  for (int n = 0; n < kThreads * kPackets; ++n) {
    NetworkPacket packet = reader.receivePacket(10'000'000);
    const int t = static_cast<int>(packet.header().type) - 100;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Packets of different threads may mix freely, so order is checked per thread: the n-th packet
    // of a type must be the n-th one its thread queued.
    const int i = next[t]++;
    // For thread 2 and packet 100 the payload is 1 + (3700 + 202) % 3000 = 903 bytes, which makes
    // a packet of 911. A lost, swapped or torn packet shows up as a wrong size here.
    ASSERT_EQ(packet.size(), 8u + 1 + (i * 37 + t * 101) % 3000) << "thread " << t;
    EXPECT_EQ(packet.bytes()[8], static_cast<uint8_t>(i >> 8));
    // A packet of 9 bytes has a one-byte payload, whose only byte was overwritten with the high
    // part; thread 0's first packet is such a case.
    EXPECT_EQ(packet.bytes().back(), packet.size() == 9 ? static_cast<uint8_t>(i >> 8)
                                                        : static_cast<uint8_t>(i));
  }
  for (auto& writer : writers) writer.join();
  // Set only after all packets have been read, because the poller may be the one that has to write
  // the last of them.
  done = true;
  poller.join();
  EXPECT_FALSE(connection_->wantsToWrite());
}

}  // namespace
}  // namespace lyr

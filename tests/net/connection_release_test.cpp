/*
 * Checks when releaseConnection gives a connection back to the pool and when it leaves it with its
 * owner. One form takes a socket, its writer, a receiving flag and the time since the last
 * activity; the other takes a LyrAsyncConnection and the limit. Tests look at the return value,
 * the pool's idle count and whether the socket is still connected.
 */
#include "net/connection_release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/net/loopback_peers.h"

namespace lyr {
namespace {

class ConnectionReleaseTest : public test::LoopbackPeersTest {
 protected:
  ConnectionPool pool_;
};

TEST_F(ConnectionReleaseTest, OnlyAnIdleFreshConnectionIsPooled) {
  struct Case {
    const char* name;
    bool queuedToSend;
    bool receiving;
    uint64_t usSinceLastActivity;
    bool pooled;
  };
  // The limit is inclusive: 3'000'000 µs is pooled, 3'000'001 is not. Each refused case breaks a
  // single condition.
  const Case cases[] = {
      {"idle and fresh", false, false, 1'000, true},
      {"active right at the limit", false, false, 3'000'000, true},
      {"a packet still queued", true, false, 0, false},
      {"a reply half-received or still expected", false, true, 0, false},
      {"silent for too long", false, false, 3'000'001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AprSocket socket = connected();
    PacketWriter writer(socket);
    if (c.queuedToSend) {
      writer.enqueuePacket(buildVersionedPacket(1234, 0, uint32_t{7}));
    }
    // Pooled sockets pile up across the cases, so each is measured against the count just before
    // it.
    const size_t before = pool_.idleCount(address_);
    EXPECT_EQ(releaseConnection(pool_, socket, writer, c.receiving, c.usSinceLastActivity,
                                3'000'000),
              c.pooled);
    EXPECT_EQ(pool_.idleCount(address_), before + (c.pooled ? 1 : 0));
    EXPECT_EQ(socket.isConnected(), !c.pooled);  // a busy socket stays with its user
  }
}

TEST_F(ConnectionReleaseTest, AnUnconnectedSocketIsNeverPooled) {
  AprSocket socket;
  // The writer gets a connected socket and stays empty, so the refusal can come just from the
  // unconnected one.
  AprSocket unused = connected();
  PacketWriter writer(unused);
  EXPECT_FALSE(releaseConnection(pool_, socket, writer, false, 0, 3'000'000));
  EXPECT_EQ(pool_.idleCount(address_), 0u);
}

TEST_F(ConnectionReleaseTest, AConnectionHoldingReceivedOrQueuedBytesIsNotPooled) {
  {
    LyrAsyncConnection connection(connected());
    EXPECT_TRUE(releaseConnection(pool_, connection, 2'000'000));
    EXPECT_EQ(pool_.idleCount(address_), 1u);
  }
  {
    LyrAsyncConnection connection(connected());
    connection.enqueuePacket(buildVersionedPacket(1234, 0, uint32_t{7}));
    EXPECT_FALSE(releaseConnection(pool_, connection, 2'000'000));
  }
  {
    LyrAsyncConnection connection(connected());
    // Half a packet header from the server: the next user would read the rest of it.
    const uint8_t partial[] = {0, 0, 4, 0xD3};
    ASSERT_EQ(peers_.back()->send(partial, sizeof partial), sizeof partial);
    ASSERT_TRUE(connection.socket().waitForRead(1'000'000));
    // Moves the bytes from the socket into the connection. The socket then looks idle, so the
    // refusal has to come from what the connection holds.
    connection.receiveData();
    EXPECT_FALSE(releaseConnection(pool_, connection, 2'000'000));
    EXPECT_TRUE(connection.socket().isConnected());
  }
  // Still the one connection from the first block; neither refusal added an entry.
  EXPECT_EQ(pool_.idleCount(address_), 1u);
}

}  // namespace
}  // namespace lyr

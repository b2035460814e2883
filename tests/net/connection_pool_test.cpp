/*
 * Checks how ConnectionPool keeps idle sockets for reuse, how ConnectionLimiter hands out tokens
 * and how ChunkserverStateRegistry keeps one state for each address. The pool tests put a
 * connected loopback socket in, then see whether get returns the same handle or starts a new
 * connect. Time-dependent tests move a FakeClock, so ages and refills are exact. The statistics
 * counters are shared by the whole process, so tests compare them with a value read beforehand,
 * not with zero.
 */
#include "net/connection_pool.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/stats_registry.h"
#include "net/chunkserver_state_registry.h"
#include "net/connection_limiter.h"
#include "tests/net/loopback_peers.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

using std::chrono::milliseconds;

uint64_t counter(const char* name) { return StatsRegistry::instance().getCounter(name).load(); }

class ConnectionPoolTest : public test::LoopbackPeersTest {};

TEST_F(ConnectionPoolTest, PooledSocketIsReusedOnceThenANewConnectStarts) {
  ConnectionPool pool;
  AprSocket socket = connected();
  // The raw handle identifies the connection after the AprSocket around it has been moved.
  apr_socket_t* handle = socket.aprSocket();
  const uint64_t reused = counter("ConnectionPool.get.reused");
  const uint64_t fresh = counter("ConnectionPool.get.new");
  const uint64_t put = counter("ConnectionPool.put");
  pool.put(socket);
  // put takes the connection out of the caller's object, so the caller can't go on using a pooled
  // socket.
  EXPECT_EQ(socket.aprSocket(), nullptr);
  EXPECT_EQ(counter("ConnectionPool.put"), put + 1);
  AprSocket first = pool.get(address_);
  EXPECT_EQ(first.aprSocket(), handle);
  EXPECT_EQ(counter("ConnectionPool.get.reused"), reused + 1);
  // The first get removed the entry, and first still holds its handle open, so this call has to
  // connect anew.
  AprSocket second = pool.get(address_);
  EXPECT_NE(second.aprSocket(), handle);
  EXPECT_EQ(counter("ConnectionPool.get.new"), fresh + 1);
  EXPECT_EQ(second.getRemoteAddress(), address_);
}

TEST_F(ConnectionPoolTest, ExpiredSocketsAreClosedAndTheFreshOneIsReturned) {
  test::FakeClock clock;
  ConnectionPool pool(milliseconds(300), clock);
  AprSocket old1 = connected();
  AprSocket old2 = connected();
  pool.put(old1);
  pool.put(old2);
  // An age equal to the limit already counts as expired: both old sockets are now 300 ms old,
  // while the one added next has age 0.
  clock.advance(milliseconds(300));
  AprSocket fresh = connected();
  apr_socket_t* handle = fresh.aprSocket();
  pool.put(fresh);
  const uint64_t closed = counter("ConnectionPool.closed-sockets");
  const uint64_t reused = counter("ConnectionPool.get.reused");
  AprSocket got = pool.get(address_);
  EXPECT_EQ(got.aprSocket(), handle);
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closed);  // closes by get are not counted
  EXPECT_EQ(counter("ConnectionPool.get.reused"), reused + 1);
  // Zero entries means that get also discarded the two expired sockets.
  EXPECT_EQ(pool.idleCount(address_), 0u);
}

TEST_F(ConnectionPoolTest, CloseExpiredStopsAtTheFirstFreshEntry) {
  test::FakeClock clock;
  ConnectionPool pool(milliseconds(300), clock);
  AprSocket a = connected();
  pool.put(a);
  clock.advance(milliseconds(200));
  AprSocket b = connected();
  pool.put(b);
  // The ages are now 299 ms for a and 99 ms for b, both under the 300 ms limit.
  clock.advance(milliseconds(99));
  const uint64_t closed = counter("ConnectionPool.closed-sockets");
  pool.closeExpired();
  EXPECT_EQ(pool.idleCount(address_), 2u);
  // One more millisecond brings a to exactly 300 ms and b to 100 ms, so just a is closed.
  clock.advance(milliseconds(1));
  pool.closeExpired();
  EXPECT_EQ(pool.idleCount(address_), 1u);
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closed + 1);
  // b reaches 300 ms here and goes too, which brings the counter to two above its start.
  clock.advance(milliseconds(200));
  pool.closeExpired();
  EXPECT_EQ(pool.idleCount(address_), 0u);
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closed + 2);
}

TEST_F(ConnectionPoolTest, SocketWithUnreadBytesOrAGonePeerIsNeverHandedOut) {
  struct Case {
    const char* name;
    bool peerSends;
  };
  // Both cases make the idle socket readable, one through leftover bytes and one through end of
  // stream. Reusing it would give the next user a stale reply or a dead connection.
  for (const Case& c : {Case{"stale bytes", true}, Case{"peer closed", false}}) {
    SCOPED_TRACE(c.name);
    ConnectionPool pool;
    AprSocket socket = connected();
    if (c.peerSends) {
      const uint8_t stale[] = {1, 2, 3};
      peers_.back()->send(stale, sizeof(stale));
    } else {
      peers_.back().reset();
    }
    ASSERT_TRUE(socket.waitForRead(1'000'000));  // arrived: the pool must now see it
    pool.put(socket);
    const uint64_t reused = counter("ConnectionPool.get.reused");
    const uint64_t fresh = counter("ConnectionPool.get.new");
    AprSocket got = pool.get(address_);
    EXPECT_EQ(counter("ConnectionPool.get.reused"), reused);
    EXPECT_EQ(counter("ConnectionPool.get.new"), fresh + 1);
    EXPECT_EQ(pool.idleCount(address_), 0u);
    // Also takes this connection off the listener's queue, so a later accept doesn't mistake it
    // for its own.
    peers_.push_back(listener_->accept(1'000'000));  // the new connection's peer
  }
}

TEST_F(ConnectionPoolTest, ProcessWidePoolIsOneObject) {
  EXPECT_EQ(&chunkserverConnectionPool(), &chunkserverConnectionPool());
}

TEST(ConnectionLimiterTest, GrantsTheBurstThenRefillsAtTheRate) {
  test::FakeClock clock;
  // Ten tokens a second with a burst of 500; the limiter starts full, so 500 single requests pass
  // at once.
  ConnectionLimiter limiter(10, 500, clock);
  const uint64_t requests = counter("ConnectionLimiter.requests");
  const uint64_t grants = counter("ConnectionLimiter.grants");
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(limiter.tryAcquire(1)) << i;
  }
  EXPECT_FALSE(limiter.tryAcquire(1));
  // 100 ms at ten a second refills exactly one token.
  clock.advance(milliseconds(100));
  EXPECT_TRUE(limiter.tryAcquire(1));
  // Refused requests count as well: 500 + 1 + 1 requests, of which 501 were granted.
  EXPECT_EQ(counter("ConnectionLimiter.requests"), requests + 502);
  EXPECT_EQ(counter("ConnectionLimiter.grants"), grants + 501);
}

TEST(ConnectionLimiterTest, NeverGrantsPartOfARequest) {
  test::FakeClock clock;
  ConnectionLimiter limiter(10, 5, clock);
  ASSERT_TRUE(limiter.tryAcquire(5));
  clock.advance(milliseconds(250));
  EXPECT_FALSE(limiter.tryAcquire(3));  // 2.5 tokens: refused, nothing taken
  // 300 ms in all give 3 tokens. The grant below works because the earlier refusal left the 2.5
  // tokens in place.
  clock.advance(milliseconds(50));
  EXPECT_TRUE(limiter.tryAcquire(3));
  // 100 seconds would yield 1000 tokens, but the balance is capped at the burst of 5.
  clock.advance(std::chrono::seconds(100));
  EXPECT_FALSE(limiter.tryAcquire(6));  // above the burst: never
  const uint64_t requests = counter("ConnectionLimiter.requests");
  // A request for nothing succeeds and isn't counted.
  EXPECT_TRUE(limiter.tryAcquire(0));
  EXPECT_EQ(counter("ConnectionLimiter.requests"), requests);
}

TEST(ChunkserverStateRegistryTest, StateIsCreatedOnceWithItsInitialValues) {
  ChunkserverStateRegistry registry;
  // Read before the first get, so the comparison below shows that the time stamp was set at
  // creation.
  const auto before = std::chrono::steady_clock::now();
  ChunkserverState& state = registry.get(NetworkAddress(0x0A000001, 9422));
  {
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.version, LyrVersion{});
    EXPECT_FALSE(state.failed);
    EXPECT_GE(state.timeStamp, before);
    state.failed = true;
  }
  // The same address and port give the same object, while another port on that address gives a
  // separate one.
  EXPECT_EQ(&registry.get(NetworkAddress(0x0A000001, 9422)), &state);
  EXPECT_NE(&registry.get(NetworkAddress(0x0A000001, 9423)), &state);
  EXPECT_EQ(&chunkserverStateRegistry(), &chunkserverStateRegistry());
}

}  // namespace
}  // namespace lyr

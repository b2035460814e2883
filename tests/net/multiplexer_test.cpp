/*
 * Checks how a Multiplexer polls many connections from one thread and passes their events on:
 * finishing connects, receiving, sending, enforcing time limits and reporting failures as
 * exceptions that name the connection. Most tests register a Probe, which counts the calls it
 * gets, while the echo and silence tests use real LyrAsyncConnection objects. Sockets from
 * pendingPair are still connecting as far as the client knows, so a first poll is needed before a
 * test can rely on an established connection. Limits are tested with a fake clock, which makes
 * their edges exact to the microsecond.
 */
#include "net/multiplexer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <apr_portable.h>

#include "core/stopwatch.h"
#include "net/listen_socket.h"
#include "net/lyr_async_connection.h"
#include "net/poll_set_cache.h"
#include "tests/net/full_backlog.h"
#include "tests/support/apr_init.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

// Builds a 12-byte frame by hand: type, payload length 4 and value, each in big-endian order. Just
// the low 16 bits of the type are stored. A value of 1039 becomes the payload 0, 0, 4, 15.
NetworkPacket packetOf(uint32_t type, uint32_t value) {
  return NetworkPacket({0, 0, uint8_t(type >> 8), uint8_t(type), 0, 0, 0, 4, uint8_t(value >> 24),
                        uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
}

// Reads the payload that packetOf wrote behind the 8-byte header: 0, 0, 4, 15 gives 4 * 256 + 15 =
// 1039. The packet must have at least four payload bytes, as the length is not checked.
uint32_t valueOf(const NetworkPacket& packet) {
  auto b = packet.bytes();
  return (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
}

// A connection that records what the multiplexer asked of it.
class Probe : public Multiplexable {
 public:
  explicit Probe(AprSocket socket, Clock& clock = defaultClock())
      : sinceRead(clock), sinceWrite(clock), socket_(std::move(socket)) {}
  void onConnected() override {
    ++connectedCalls;
    // The override only counts, so the base class still has to be called for its own part of
    // completing the connect.
    Multiplexable::onConnected();
  }
  bool wantsToRead() override { return wantRead; }
  void receiveData() override {
    ++receiveCalls;
    // The call is counted before it fails, so that tests can see failed attempts too, and the
    // waiting bytes stay in the socket.
    if (failReceive) {
      throw Exception("probe receive failure");
    }
    uint8_t buffer[256];
    // The bytes are thrown away but must be read, or the socket would stay readable and the next
    // poll would call receiveData again.
    socket_.receive(buffer, sizeof(buffer));
  }
  uint64_t usSinceLastRead() override { return sinceRead.elapsedUs(); }
  bool wantsToWrite() override { return wantWrite; }
  // Nothing is written and wantWrite stays set, so a probe that wants to write may be called again
  // in later passes; tests can only expect a minimum count.
  void sendData() override { ++sendCalls; }
  uint64_t usSinceLastWrite() override { return sinceWrite.elapsedUs(); }
  AprSocket& socket() override { return socket_; }

  bool wantRead = true;
  bool wantWrite = false;
  bool failReceive = false;
  int connectedCalls = 0;
  int receiveCalls = 0;
  int sendCalls = 0;
  // Both stopwatches start with the probe and are not restarted by its I/O methods, so on a fake
  // clock they show exactly how far a test has advanced it.
  Stopwatch sinceRead;
  Stopwatch sinceWrite;

 private:
  AprSocket socket_;
};

class MultiplexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureAprInitialized();
    listener_ = std::make_unique<ListenSocketTCP>("127.0.0.1", 0);
  }

  // A client socket whose non-blocking connect has started, and the accepted peer.
  std::pair<AprSocket, std::unique_ptr<AprSocket>> pendingPair() {
    AprSocket client;
    client.startConnecting(NetworkAddress(0x7F000001, listener_->boundPort()));
    // The system completes the handshake for a listening port by itself, so the peer can be
    // accepted before the client side has noticed that its connect succeeded.
    auto server = listener_->accept(1'000'000);
    EXPECT_NE(server, nullptr);
    // The check above is an EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    return {std::move(client), std::move(server)};
  }

  std::unique_ptr<ListenSocketTCP> listener_;
};

TEST_F(MultiplexerTest, PendingConnectCompletesThroughOnConnectedThenSendsInTheSamePass) {
  auto [client, server] = pendingPair();
  Probe probe(std::move(client));
  probe.wantWrite = true;
  Multiplexer multiplexer(8);
  multiplexer.add(probe);
  // At most 50 passes of 100 ms. The loop ends with the pass that completes the connect, so a send
  // counted by then must have happened in that same pass.
  for (int i = 0; i < 50 && probe.connectedCalls == 0; ++i) {
    multiplexer.poll(100'000);
  }
  EXPECT_EQ(probe.connectedCalls, 1);
  EXPECT_TRUE(probe.socket().isConnected());
  EXPECT_GE(probe.sendCalls, 1);
  EXPECT_EQ(probe.receiveCalls, 0);
}

TEST_F(MultiplexerTest, ManyConnectionsEchoThroughOneMultiplexer) {
  constexpr int kConnections = 40;
  std::vector<std::unique_ptr<LyrAsyncConnection>> clients;
  std::vector<std::unique_ptr<LyrAsyncConnection>> servers;
  Multiplexer multiplexer(256);
  for (int i = 0; i < kConnections; ++i) {
    auto [client, server] = pendingPair();
    clients.push_back(std::make_unique<LyrAsyncConnection>(std::move(client)));
    servers.push_back(std::make_unique<LyrAsyncConnection>(std::move(*server)));
    // The multiplexer works on the very object it is given. The vectors hold pointers, so the
    // connections stay in place while the vectors grow, and they are declared before the
    // multiplexer so that they outlive it.
    multiplexer.add(*clients.back());
    multiplexer.add(*servers.back());
    clients.back()->enqueuePacket(packetOf(100, static_cast<uint32_t>(i)));
  }
  int echoed = 0;
  for (int pass = 0; pass < 200 && echoed < kConnections; ++pass) {
    multiplexer.poll(100'000);
    for (int i = 0; i < kConnections; ++i) {
      while (servers[i]->hasCompletePacket()) {
        NetworkPacket request = servers[i]->takePacket();
        // Adding 1000 proves that the answer came from the server side: client 39 sends 39 and
        // must get 1039 back.
        servers[i]->enqueuePacket(packetOf(101, valueOf(request) + 1000));
      }
      while (clients[i]->hasCompletePacket()) {
        EXPECT_EQ(valueOf(clients[i]->takePacket()), static_cast<uint32_t>(i) + 1000);
        ++echoed;
      }
    }
  }
  EXPECT_EQ(echoed, kConnections);
}

TEST_F(MultiplexerTest, InterruptFromAnotherThreadEndsAWaitingPoll) {
  auto [client, server] = pendingPair();
  Probe probe(std::move(client));
  InterruptibleMultiplexer multiplexer(8);
  multiplexer.add(probe);
  multiplexer.poll(100'000);  // completes the connect
  auto waker = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    multiplexer.interrupt();
  });
  Stopwatch stopwatch;
  multiplexer.poll(60'000'000);
  EXPECT_LT(stopwatch.elapsedUs(), 30'000'000);  // generous: far below the 60 s asked for
  waker.get();
  // The interrupt ends the wait without being passed to the connection as readable data; the peer
  // has sent nothing.
  EXPECT_EQ(probe.receiveCalls, 0);
}

TEST_F(MultiplexerTest, InterruptBeforePollMakesItReturnWithoutWaiting) {
  auto [client, server] = pendingPair();
  Probe probe(std::move(client));
  InterruptibleMultiplexer multiplexer(8);
  multiplexer.add(probe);
  multiplexer.poll(100'000);  // completes the connect
  ASSERT_TRUE(probe.socket().isConnected());
  // No poll is waiting yet, so the interrupt has to be remembered and end the next one.
  multiplexer.interrupt();
  Stopwatch stopwatch;
  multiplexer.poll(60'000'000);
  EXPECT_LT(stopwatch.elapsedUs(), 30'000'000);
  EXPECT_EQ(probe.receiveCalls, 0);
}

// A connected, silent connection passes the no-data limit exactly when its last read is older.
TEST_F(MultiplexerTest, SilentConnectionExceedsTheNoDataLimit) {
  struct Case {
    uint64_t limitUs;
    const char* printed;
  } cases[] = {{100'000, "100 milliseconds"}, {10'000'000, "10 seconds"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    test::FakeClock clock;
    auto [client, server] = pendingPair();
    LyrAsyncConnection connection(std::move(client), clock);
    InterruptibleMultiplexer multiplexer(8);
    multiplexer.setReceiveTimeout(c.limitUs);
    multiplexer.add(connection);
    multiplexer.poll(100'000);  // completes the connect
    ASSERT_TRUE(connection.socket().isConnected());
    // Exactly at the limit the connection is still accepted; one microsecond more is too old. For
    // the first case 100'000 passes and 100'001 throws. The fake clock stands still during real
    // waits, so the poll above adds nothing to the age.
    clock.advance(std::chrono::microseconds(c.limitUs));
    EXPECT_NO_THROW(multiplexer.poll(0));
    clock.advance(std::chrono::microseconds(1));
    const std::string address = connection.socket().getRemoteAddress().toString();
    try {
      multiplexer.poll(0);
      FAIL() << "no time-out";
    } catch (const MultiplexableException& e) {
      EXPECT_EQ(e.multiplexable(), &connection);
      EXPECT_EQ(std::string(e.what()), "no data received from " + address + " within " + c.printed);
    }
    EXPECT_EQ(multiplexer.size(), 1u);  // the caller decides what to do with it
  }
}

TEST_F(MultiplexerTest, ConnectLimitAppliesWhileTheConnectIsPending) {
  test::FullBacklog backlog;
  AprSocket client;
  client.startConnecting(NetworkAddress(0x7F000001, backlog.port()));
  test::FakeClock clock;
  Probe probe(std::move(client), clock);
  // Confirms that the connect is really held up; with an established connection the connect limit
  // would not be what is tested.
  ASSERT_FALSE(probe.socket().isConnected());
  Multiplexer multiplexer(8);
  multiplexer.setConnectTimeout(100'000);
  multiplexer.add(probe);
  // The probe's stopwatches are the multiplexer's only view of this clock, so the limit is
  // measured by them. As with the no-data limit, 100 ms is allowed and the next microsecond is
  // not.
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_NO_THROW(multiplexer.poll(0));
  clock.advance(std::chrono::microseconds(1));
  try {
    multiplexer.poll(0);
    FAIL() << "no time-out";
  } catch (const MultiplexableException& e) {
    EXPECT_EQ(std::string(e.what()), "could not connect to 127.0.0.1:" +
                                         std::to_string(backlog.port()) +
                                         " within 100 milliseconds");
  }
  EXPECT_EQ(probe.connectedCalls, 0);
}

TEST_F(MultiplexerTest, WithoutLimitsSilenceAndSlowConnectsNeverThrow) {
  test::FullBacklog backlog;
  AprSocket pending;
  pending.startConnecting(NetworkAddress(0x7F000001, backlog.port()));
  auto [client, server] = pendingPair();
  Probe slow(std::move(pending));
  Probe silent(std::move(client));
  Multiplexer multiplexer(8);
  multiplexer.add(slow);
  multiplexer.add(silent);
  // Five waits of 30 ms add up to 150 ms, longer than the 100 ms limit the other tests set.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NO_THROW(multiplexer.poll(30'000));
  }
}

TEST_F(MultiplexerTest, PeerResetIsReportedEvenWhenNothingIsWanted) {
  auto [client, server] = pendingPair();
  Probe probe(std::move(client));
  // With neither reading nor writing wanted, the error must still reach the poll.
  probe.wantRead = false;
  Multiplexer multiplexer(8);
  multiplexer.add(probe);
  multiplexer.poll(100'000);
  ASSERT_TRUE(probe.socket().isConnected());
  // Lingering switched on with zero seconds makes the close send a reset instead of an orderly end
  // of stream.
  linger reset{1, 0};
  int fd = -1;
  apr_os_sock_get(&fd, server->aprSocket());
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  server.reset();
  try {
    for (int i = 0; i < 50; ++i) {
      multiplexer.poll(100'000);
    }
    FAIL();
  } catch (const MultiplexableException& e) {
    EXPECT_EQ(std::string(e.what()),
              "error signaled while polling on " + probe.socket().getRemoteAddress().toString());
  }
}

TEST_F(MultiplexerTest, ReceiveFailureIsWrappedAndTheOtherConnectionWaitsForTheNextPass) {
  auto [clientA, serverA] = pendingPair();
  auto [clientB, serverB] = pendingPair();
  Probe a(std::move(clientA));
  Probe b(std::move(clientB));
  a.failReceive = true;
  b.failReceive = true;
  Multiplexer multiplexer(8);
  multiplexer.add(a);
  multiplexer.add(b);
  // Polled twice because one pass may report only one of the two connects as finished.
  multiplexer.poll(100'000);
  multiplexer.poll(100'000);
  const uint8_t byte = 1;
  serverA->send(&byte, 1);
  serverB->send(&byte, 1);
  // Both sockets must be readable before the poll; otherwise a single receive call would not show
  // that the pass stopped at the first failure.
  ASSERT_TRUE(a.socket().waitForRead(1'000'000));
  ASSERT_TRUE(b.socket().waitForRead(1'000'000));
  // Each pass stops at the first failure; the caller drops the failed connection and the
  // next pass reaches the other one.
  int failures = 0;
  for (int i = 0; i < 2; ++i) {
    try {
      multiplexer.poll(100'000);
    } catch (const MultiplexableException& e) {
      ++failures;
      EXPECT_EQ(std::string(e.what()),
                "error while receiving data from " +
                    e.multiplexable()->socket().getRemoteAddress().toString() +
                    "\n  caused by: probe receive failure");
      // One call in total after the first pass and two after the second, whichever connection is
      // served first.
      EXPECT_EQ(a.receiveCalls + b.receiveCalls, failures);
      multiplexer.remove(*e.multiplexable());
    }
  }
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(a.receiveCalls, 1);
  EXPECT_EQ(b.receiveCalls, 1);
}

TEST_F(MultiplexerTest, CapacityIsEnforcedAndUnknownRemovalIsHarmless) {
  auto [c1, s1] = pendingPair();
  auto [c2, s2] = pendingPair();
  Probe p1(std::move(c1));
  Probe p2(std::move(c2));
  Multiplexer multiplexer(1);
  // Removing a connection that was not added does nothing.
  multiplexer.remove(p1);
  multiplexer.add(p1);
  try {
    multiplexer.add(p2);
    FAIL();
  } catch (const MultiplexerException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to add descriptor to pollset (", 0), 0u)
        << e.what();
  }
  // The refused add must leave no trace in the count.
  EXPECT_EQ(multiplexer.size(), 1u);
  multiplexer.remove(p1);
  EXPECT_EQ(multiplexer.size(), 0u);
}

// A multiplexer destroyed with connections still registered gives its poll set back emptied: the
// next one of that capacity on the thread takes it, holds its full capacity of new connections
// and dispatches to them alone. A wakeable multiplexer keeps its poll set to itself.
TEST_F(MultiplexerTest, ReusedPollSetStartsEmpty) {
  constexpr uint32_t kCapacity = 2;
  auto [c1, s1] = pendingPair();
  auto [c2, s2] = pendingPair();
  Probe stale1(std::move(c1));
  Probe stale2(std::move(c2));
  {
    Multiplexer first(kCapacity);
    first.add(stale1);
    first.add(stale2);
    first.poll(100'000);
  }
  // The first multiplexer has just handed its poll set back, so at least one is idle. The wakeable
  // one below must neither take it nor leave its own, and the second plain one must lower the
  // count by one.
  const size_t idle = PollSetCache::idleOnThisThread();
  ASSERT_GE(idle, 1u);
  { InterruptibleMultiplexer wakeable(kCapacity); }
  EXPECT_EQ(PollSetCache::idleOnThisThread(), idle);

  auto [c3, s3] = pendingPair();
  auto [c4, s4] = pendingPair();
  Probe fresh3(std::move(c3));
  Probe fresh4(std::move(c4));
  Multiplexer second(kCapacity);
  EXPECT_EQ(PollSetCache::idleOnThisThread(), idle - 1);
  EXPECT_EQ(second.size(), 0u);
  second.add(fresh3);
  second.add(fresh4);
  second.poll(100'000);
  ASSERT_TRUE(fresh3.socket().isConnected() && fresh4.socket().isConnected());
  const uint8_t byte = 1;
  // Two stale connections and one fresh one get data, so a leftover registration would show up as
  // a call on a stale probe; fresh4 gets none and must stay quiet.
  for (auto* server : {s1.get(), s2.get(), s3.get()}) {
    server->send(&byte, 1);
  }
  ASSERT_TRUE(fresh3.socket().waitForRead(1'000'000));
  ASSERT_TRUE(stale1.socket().waitForRead(1'000'000));
  second.poll(100'000);
  EXPECT_EQ(fresh3.receiveCalls, 1);
  EXPECT_EQ(fresh4.receiveCalls, 0);
  EXPECT_EQ(stale1.receiveCalls + stale2.receiveCalls, 0);
}

TEST_F(MultiplexerTest, PerformIoWithoutPollingSkipsPendingConnects) {
  AprSocket client;
  client.startConnecting(NetworkAddress(0x7F000001, listener_->boundPort()));
  Probe probe(std::move(client));
  probe.wantWrite = true;
  Multiplexer multiplexer(8);
  multiplexer.add(probe);
  multiplexer.performIoWithoutPolling();
  EXPECT_EQ(probe.connectedCalls, 0);
  // A loopback connect may finish at once inside startConnecting or still be pending, so both
  // outcomes are accepted: the write is attempted only on an established connection, and
  // onConnected is not called in either case.
  if (probe.socket().isConnected()) {
    EXPECT_EQ(probe.sendCalls, 1);
  } else {
    EXPECT_EQ(probe.sendCalls, 0);
  }
}

}  // namespace
}  // namespace lyr

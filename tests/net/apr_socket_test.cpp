/*
 * Exercises AprSocket over real loopback connections: connecting with and without blocking,
 * waiting, sending, receiving, moving and closing. AprSocketTest opens a fresh listener before
 * each test, and many tests take a connected pair from it, act on one end and watch the other.
 * Failures are expected as SocketException; where the message carries a system text in
 * parentheses, only its beginning and end are compared. The statistics counters are shared by the
 * whole process, so tests take a value first and check how far it moved.
 */
#include "net/apr_socket.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <apr_portable.h>

#include "config/configuration.h"
#include "core/gauge_registry.h"
#include "core/stats_registry.h"
#include "net/listen_socket.h"
#include "tests/net/full_backlog.h"
#include "tests/support/apr_init.h"

namespace lyr {
namespace {

uint64_t counter(const char* name) { return StatsRegistry::instance().getCounter(name).load(); }

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class AprSocketTest : public ::testing::Test {
 protected:
  // APR has to be initialized before the listener is made, hence a pointer filled here. Port 0
  // lets the system pick a free port, which boundPort() reports.
  void SetUp() override {
    test::ensureAprInitialized();
    listener_ = std::make_unique<ListenSocketTCP>("127.0.0.1", 0);
  }

  // A connected pair: the client side (blocking connect) and the accepted side.
  std::pair<AprSocket, std::unique_ptr<AprSocket>> connectedPair() {
    // The system completes the handshake for a listening socket before accept is called, so one
    // thread is enough. Time-outs are in microseconds: 1'000'000 is one second.
    AprSocket client;
    client.connect("127.0.0.1", listener_->boundPort(), 1'000'000);
    auto server = listener_->accept(1'000'000);
    EXPECT_NE(server, nullptr);
    return {std::move(client), std::move(server)};
  }

  // Closes `server` abortively, so that the peer's stack answers the client with a reset, and
  // gives the reset a moment to arrive.
  static void resetByPeer(std::unique_ptr<AprSocket>& server) {
    // Lingering switched on with a time of 0 makes the close send a reset rather than an orderly
    // end. It has to be set while the socket is still open, before server.reset().
    linger reset{1, 0};
    int fd = -1;
    apr_os_sock_get(&fd, server->aprSocket());
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    server.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::unique_ptr<ListenSocketTCP> listener_;
};

TEST_F(AprSocketTest, BytesTravelBothWaysAndReceiveNeverWaits) {
  auto [client, server] = connectedPair();
  uint8_t buffer[16];
  EXPECT_FALSE(client.waitForRead(0));
  // 0 means nothing to read yet; a peer that has closed is reported by an exception instead, as
  // PeerCloseMakesReceiveThrowEndOfFile checks.
  EXPECT_EQ(client.receive(buffer, sizeof(buffer)), 0u);
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(client.send(hello, 5), 5u);
  ASSERT_TRUE(server->waitForRead(1'000'000));
  EXPECT_EQ(server->receive(buffer, sizeof(buffer)), 5u);
  EXPECT_EQ(std::string(buffer, buffer + 5), "hello");
  EXPECT_EQ(client.getRemoteAddress().toString(),
            "127.0.0.1:" + std::to_string(listener_->boundPort()));
  EXPECT_EQ(server->getRemoteAddress().toString(), "127.0.0.1");
  EXPECT_TRUE(server->isConnected());
}

TEST_F(AprSocketTest, SignalsDuringAWaitDoNotRestartItsTimeOut) {
  auto [client, server] = connectedPair();
  struct sigaction action {};
  action.sa_handler = [](int) {};  // no SA_RESTART: every signal interrupts the poll
  struct sigaction previous {};
  // The handler must be in place before the first signal, since SIGUSR1 would otherwise end the
  // process.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<bool> waiting{true};
  // Starts as true so that only the wait's own answer can make it false.
  std::atomic<bool> result{true};
  std::thread waiter([&] {
    result = client.waitForRead(200'000);  // nothing is ever sent
    waiting = false;
  });
  // Interrupt the wait far more often than its time-out, for much longer than it: a wait that
  // starts over after each signal would still be waiting when the signals stop.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waiting && std::chrono::steady_clock::now() < giveUp) {
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken before join(), after which waiting is false in any case and would no longer tell whether
  // the wait ended while signals came in.
  const bool endedWhileInterrupted = !waiting;
  waiter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(endedWhileInterrupted);
  EXPECT_FALSE(result);
}

TEST_F(AprSocketTest, PeerCloseMakesReceiveThrowEndOfFile) {
  auto [client, server] = connectedPair();
  server.reset();
  // An orderly close makes the socket readable, so the wait returns true and receive() reports the
  // end of the stream. After a reset the wait itself throws.
  ASSERT_TRUE(client.waitForRead(1'000'000));
  try {
    uint8_t buffer[8];
    client.receive(buffer, sizeof(buffer));
    FAIL() << "no exception";
  } catch (const SocketException& e) {
    const std::string text = e.what();
    EXPECT_TRUE(startsWith(text, "failed to read data from socket (")) << text;
    EXPECT_TRUE(endsWith(text, ") (IO error)")) << text;
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
}

TEST_F(AprSocketTest, PeerResetIsReportedByTheWait) {
  auto [client, server] = connectedPair();
  resetByPeer(server);
  try {
    client.waitForRead(1'000'000);
    FAIL() << "no exception";
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "connection closed while polling for data to read");
  }
}

TEST_F(AprSocketTest, SendingToAPeerThatHasGoneThrowsInsteadOfRaisingSigpipe) {
  auto [client, server] = connectedPair();
  resetByPeer(server);
  // SIGPIPE keeps its default action here: raising it would end the test.
  const uint8_t bytes[4] = {1, 2, 3, 4};
  const IoBuffer buffers[2] = {{bytes, 2}, {bytes + 2, 2}};
  for (bool vectored : {false, true}) {
    SCOPED_TRACE(vectored ? "sendv" : "send");
    try {
      // An error may surface only at a later send, hence up to three tries. The sendv round reuses
      // the socket that has already failed, where a further write can raise SIGPIPE unless the
      // socket code prevents it.
      for (int i = 0; i < 3; ++i) {
        vectored ? client.sendv(buffers) : client.send(bytes, sizeof bytes);
      }
      FAIL() << "no exception";
    } catch (const SocketException& e) {
      EXPECT_TRUE(startsWith(e.what(), "failed to send data to socket (")) << e.what();
    }
  }
}

// The receive buffer size the system granted to a socket connected with `bufferSize` set.
int grantedReceiveBuffer(uint16_t port, uint64_t bufferSize) {
  // The buffer size reaches the socket through the global configuration, which is in place just
  // for the connect.
  auto config = std::make_unique<Configuration>();
  config->socketBufferSize = DataAmount(bufferSize);
  gConfiguration = std::move(config);
  AprSocket socket;
  socket.connect("127.0.0.1", port, 1'000'000);
  gConfiguration.reset();
  apr_os_sock_t fd;
  apr_os_sock_get(&fd, socket.aprSocket());
  int granted = 0;
  socklen_t length = sizeof granted;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
  return granted;
}

TEST_F(AprSocketTest, BufferSizesBeyondThirtyTwoBitsAskForTheLargestBuffer) {
  // The system may grant another size than asked for, so grants are compared with each other. The
  // smaller grant for 4096 shows that the setting has an effect.
  const int largest = grantedReceiveBuffer(listener_->boundPort(), 0x7fff'ffff);
  EXPECT_GT(largest, grantedReceiveBuffer(listener_->boundPort(), 4096));
  // The option takes a 32-bit int. Cut down to 32 bits, 2^31 would turn negative, 2^32 + 4096
  // would ask for 4096 bytes and 2^40 for 0; all must act like 0x7fffffff, the largest int.
  for (const uint64_t size : {uint64_t{1} << 31, (uint64_t{1} << 32) + 4096, uint64_t{1} << 40}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(grantedReceiveBuffer(listener_->boundPort(), size), largest);
  }
}

TEST_F(AprSocketTest, SendvTakesAtMostThirtyTwoBuffers) {
  auto [client, server] = connectedPair();
  std::vector<uint8_t> bytes(40);
  std::vector<IoBuffer> buffers;
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i);
    buffers.push_back(IoBuffer{&bytes[i], 1});
  }
  EXPECT_EQ(client.sendv({}), 0u);
  // Of the 40 one-byte buffers only 32 are taken; the return value tells the caller that 8 bytes
  // are still to be sent.
  EXPECT_EQ(client.sendv(buffers), 32u);
  uint8_t received[64];
  ASSERT_TRUE(server->waitForRead(1'000'000));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->receive(received, sizeof(received)), 32u);
  EXPECT_EQ(std::vector<uint8_t>(received, received + 32),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32));
}

TEST_F(AprSocketTest, BlockingConnectCountsCreatedButNotConnected) {
  const uint64_t created = counter("AprSocket.created");
  const uint64_t connected = counter("AprSocket.connected");
  AprSocket client;
  client.connect(NetworkAddress(0x7F000001, listener_->boundPort()), 1'000'000);
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(counter("AprSocket.created"), created + 1);
  EXPECT_EQ(counter("AprSocket.connected"), connected);
}

TEST_F(AprSocketTest, NonBlockingConnectCompletesThroughMarkConnected) {
  const uint64_t created = counter("AprSocket.created");
  const uint64_t connected = counter("AprSocket.connected");
  AprSocket client;
  client.startConnecting(NetworkAddress(0x7F000001, listener_->boundPort()));
  // On loopback the connect may be complete at once, and then there is nothing to wait for. The
  // counters must read the same on both paths.
  if (!client.isConnected()) {
    ASSERT_TRUE(client.waitForWrite(1'000'000));
    client.markConnected();
  }
  EXPECT_EQ(counter("AprSocket.created"), created + 1);
  EXPECT_EQ(counter("AprSocket.connected"), connected + 1);
  const uint8_t byte = 1;
  EXPECT_EQ(client.send(&byte, 1), 1u);
}

TEST_F(AprSocketTest, RefusedNonBlockingConnectIsReportedByWaitForWrite) {
  const uint16_t port = listener_->boundPort();
  // With the listener gone the connect is refused. The refusal may show at once in
  // startConnecting() or later in waitForWrite(), and each has its own message.
  listener_.reset();
  AprSocket client;
  try {
    client.startConnecting(NetworkAddress(0x7F000001, port));
    client.waitForWrite(1'000'000);
    FAIL() << "no exception";
  } catch (const SocketException& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text == "connection closed while polling for write possibility" ||
                startsWith(text, "failed to connect to 127.0.0.1:" + std::to_string(port)))
        << text;
  }
  EXPECT_FALSE(client.isConnected());
}

TEST_F(AprSocketTest, ConnectToAFullBacklogTimesOut) {
  // No room is left for another connection at this port, so the handshake stays open until the 200
  // ms run out.
  test::FullBacklog backlog;
  const uint16_t port = backlog.port();
  AprSocket client;
  try {
    client.connect("127.0.0.1", port, 200'000);
    FAIL() << "connected to a full backlog";
  } catch (const SocketException& e) {
    const std::string text = e.what();
    EXPECT_TRUE(startsWith(text, "failed to connect to 127.0.0.1:" + std::to_string(port) + " ("))
        << text;
    EXPECT_TRUE(endsWith(text, ") (IO error)")) << text;
  }
  EXPECT_FALSE(client.isConnected());
}

TEST_F(AprSocketTest, UnresolvableHostNameFailsResolution) {
  AprSocket client;
  try {
    // The top-level name .invalid is reserved and never resolves.
    client.connect("no-such-host.invalid", 9421, 1'000'000);
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_TRUE(startsWith(e.what(), "can't resolve hostname no-such-host.invalid (")) << e.what();
  }
}

TEST_F(AprSocketTest, MovingKeepsTheConnectionAndTheCounts) {
  auto [client, server] = connectedPair();
  const uint64_t closed = counter("AprSocket.closed");
  {
    // One connection passes through three objects. The emptied ones must not count as closed when
    // destroyed, so the counter moves once, when target leaves the scope.
    AprSocket moved(std::move(client));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.aprSocket(), nullptr);
    AprSocket target;
    target = std::move(moved);
    const uint8_t byte = 7;
    EXPECT_EQ(target.send(&byte, 1), 1u);
    EXPECT_EQ(counter("AprSocket.closed"), closed);
  }
  EXPECT_EQ(counter("AprSocket.closed"), closed + 1);
  uint8_t received = 0;
  ASSERT_TRUE(server->waitForRead(1'000'000));
  EXPECT_EQ(server->receive(&received, 1), 1u);
  EXPECT_EQ(received, 7);
}

TEST_F(AprSocketTest, CheckAprStatusThrowsOnlyForFailures) {
  EXPECT_NO_THROW(checkAprStatus(APR_SUCCESS, "fine"));
  try {
    checkAprStatus(APR_ENOMEM, "out of luck");
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_TRUE(startsWith(e.what(), "out of luck (")) << e.what();
    EXPECT_TRUE(endsWith(e.what(), ") (IO error)")) << e.what();
  }
}

}  // namespace
}  // namespace lyr

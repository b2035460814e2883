/*
 * Drives ListenSocketTCP over real loopback connections: binding and its failure text, accept with
 * a time-out in microseconds, waking an accept, and an accepted socket's life after its listener
 * is gone. Listeners bind port 0, so the system picks a free port, which boundPort() reports for
 * clients and for the one deliberate clash. The Unix-socket class is only expected to refuse
 * construction.
 */
#include "net/listen_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/apr_init.h"

namespace lyr {
namespace {

class ListenSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ensureAprInitialized(); }
};

TEST_F(ListenSocketTest, LocalhostWithPortZeroReportsTheChosenPort) {
  ListenSocketTCP listener("localhost", 0);
  EXPECT_EQ(listener.boundAddress(), 0x7F000001u);
  EXPECT_NE(listener.boundPort(), 0);
}

TEST_F(ListenSocketTest, PortInUseFailsToBind) {
  ListenSocketTCP first("127.0.0.1", 0);
  const std::string where = "127.0.0.1:" + std::to_string(first.boundPort());
  try {
    ListenSocketTCP second("127.0.0.1", first.boundPort());
    FAIL();
  } catch (const SocketException& e) {
    // rfind with position 0 is a starts-with test; the text after the parenthesis is left open.
    EXPECT_EQ(std::string(e.what()).rfind("can't bind a listen socket to " + where + " (", 0), 0u)
        << e.what();
  }
}

TEST_F(ListenSocketTest, AcceptTimesOutWithAnEmptyResult) {
  ListenSocketTCP listener("127.0.0.1", 0);
  EXPECT_EQ(listener.accept(50'000), nullptr);
}

TEST_F(ListenSocketTest, WakeUpCutsAWaitingAcceptShortAndAlsoTheNextOne) {
  ListenSocketTCP listener("127.0.0.1", 0);
  listener.wakeUp();
  EXPECT_EQ(listener.accept(60'000'000), nullptr);
  auto waiting = std::async(std::launch::async, [&] { return listener.accept(60'000'000); });
  // Gives the other thread time to enter accept; should it be late, the wake-up is kept for its
  // call and the outcome is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener.wakeUp();
  // Twenty seconds is well under accept's own 60, so a ready result means the wake-up ended it and
  // not the time-out.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), nullptr);
}

TEST_F(ListenSocketTest, AcceptedSocketOutlivesItsListener) {
  auto listener = std::make_unique<ListenSocketTCP>("127.0.0.1", 0);
  AprSocket client;
  client.connect("127.0.0.1", listener->boundPort(), 1'000'000);
  std::unique_ptr<AprSocket> accepted = listener->accept(1'000'000);
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(accepted->isConnected());
  EXPECT_EQ(accepted->getRemoteAddress().toString(), "127.0.0.1");
  uint8_t byte = 0;
  EXPECT_EQ(accepted->receive(&byte, 1), 0u);  // non-blocking
  listener.reset();
  const uint8_t sent = 9;
  client.send(&sent, 1);
  ASSERT_TRUE(accepted->waitForRead(1'000'000));
  EXPECT_EQ(accepted->receive(&byte, 1), 1u);
  EXPECT_EQ(byte, 9);
}

TEST_F(ListenSocketTest, UnixVariantIsNotAvailable) {
  try {
    ListenSocketUnix listener("/tmp/some.sock");
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "Unix sockets not available in libapr");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
}

}  // namespace
}  // namespace lyr

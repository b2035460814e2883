// A session outlives its connections for the session lifetime: reclaimed in time it keeps what
// it holds; past it, or unregistered, everything it held is released for the other sessions.
#include <gtest/gtest.h>

#include <variant>

#include "protocol/file_messages.h"
#include "protocol/namespace_messages.h"
#include "protocol/session_messages.h"
#include "tests/cluster/session_test_client.h"
#include "tests/cluster/test_cluster.h"

namespace lyr::test {
namespace {

constexpr uint32_t kRoot = 1;
constexpr uint32_t kRead = 1;
constexpr uint32_t kWrite = 2;

// Each test has its own cluster with one file, made directly in the namespace model, so that no
// session holds it at the start.
class SessionLifetimeTest : public ::testing::Test {
 protected:
  SessionLifetimeTest() {
    file_ = cluster_.core().namespaceModel.mknod(rootIdentity(), kRoot, "f", 'f', 0666, 0, 0)
                .value.inode;
  }
  // A sharing open that reads and lets nobody write.
  LyrStatus openExclusively(SessionTestClient& s, uint32_t access = kRead, uint32_t share = kRead) {
    auto reply = matocl::sharingOpen::deserialize(s.exchange(cltoma::sharingOpen::serialize(
        kMessageIdPlaceholder, file_, 0, 0, static_cast<uint8_t>(access), access, share)));
    // A reply with a bare status is a failure; the other alternative means the file is open.
    // Nothing here closes it, so it stays open until its session ends.
    auto* status = std::get_if<MessageIdAndStatus>(&reply);
    return status == nullptr ? LyrStatus::kOk : status->status;
  }

  TestCluster cluster_;
  uint32_t file_ = 0;
};

TEST_F(SessionLifetimeTest, AReclaimInTimeKeepsWhatTheSessionHeld) {
  auto holder = std::make_unique<SessionTestClient>(cluster_.serverAddress(0));
  SessionTestClient other(cluster_.serverAddress(0));
  ASSERT_EQ(openExclusively(*holder), LyrStatus::kOk);
  uint32_t id = holder->sessionId();
  std::string token = holder->token();
  holder.reset();  // the connection dies; the default lifetime is a minute

  // A bare wire client is used because SessionTestClient would register a session of its own.
  WireTestClient again(cluster_.serverAddress(0));
  auto reclaimed = matocl::registerClient::deserializeRefusal(
      again.exchange(cltoma::registerClient::buildReclaim(id, "lyr", token)).bytes());
  EXPECT_EQ(reclaimed.status, LyrStatus::kOk);
  // The holder shares reading only, so an open for writing must fail. Share 7 includes the read
  // bit (7 = 1 + 2 + 4), so the conflict comes from the holder's share and not from this one.
  EXPECT_EQ(openExclusively(other, kWrite, 7), LyrStatus::kSharingViolation);
  EXPECT_TRUE(cluster_.session(id)->registered);
}

TEST_F(SessionLifetimeTest, ASessionWhoseConnectionsStayAwayEndsAndReleasesWhatItHeld) {
  // Set before the holder connects, so its session may end as soon as its connection is gone. The
  // other session stays connected and is unaffected.
  cluster_.setSessionLifetime(std::chrono::milliseconds(0));
  auto holder = std::make_unique<SessionTestClient>(cluster_.serverAddress(0));
  SessionTestClient other(cluster_.serverAddress(0));
  ASSERT_EQ(openExclusively(*holder), LyrStatus::kOk);
  // Shows that the file is blocked beforehand; without this the success below would prove nothing.
  ASSERT_EQ(openExclusively(other, kWrite, 7), LyrStatus::kSharingViolation);
  uint32_t id = holder->sessionId();
  std::string token = holder->token();
  holder.reset();
  // The server notices the closed connection in its own time, so the test waits before it tries
  // the file again.
  ASSERT_TRUE(cluster_.waitForSessionEnd(id));
  EXPECT_EQ(openExclusively(other, kWrite, 7), LyrStatus::kOk);
  WireTestClient late(cluster_.serverAddress(0));
  auto refused = matocl::registerClient::deserializeRefusal(
      late.exchange(cltoma::registerClient::buildReclaim(id, "lyr", token)).bytes());
  EXPECT_EQ(refused.status, LyrStatus::kBadSessionId);
}

}  // namespace
}  // namespace lyr::test

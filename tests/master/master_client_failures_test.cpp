// MasterClient failures against the local test cluster: malformed replies (wrapped with the
// operation's text, the connection to the server closed), time-outs, limits checked before
// anything is sent, one-way messages, and the forwarding of local tools' packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master/master_client.h"
#include "protocol/metadata_change_messages.h"
#include "tests/support/captured_log.h"
#include "tests/master/master_client_test_util.h"
#include "tests/protocol/golden_replies.h"

namespace lyr::test {
namespace {

// The cause reported when a packet ends before the fields its type calls for.
const char* const kUnexpectedEnd = "can't deserialize, unexpected end of buffer";
const char* const kProtocolErrorLine =
    "Closing connection with the metadata server due to a protocol error";

// The reply with its last `remove` bytes dropped or `add` zero bytes added, the header's length
// field following.
std::vector<uint8_t> resized(std::vector<uint8_t> reply, int change) {
  // A negative change wraps in the unsigned sum and so shortens the reply: 41 + (-1) is 40. The
  // reply must keep its 8 header bytes, as the length is computed from what lies beyond them.
  reply.resize(reply.size() + change, 0);
  // The header is a 4-byte type and a 4-byte length that leaves the header out. Keeping it in step
  // means the packet is still framed properly, and the reader of the fields is what meets the
  // missing or surplus bytes.
  const std::vector<uint8_t> length = u32Bytes(static_cast<uint32_t>(reply.size() - 8));
  std::copy(length.begin(), length.end(), reply.begin() + 4);
  return reply;
}

// The surplus byte is within the announced length, so it belongs to this reply and is not taken
// for the start of the next packet.
std::vector<uint8_t> withTrailingByte(std::vector<uint8_t> reply) {
  return resized(reply, 1);
}

TEST(MasterClientFailuresTest, MalformedRepliesAreWrappedAndCloseTheConnection) {
  struct Case {
    const char* name;
    uint32_t request;
    std::vector<uint8_t> reply;
    std::function<void(MasterClient&)> call;
    // The whole message: the operation that failed, then the cause on an indented line. For
    // getxattr the operation named is the inner doGetXattr.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"getStatistics of 41 bytes", cltoma::fsStats::kType, withTrailingByte(golden::kFsStats),
       [](MasterClient& c) { c.getStatistics(); },
       "MasterClient::getStatistics failed\n  caused by: buffer longer than expected"},
      {"readChunk with one byte too many", cltoma::readChunk::kType,
       withTrailingByte(golden::kReadChunk), [](MasterClient& c) { c.readChunk(7, 0); },
       "MasterClient::readChunk failed\n  caused by: buffer longer than expected"},
      {"truncateEnd of an unknown version", cltoma::truncateEnd::kType,
       versionedStatus(matocl::truncateEnd::kType, 0, 2),
       [](MasterClient& c) { c.truncateEnd(7, 0, 1); },
       "MasterClient::truncateEnd failed\n  caused by: expected packet version 0, got 2"},
      {"getQuota of version 2", cltoma::getQuota::kType,
       versionedStatus(matocl::getQuota::kType, 0, 2),
       [](MasterClient& c) { c.getQuota(1, QuotaOwnerType::kGroup); },
       "MasterClient::getQuota failed\n  caused by: expected packet version 0, got 2"},
      {"getPermissions without its data", cltoma::getPermissions::kType,
       versionedStatus(matocl::getPermissions::kType, 0),
       [](MasterClient& c) { c.getPermissions(7); },
       "MasterClient::getPermissions failed\n  caused by: expected packet version 1, got 0"},
      {"getObjectStorageLink of version 2", cltoma::getObjectStorageLink::kType,
       versionedStatus(matocl::getObjectStorageLink::kType, 0, 2),
       [](MasterClient& c) { c.getObjectStorageLink(7); },
       "MasterClient::getObjectStorageLink failed\n  caused by: expected packet version 1, got 2"},
      {"subscribeForChanges of version 1", cltoma::metadataChangeSubscribe::kType,
       versionedStatus(matocl::metadataChangeSubscribe::kType, 0, 1),
       [](MasterClient& c) { c.subscribeForChanges(1, 1, 9); },
       "MasterClient::subscribeForChanges failed\n  caused by: expected packet version 0, got 1"},
      {"iolimit in the status form", cltoma::iolimit::kType,
       versionedStatus(matocl::iolimit::kType, 22), [](MasterClient& c) { c.iolimit("_", 1); },
       "MasterClient::iolimit failed\n  caused by: expected packet version 1, got 0"},
      {"getxattr value cut short", cltoma::getxattr::kType, resized(golden::kGetxattrValue, -1),
       [](MasterClient& c) { c.getxattr(7, "a"); },
       "MasterClient::doGetXattr failed\n  caused by: Buffer too short to deserialize string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // Each case gets its own cluster and client, because the malformed reply costs the client its
    // connection.
    TestCluster cluster;
    ClientOf client(cluster);
    client.start();
    // The reply has to be in place before the call below sends the request it answers.
    cluster.script(c.request, c.reply, 1);
    auto e = thrown<MasterClientException>([&] { c.call(*client); });
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
    // Waited for instead of read at once, so the check does not depend on the line being written
    // before the exception reaches the caller.
    EXPECT_TRUE(log.waitFor(kProtocolErrorLine));
  }
}

TEST(MasterClientFailuresTest, QuotaReplyWithTwoEntriesFailsButKeepsTheConnection) {
  CapturedLog log;
  TestCluster cluster;
  ClientOf client(cluster);
  client.start();
  // Unlike the malformed replies, this one can be read to its end: the count of 2 is followed by
  // two entries. It is the number of entries that getQuota rejects, after reading them, so the
  // stream is still in step and the connection can go on.
  cluster.script(
      cltoma::getQuota::kType,
      concat({hexBytes("00 00 06 06 00 00 00 76 | 00 00 00 01 | 00 00 00 00 |"
                       "00 00 00 02 | 02"),
              hexBytes(golden::kQuotaEntry), hexBytes("00"), hexBytes(golden::kQuotaEntry)}),
      1);
  auto e = thrown<MasterClientException>([&] { client->getQuota(1, QuotaOwnerType::kGroup); });
  EXPECT_EQ(e.message(),
            "MasterClient::getQuota failed\n  caused by: Expected exactly one QuotaInformation "
            "entry, but got 2");
  // Remembered so that the next request can be compared with it; an equal id shows the client did
  // not reconnect in between.
  const uint64_t connection = client.lastRequest(cltoma::getQuota::kType)->connectionId;
  client->getStatistics();
  EXPECT_EQ(client.lastRequest(cltoma::fsStats::kType)->connectionId, connection);
  EXPECT_FALSE(log.contains(kProtocolErrorLine));
}

TEST(MasterClientFailuresTest, TimeOutIsWrappedWithTheOperationsText) {
  TestCluster cluster;
  ClientOf client(cluster, [](Configuration& config) {
    // Shortened so that the unanswered request gives up quickly.
    config.requestTimeout = std::chrono::milliseconds(300);
  });
  client.start();
  FaultRule silence;
  // The rule is limited to readChunk, so the silence does not extend to the requests of other
  // types that the client may make.
  silence.type = cltoma::readChunk::kType;
  silence.kind = FaultKind::kSilence;
  cluster.faults().add(silence);
  auto e = thrown<MasterClientException>([&] { client->readChunk(7, 0); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // cause that follows is left open.
  EXPECT_EQ(e.message().rfind("MasterClient::readChunk failed\n  caused by: ", 0), 0u)
      << e.message();
}

TEST(MasterClientFailuresTest, LimitsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(MasterClient&)> call;
    // The status the client itself must raise; the test cluster is given no reply for these calls.
    LyrStatus expected;
  };
  // Results for rename to fill in. The call is refused first, so they are not looked at.
  FileAttributes a;
  FileAttributes b;
  bool valid = false;
  // One byte past the longest accepted name of 255. The value limit is tested the same way, with
  // 65537 bytes against 65536. Where both are too long, the name's error has to win, so the name
  // must be checked first.
  const std::string name256(256, 'n');
  const std::vector<Case> cases = {
      {"mkdir", [&](MasterClient& c) { c.mkdir(1, name256, 0755, 0, true); },
       LyrStatus::kNameTooLong},
      {"mknod", [&](MasterClient& c) { c.mknod(1, name256, 0644, 0, 'f', 0); },
       LyrStatus::kNameTooLong},
      {"symlink", [&](MasterClient& c) { c.symlink(1, name256, "t"); }, LyrStatus::kNameTooLong},
      {"link", [&](MasterClient& c) { c.link(1, name256, 7); }, LyrStatus::kNameTooLong},
      {"makeSnapshot", [&](MasterClient& c) { c.makeSnapshot(1, name256, 7, 0); },
       LyrStatus::kNameTooLong},
      {"rename destination", [&](MasterClient& c) { c.rename(1, "a", 1, name256, a, b, valid); },
       LyrStatus::kNameTooLong},
      {"getxattr", [&](MasterClient& c) { c.getxattr(7, name256); }, LyrStatus::kNameTooLong},
      {"setxattr value of 65537 bytes",
       [&](MasterClient& c) { c.setxattr(7, "a", std::string(65537, 'v'), SetxattrMode{}); },
       LyrStatus::kValueTooBig},
      {"the name before the value",
       [&](MasterClient& c) { c.setxattr(7, name256, std::string(70000, 'v'), SetxattrMode{}); },
       LyrStatus::kNameTooLong},
  };
  // One cluster serves the whole table: a call refused locally leaves the connection as it was.
  TestCluster cluster;
  ClientOf client(cluster);
  client.start();
  // Starting the client already exchanged packets; only those recorded from here on are counted.
  const size_t before = cluster.packets().all().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrown<LyrError>([&] { c.call(*client); }).status(), c.expected);
  }
  // Keep-alives may have come in; no request did.
  size_t requests = 0;
  auto all = cluster.packets().all();
  // A request carries a non-zero message id, so packets with id 0 are passed over.
  for (size_t i = before; i < all.size(); ++i) requests += all[i].messageId ? 1 : 0;
  EXPECT_EQ(requests, 0u);

  // The largest accepted sizes are sent.
  cluster.script(cltoma::mkdir::kType, golden::kMkdir, 1);
  // Exactly 255 bytes, so a limit that was one too strict would throw here.
  client->mkdir(1, std::string(255, 'n'), 0755, 0, true);
  cluster.script(cltoma::setxattr::kType, legacyStatus(matocl::setxattr::kType, 0), 1);
  // Name and value are both at their limit, 255 and 65536 bytes, in one request.
  client->setxattr(7, std::string(255, 'n'), std::string(65536, 'v'), SetxattrMode{});
}

TEST(MasterClientFailuresTest, OneWayMessagesReachTheMaster) {
  TestCluster cluster;
  ClientOf client(cluster);
  client.start();
  client->acknowledgeRemoteMandatoryLocks(7, 0x0102030405060708);
  client->broadcastMetadataChange(7, metadata_event::kMetafile);
  // Neither call has a reply to wait for, so returning from it does not mean the master has the
  // packet. The recorded packets are polled until both are there, which also makes it valid to
  // dereference the last request below.
  ASSERT_TRUE(eventually([&] {
    return !client.requests(cltoma::acknowledgeRemoteMandatoryLocks::kType).empty() &&
           !client.requests(cltoma::broadcastMetadataChange::kType).empty();
  }));
  EXPECT_EQ(client.lastRequest(cltoma::broadcastMetadataChange::kType)->bytes.size(), 18u);
}

TEST(MasterClientFailuresTest, OneWayMessageWithoutAMasterFails) {
  TestCluster cluster;
  ClientOf client(cluster);
  // The client was never started, so there is no connection to send on. A one-way message must
  // report that by throwing, since no missing reply would reveal it later.
  auto e = thrown<MasterClientException>([&] { client->acknowledgeRemoteMandatoryLocks(7, 1); });
  EXPECT_EQ(e.message().rfind("MasterClient::acknowledgeRemoteMandatoryLocks failed\n", 0), 0u);
}

TEST(MasterClientFailuresTest, ForwardedPacketsTravelWithMessageIdZero) {
  TestCluster cluster;
  ClientOf client(cluster);
  client.start();
  int checks = 0;
  // Counts how often a packet got as far as the check, which tells a refusal before it from one
  // after it.
  auto enforce = [&](NetworkPacket&) { ++checks; };

  // A tool's statistics request; the reply comes back with message id 0.
  cluster.script(cltoma::fsStats::kType, golden::kFsStats, 1);
  // Type 0x192, a length of 4, and a message id of 0 as the whole payload.
  NetworkPacket reply = client->forwardPacket(
      NetworkPacket(hexBytes("00 00 01 92 00 00 00 04 00 00 00 00")), enforce);
  EXPECT_EQ(reply.header().type, matocl::fsStats::kType);
  EXPECT_EQ(reply.getMessageId(), 0u);
  EXPECT_EQ(checks, 1);

  // The number of statistics requests so far; the refused ones below must not raise it.
  const size_t sent = client.requests(cltoma::fsStats::kType).size();
  auto e = thrown<MasterClientException>([&] {
    // The same packet with message id 5. The tool's side has to use 0, and the reply above came
    // back with 0 as well.
    client->forwardPacket(NetworkPacket(hexBytes("00 00 01 92 00 00 00 04 00 00 00 05")), enforce);
  });
  EXPECT_EQ(e.message(), "trying to forward a packet with a non-zero message ID");
  auto cut = thrown<IncorrectDeserializationException>([&] {
    // This type needs more than a message id, but the length of 4 ends the payload right after it.
    // The error comes through as a deserialization exception, without the client's wrapping.
    client->forwardPacket(NetworkPacket(hexBytes("00 00 11 37 00 00 00 04 00 00 00 00")), enforce);
  });
  EXPECT_EQ(cut.message(), kUnexpectedEnd);
  EXPECT_EQ(client.requests(cltoma::fsStats::kType).size(), sent);
  // Still 1 from the first packet: both bad packets were turned down before the check was called.
  EXPECT_EQ(checks, 1);

  // The proxy's identity check can refuse a packet before it is sent.
  EXPECT_THROW(client->forwardPacket(NetworkPacket(hexBytes("00 00 01 92 00 00 00 04 00 00 00 00")),
                                     [](NetworkPacket&) { throw Exception("not your uid"); }),
               Exception);
  EXPECT_EQ(client.requests(cltoma::fsStats::kType).size(), sent);
}

}  // namespace
}  // namespace lyr::test

namespace lyr::test {
namespace {

// The access data of an object storage link: the access key, the secret and the session token
// must never show up in a log line or an exception text, whether the reply reads or not.
TEST(MasterClientFailuresTest, ObjectStoreCredentialsStayOutOfLogsAndErrors) {
  // Three distinct values that appear nowhere else in the exchange, so finding one in a text can
  // only mean it was copied from the reply.
  const std::string key = "AKIA-LYR-KEY-1";
  const std::string secret = "lyr-secret-key-2";
  const std::string token = "lyr-session-token-3";
  // A string on the wire is its length with the closing zero counted, the characters, then that
  // zero: "b" becomes 00 00 00 02 62 00.
  auto text = [](const std::string& s) {
    return concat({u32Bytes(static_cast<uint32_t>(s.size() + 1)), ascii(s), {0}});
  };
  // The token is the last string, followed by 8 more bytes; the cut case below relies on this
  // order.
  const std::vector<uint8_t> payload =
      concat({hexBytes("00 00 00 01 | 00 00 00 09"), text("b"), text("r"), text(key),
              text(secret), text(token), hexBytes("00 00 01 8B CF E5 68 00")});
  const std::vector<uint8_t> reply =
      concat({u32Bytes(matocl::getObjectStorageLinkAccess::kType),
              u32Bytes(static_cast<uint32_t>(payload.size())), payload});
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    bool reads;
  };
  // Dropping 12 bytes removes the 8 after the token and the token's last 4, its closing zero and
  // three characters. The reader has then already taken in the key and the secret when it fails,
  // which is when an error text could quote them.
  const Case cases[] = {
      {"a reply that reads", reply, true},
      {"a trailing byte", resized(reply, 1), false},
      {"cut inside the token", resized(reply, -12), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the cluster and the client, so that connecting is covered by the search for
    // credentials too.
    CapturedLog log;
    TestCluster cluster;
    ClientOf client(cluster);
    client.start();
    cluster.script(cltoma::getObjectStorageLinkAccess::kType, c.reply, 1);
    // Stays empty when the reply reads, so it serves both as the outcome and as the text to
    // search.
    std::string failure;
    try {
      AwsS3AccessInfo info = client->getObjectStorageLinkAccess("L");
      EXPECT_EQ(info.secretAccessKey, secret);
      EXPECT_EQ(info.sessionToken, token);
    } catch (const MasterClientException& e) {
      failure = e.message();
    }
    EXPECT_EQ(failure.empty(), c.reads) << failure;
    if (!c.reads) {
      EXPECT_EQ(failure.rfind("MasterClient::getObjectStorageLinkAccess failed", 0), 0u);
    }
    for (const std::string& credential : {key, secret, token}) {
      EXPECT_EQ(failure.find(credential), std::string::npos) << failure;
      // Checked for the good reply as well, where there is no exception text and the log is the
      // only place a credential could appear.
      EXPECT_EQ(log.count(credential), 0u);
    }
  }
}

}  // namespace
}  // namespace lyr::test

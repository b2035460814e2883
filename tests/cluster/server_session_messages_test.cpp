// The server direction of the session messages against the same golden packets as the
// client's codecs: requests decode to their fields, replies encode to the same bytes.
#include "tests/cluster/server_session_messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/protocol/session_golden_vectors.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr::test {
namespace {

using namespace session_golden;
using server::RegisterForm;
using server::RegisterRequest;

constexpr LyrVersion kClientVersion{5, 13, 1};
const std::vector<uint8_t> kToken{0xAA, 0xBB};

// Builds what the golden packet of a form should decode to. Fields the form does not carry stay at
// their defaults, so the comparison also shows that the reader leaves them alone. Session ids, and
// the user and token of a reclaim, are filled in by the test itself.
RegisterRequest expectedRequest(RegisterForm form) {
  RegisterRequest request;
  request.form = form;
  bool password = server::isPasswordForm(form);
  bool kerberos = server::isKerberosForm(form);
  // Unregister and refresh are the two forms without a client version, so theirs stays at the
  // default.
  if (password || kerberos || form == RegisterForm::kReclaim) request.clientVersion = kClientVersion;
  if (password) {
    request.user = "u";
    request.password = "p";
    request.mountPoint = "/mnt";
    request.subfolder = "/";
  }
  // The Kerberos packets carry neither user nor password, and their mount point is "/m" where the
  // password forms have "/mnt".
  if (kerberos) {
    request.mountPoint = "/m";
    request.subfolder = "/";
    request.kerberosToken = kToken;
  }
  // Refresh carries flags as well, but with another value (0x10), which the test sets on its own.
  if (form == RegisterForm::kPasswordWithFlags || form == RegisterForm::kPasswordWithHostname ||
      form == RegisterForm::kKerberosWithFlags || form == RegisterForm::kKerberosWithHostname) {
    request.registrationFlags = 0x36;
  }
  if (form == RegisterForm::kPasswordWithHostname || form == RegisterForm::kKerberosWithHostname) {
    request.localHostname = "h";
  }
  return request;
}

// Compares field by field with EXPECT, so one run reports each field that differs instead of
// stopping at the first. A field added to RegisterRequest must be added here too, or it goes
// unchecked.
void expectSameRequest(const RegisterRequest& actual, const RegisterRequest& expected) {
  EXPECT_EQ(actual.form, expected.form);
  EXPECT_EQ(actual.clientVersion, expected.clientVersion);
  EXPECT_EQ(actual.sessionId, expected.sessionId);
  EXPECT_EQ(actual.user, expected.user);
  EXPECT_EQ(actual.password, expected.password);
  EXPECT_EQ(actual.mountPoint, expected.mountPoint);
  EXPECT_EQ(actual.subfolder, expected.subfolder);
  EXPECT_EQ(actual.registrationFlags, expected.registrationFlags);
  EXPECT_EQ(actual.localHostname, expected.localHostname);
  EXPECT_EQ(actual.sessionToken, expected.sessionToken);
  EXPECT_EQ(actual.kerberosToken, expected.kerberosToken);
}

TEST(ServerSessionMessagesTest, RegistrationFormsDecodeFromTheGoldenPackets) {
  struct Case {
    const char* hex;
    RegisterRequest expected;
  };
  RegisterRequest unregister = expectedRequest(RegisterForm::kUnregister);
  // Four different bytes, so a reader that mixed up the byte order would give another number.
  unregister.sessionId = 0x01020304;
  RegisterRequest reclaim = expectedRequest(RegisterForm::kReclaim);
  reclaim.sessionId = 7;
  reclaim.user = "u";
  reclaim.sessionToken = "tok";
  RegisterRequest refresh = expectedRequest(RegisterForm::kRefresh);
  refresh.sessionId = 5;
  refresh.registrationFlags = 0x10;
  const Case cases[] = {
      {kRegisterV0Hex, expectedRequest(RegisterForm::kPassword)},
      {kRegisterV2Hex, unregister},
      {kRegisterV3Hex, reclaim},
      {kRegisterV4Hex, expectedRequest(RegisterForm::kKerberos)},
      {kRegisterV5Hex, expectedRequest(RegisterForm::kPasswordWithFlags)},
      {kRegisterV6Hex, expectedRequest(RegisterForm::kKerberosWithFlags)},
      {kRegisterV7Hex, refresh},
      {kRegisterV8Hex, expectedRequest(RegisterForm::kPasswordWithHostname)},
      {kRegisterV9Hex, expectedRequest(RegisterForm::kKerberosWithHostname)},
  };
  for (const Case& c : cases) {
    // The golden packet's hex text names the failing form in the output, since all cases share the
    // same assertions.
    SCOPED_TRACE(c.hex);
    std::vector<uint8_t> bytes = hexBytes(c.hex);
    expectSameRequest(server::readRegisterClient(bytes), c.expected);
    // Exact forms: one byte less or more is refused.
    std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
    // The length word in the header is left unchanged in both altered copies, so the refusal may
    // come from the header check or from the field reader. The test asks only for the exception
    // type.
    EXPECT_THROW(server::readRegisterClient(shorter), IncorrectDeserializationException);
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_THROW(server::readRegisterClient(longer), IncorrectDeserializationException);
  }
}

TEST(ServerSessionMessagesTest, OtherRequestsDecodeFromTheGoldenPackets) {
  auto shadow = server::readRegisterToShadow(hexBytes(kRegisterToShadowHex));
  EXPECT_EQ(shadow.clientVersion, kClientVersion);
  EXPECT_EQ(shadow.sessionId, 7u);
  EXPECT_EQ(shadow.user, "u");
  EXPECT_EQ(shadow.sessionToken, "tok");
  EXPECT_EQ(server::readTopologyRequest(hexBytes(kTopologyRequestHex)), kClientVersion);
  EXPECT_EQ(server::readListChunkserversRequest(hexBytes(kListChunkserversRequestHex)), 0);
  struct VersionOnly {
    const char* hex;
    uint32_t type;
  };
  // The types are written as numbers, so the expected values do not depend on the constants in the
  // header. Each packet must match its type, have version 0 and end there.
  for (const VersionOnly& c : {VersionOnly{kStartTlsHex, 4402}, VersionOnly{kEndTlsHex, 4403},
                               VersionOnly{kChunkSizeBitsRequestHex, 4005},
                               VersionOnly{kMarkNotMasterHex, 4014}}) {
    SCOPED_TRACE(c.type);
    EXPECT_NO_THROW(server::readVersionOnlyRequest(hexBytes(c.hex), c.type));
  }
  EXPECT_NO_THROW(server::readHeaderOnlyRequest(hexBytes(kInfoRequestHex), 510));
  // The keep-alive has type 0 and, like the information request, no version word.
  EXPECT_NO_THROW(server::readHeaderOnlyRequest(hexBytes(kKeepAliveHex), 0));
}

TEST(ServerSessionMessagesTest, UnknownRegistrationFormIsRefused) {
  // The packet is well formed up to its version: type 0x1130 is 4400, the length 4 covers the
  // version word alone, and version 1 lies in the gap between the password form (0) and unregister
  // (2).
  expectThrowWithText<IncorrectDeserializationException>(
      [] { server::readRegisterClient(hexBytes("00 00 11 30 00 00 00 04 | 00 00 00 01")); },
      "unknown cltoma::registerClient version 1");
  // This packet is wrong in two ways for the shadow reader, by type (4400 instead of 4438) and by
  // version (2 instead of 0). The expected text shows that the type is checked first.
  expectThrowWithText<IncorrectDeserializationException>(
      [] { server::readRegisterToShadow(hexBytes(kRegisterV2Hex)); },
      "unexpected packet type #4400 while trying to deserialize "
      "cltoma::registerClientToShadow (#4438)");
}

TEST(ServerSessionMessagesTest, RepliesEncodeToTheGoldenPackets) {
  // Neighbouring fields of the same type get different values here and below, so two fields
  // written in the wrong order would change the bytes.
  HaClusterServer server;
  server.uuid = "ab";
  server.role = HaNodeRole::kShadow;
  server.version = kClientVersion;
  server.address = NetworkAddress(0x0A000001, 9421);
  server.secondAddress = NetworkAddress(0x0A000002, 1);
  server.thirdAddress = NetworkAddress(0x0A000003, 2);
  ListedChunkserver chunkserver;
  chunkserver.version = kClientVersion;
  chunkserver.address = NetworkAddress(0xC0A80001, 9614);
  chunkserver.value1 = 1;
  chunkserver.value2 = 2;
  chunkserver.value3 = 3;
  chunkserver.value4 = 4;
  chunkserver.value5 = 5;
  chunkserver.value6 = 6;
  chunkserver.value7 = 7;
  chunkserver.label = "L";
  // Aggregate initialization follows the declaration order: 1 to 4 are the space and trash
  // figures, 5 the sessions, 6 the reserved space, and 7 to 13 fill counts.
  server::ServerFigures figures{1, 2, 3, 4, 5, 6, {7, 8, 9, 10, 11, 12, 13}};
  const std::vector<uint8_t> serverToken{0xCC, 0xDD};
  struct Case {
    const char* hex;
    NetworkPacket packet;
  };
  // The three accepted registrations share server version, session id 7 and extra byte 9, so their
  // packets differ only in the version word and the tokens added. The topology is built with one
  // server and with none, as an empty list is a valid packet too.
  const Case cases[] = {
      {kInfoHex, server::buildInfo(kClientVersion, figures)},
      {kTopologyHex, server::buildTopology(9, {server})},
      {kEmptyTopologyHex, server::buildTopology(10, {})},
      {kErrorHex, server::buildError(42, LyrStatus{3}, "x")},
      {kRefusalHex, server::buildRegisterRefusal(LyrStatus{50}, "n")},
      {kSessionV1Hex, server::buildRegisterAccepted(kClientVersion, 7, 9)},
      {kSessionV2Hex, server::buildRegisterAccepted(kClientVersion, 7, 9, "tk")},
      {kSessionV3Hex, server::buildRegisterAccepted(kClientVersion, 7, 9, "tk", serverToken)},
      {kShadowHex, server::buildRegisterToShadowReply(LyrStatus::kOk)},
      {kChunkSizeHex, server::buildChunkSizeBits(26)},
      {kChunkserversHex, server::buildChunkserverList({chunkserver})},
      {kKeepAliveHex, server::buildKeepAlive()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // The whole frame is compared, so the type and length in the header are checked along with the
    // payload.
    EXPECT_EQ(c.packet.frame(), hexBytes(c.hex));
  }
}

// The expected bytes are spelled out here instead of taken from the golden packets. In the first,
// the length 0x16 is 22: version 4, flags 8, group count 4, string length 4, and 2 for "g" with
// its terminating zero, which the string length counts.
TEST(ServerSessionMessagesTest, PushedAndStatusFormsFollowTheirTables) {
  // The bandwidth configuration: version 1, flags, then the groups as strings.
  EXPECT_EQ(server::buildIolimitsConfig(1, {"g"}).frame(),
            hexBytes("00 00 05 F8 00 00 00 16 | 00 00 00 01 | 00 00 00 00 00 00 00 01 |"
                     " 00 00 00 01 | 00 00 00 02 67 00"));
  // Type 0x0FAD is 4013, and the length 4 is the version word alone.
  EXPECT_EQ(server::buildMarkNotMaster().frame(), hexBytes("00 00 0F AD 00 00 00 04 00 00 00 00"));
  // The two calls differ only in the reply type, one on each side of the limit between the
  // versioned and the legacy form. The status takes a single byte in both.
  EXPECT_EQ(server::buildStatusReply(1235, 7, LyrStatus{3}).frame(),
            hexBytes("00 00 04 D3 00 00 00 09 | 00 00 00 00 | 00 00 00 07 | 03"));
  EXPECT_EQ(server::buildStatusReply(401, 7, LyrStatus{3}).frame(),
            hexBytes("00 00 01 91 00 00 00 05 | 00 00 00 07 | 03"));
}

}  // namespace
}  // namespace lyr::test

/*
 * Pins the session messages to hand-written bytes in both directions. Requests are built and
 * compared as whole frames, while replies are decoded from golden packets and checked field by
 * field. The table from readerCases() serves two tests: one decodes the packets as they are, the
 * other feeds the same readers packets that are cut short or one byte too long. The remaining
 * tests cover refusals by type, version, role and list count, the choice between reply forms after
 * a registration, and status bytes outside the known range.
 */
#include "protocol/session_messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/protocol/session_golden_vectors.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::expectThrowWithText;
using test::hexBytes;
using namespace test::session_golden;

// Missing bytes and leftover bytes are reported with different texts, so a test that expects one
// of them cannot pass on the other.
const std::string kUnexpectedEnd = "can't deserialize, unexpected end of buffer";
const std::string kTooLong = "buffer longer than expected";

// Two bytes with no terminator, which match the AA BB that closes the Kerberos registration
// packets.
const std::vector<uint8_t> kToken{0xAA, 0xBB};
const cltoma::registerClient::Mount kRootOfMnt{"/mnt", "/"};
const cltoma::registerClient::Mount kShortMount{"/m", "/"};

// Arguments are chosen so that each shows up recognisably in the golden bytes: 0x36 ends the flags
// field, and the session id 0x01020304 reads as 01 02 03 04, which would expose a wrong byte
// order.
TEST(SessionMessagesTest, RequestsMatchTheTables) {
  namespace reg = cltoma::registerClient;
  struct Case {
    const char* name;
    NetworkPacket packet;
    const char* hex;
  };
  // The packets are built while this table is initialised, so a builder that throws ends the test
  // before any row is compared.
  const Case cases[] = {
      {"keep-alive", buildKeepAlive(), kKeepAliveHex},
      {"info", cltoma::info::build(), kInfoRequestHex},
      {"topology", cltoma::haClusterTopology::build(), kTopologyRequestHex},
      {"mark not master", cltoma::markNotMaster::build(), kMarkNotMasterHex},
      {"register v0", reg::buildPassword("u", "p", kRootOfMnt), kRegisterV0Hex},
      {"register v2", reg::buildUnregister(0x01020304), kRegisterV2Hex},
      {"register v3", reg::buildReclaim(7, "u", "tok"), kRegisterV3Hex},
      {"register v4", reg::buildKerberos(kShortMount, kToken), kRegisterV4Hex},
      {"register v5", reg::buildPasswordWithFlags("u", "p", kRootOfMnt, 0x36), kRegisterV5Hex},
      {"register v6", reg::buildKerberosWithFlags(kShortMount, 0x36, kToken), kRegisterV6Hex},
      {"register v7", reg::buildRefresh(5, 0x10), kRegisterV7Hex},
      {"register v8", reg::buildPasswordWithHostname("u", "p", kRootOfMnt, 0x36, "h"), kRegisterV8Hex},
      {"register v9", reg::buildKerberosWithHostname(kShortMount, 0x36, "h", kToken), kRegisterV9Hex},
      {"start TLS", cltoma::startTls::build(), kStartTlsHex},
      {"end TLS", cltoma::endTls::build(), kEndTlsHex},
      {"register to shadow", cltoma::registerClientToShadow::build(7, "u", "tok"), kRegisterToShadowHex},
      {"chunk size bits", cltoma::chunkSizeBits::build(), kChunkSizeBitsRequestHex},
      {"list chunk servers", cltoma::listChunkservers::build(), kListChunkserversRequestHex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole frame also checks the type and the length word, not just the payload.
    EXPECT_EQ(c.packet.frame(), hexBytes(c.hex));
  }
}

struct ReaderCase {
  const char* name;
  const char* hex;
  // The span does not own its bytes, so the buffer passed in must outlive the call. The generic
  // lambdas below receive exactly this span type as p.
  std::function<void(std::span<const uint8_t>)> read;
};

// Every reply reader, with what it must find in its golden packet.
std::vector<ReaderCase> readerCases() {
  // The info reader returns just the version, although 72 more payload bytes follow it. Keeping
  // that packet in this table makes RepliesAreExact check that those bytes are still required.
  return {
      {"info", kInfoHex,
       [](auto p) { EXPECT_EQ(matocl::info::deserialize(p), (LyrVersion{5, 13, 1})); }},
      {"topology", kTopologyHex,
       [](auto p) {
         auto topology = matoan::haClusterTopology::deserialize(p);
         EXPECT_EQ(topology.epoch, 9u);
         // ASSERT leaves the lambda when the size is wrong, so the index on the next line never
         // reaches into an empty list. It works here because the lambda returns void.
         ASSERT_EQ(topology.servers.size(), 1u);
         const HaClusterServer& s = topology.servers[0];
         EXPECT_EQ(s.uuid, "ab");
         EXPECT_EQ(s.role, HaNodeRole::kShadow);
         EXPECT_EQ(s.version, (LyrVersion{5, 13, 1}));
         EXPECT_EQ(s.address, NetworkAddress(0x0A000001, 9421));
         EXPECT_EQ(s.secondAddress, NetworkAddress(0x0A000002, 1));
         EXPECT_EQ(s.thirdAddress, NetworkAddress(0x0A000003, 2));
       }},
      {"empty topology", kEmptyTopologyHex,
       [](auto p) {
         auto topology = matoan::haClusterTopology::deserialize(p);
         EXPECT_EQ(topology.epoch, 10u);
         // A count of zero is a valid reply and gives an empty list, not an error.
         EXPECT_TRUE(topology.servers.empty());
       }},
      {"error", kErrorHex,
       [](auto p) {
         auto error = matoan::error::deserialize(p);
         EXPECT_EQ(error.messageId, 42u);
         EXPECT_EQ(error.status, LyrStatus{3});
         EXPECT_EQ(error.details, "x");
         // With details present, the text is the details followed by the status text in
         // parentheses; the last test on status bytes covers empty details.
         EXPECT_EQ(errorReplyText(error), "x (No such file or directory)");
       }},
      {"refusal", kRefusalHex,
       [](auto p) {
         auto refusal = matocl::registerClient::deserializeRefusal(p);
         EXPECT_EQ(refusal.status, LyrStatus{50});
         EXPECT_EQ(refusal.details, "n");
       }},
      {"session v1", kSessionV1Hex,
       [](auto p) {
         // The second argument is the version the packet must have, not a hint: the same reader
         // refuses a packet of another version, as RepliesCheckTypeAndVersion shows.
         auto session = matocl::registerClient::deserializeSession(p, 1);
         EXPECT_EQ(session.masterVersion, (LyrVersion{5, 13, 1}));
         EXPECT_EQ(session.sessionId, 7u);
         // The byte is decoded and kept under this name, so a reader that skipped it without
         // storing it would fail here.
         EXPECT_EQ(session.unused, 9);
         // Version 1 ends after that byte, so the token keeps its empty default.
         EXPECT_TRUE(session.sessionToken.empty());
       }},
      {"session v2", kSessionV2Hex,
       [](auto p) {
         auto session = matocl::registerClient::deserializeSession(p, 2);
         EXPECT_EQ(session.sessionId, 7u);
         EXPECT_EQ(session.sessionToken, "tk");
         // Version 2 adds the session token but no Kerberos token, so that field stays empty.
         EXPECT_TRUE(session.kerberosServerToken.empty());
       }},
      {"session v3", kSessionV3Hex,
       [](auto p) {
         auto session = matocl::registerClient::deserializeSession(p, 3);
         EXPECT_EQ(session.sessionToken, "tk");
         EXPECT_EQ(session.kerberosServerToken, (std::vector<uint8_t>{0xCC, 0xDD}));
       }},
      {"shadow", kShadowHex,
       [](auto p) { EXPECT_EQ(matocl::registerClientToShadow::deserialize(p), LyrStatus{0}); }},
      {"chunk size bits", kChunkSizeHex,
       [](auto p) { EXPECT_EQ(matocl::chunkSizeBits::deserialize(p), 26); }},
      {"chunk servers", kChunkserversHex,
       [](auto p) {
         auto servers = matocl::listChunkservers::deserialize(p);
         ASSERT_EQ(servers.size(), 1u);
         // The expected entry is filled by name and compared as a whole, which ties each position
         // in the packet to one member.
         ListedChunkserver expected;
         expected.version = {5, 13, 1};
         expected.address = NetworkAddress(0xC0A80001, 9614);
         expected.value1 = 1;
         expected.value2 = 2;
         expected.value3 = 3;
         expected.value4 = 4;
         expected.value5 = 5;
         expected.value6 = 6;
         expected.value7 = 7;
         expected.label = "L";
         EXPECT_EQ(servers[0], expected);
       }},
  };
}

TEST(SessionMessagesTest, RepliesDecodeFromTheTables) {
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.name);
    // The temporary vector lives until the end of this full expression, so the span made from it
    // stays valid for the whole call.
    c.read(hexBytes(c.hex));
  }
}

// A reader must consume its packet to the last byte and must not accept less. Only the bytes
// change here; the length word in the header keeps its golden value, so the readers have to judge
// by the real size of the buffer.
TEST(SessionMessagesTest, RepliesAreExact) {
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.name);
    auto full = hexBytes(c.hex);
    auto longer = full;
    longer.push_back(0);
    expectThrowWithText<IncorrectDeserializationException>([&] { c.read(longer); }, kTooLong);
    // Starts at the empty buffer and cuts at each position, including inside the 8-byte header and
    // in the middle of strings and lists. Wherever the cut falls, the same error text is expected.
    for (size_t n = 0; n < full.size(); ++n) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> prefix(full.begin(), full.begin() + n);
      expectThrowWithText<IncorrectDeserializationException>([&] { c.read(prefix); },
                                                             kUnexpectedEnd);
    }
  }
}

// The type is checked before the version: kErrorHex carries version 1 where the refusal and
// topology readers want 0, yet the expected text complains about the type. The numbers in the
// texts are the decimal forms of the type words, such as 0x0FAC = 4012 and 0x1131 = 4401.
TEST(SessionMessagesTest, RepliesCheckTypeAndVersion) {
  struct Case {
    const char* name;
    const char* hex;
    std::function<void(std::span<const uint8_t>)> read;
    std::string text;
  };
  // Where a row is about the version, the packet has the right type, so that the type check passes
  // first and the version check is what fails.
  const Case cases[] = {
      {"error instead of registration", kErrorHex,
       [](auto p) { matocl::registerClient::deserializeRefusal(p); },
       "unexpected packet type #4012 while trying to deserialize matocl::registerClient (#4401)"},
      {"topology version 1",
       "00 00 0F A9 00 00 00 10 | 00 00 00 01 | 00 00 00 00 00 00 00 0A | 00 00 00 00",
       [](auto p) { matoan::haClusterTopology::deserialize(p); }, "expected packet version 0, got 1"},
      {"session read as another version", kSessionV2Hex,
       [](auto p) { matocl::registerClient::deserializeSession(p, 1); },
       "expected packet version 1, got 2"},
      {"refusal reader given a session", kSessionV1Hex,
       [](auto p) { matocl::registerClient::deserializeRefusal(p); },
       "expected packet version 0, got 1"},
      {"error version 0", "00 00 0F AC 00 00 00 0F | 00 00 00 00 | 00 00 00 2A | 03 | 00 00 00 02 78 00",
       [](auto p) { matoan::error::deserialize(p); }, "expected packet version 1, got 0"},
      {"info of another type", kShadowHex, [](auto p) { matocl::info::deserialize(p); },
       "unexpected packet type #4439 while trying to deserialize matocl::info (#511)"},
      {"chunk servers of another type", kChunkSizeHex,
       [](auto p) { matocl::listChunkservers::deserialize(p); },
       "unexpected packet type #4006 while trying to deserialize matocl::listChunkservers (#1550)"},
      {"topology of another type", kErrorHex,
       [](auto p) { matoan::haClusterTopology::deserialize(p); },
       "unexpected packet type #4012 while trying to deserialize matoan::haClusterTopology (#4009)"},
      {"shadow of another type", kRefusalHex,
       [](auto p) { matocl::registerClientToShadow::deserialize(p); },
       "unexpected packet type #4401 while trying to deserialize matocl::registerClientToShadow (#4439)"},
      {"chunk size of another type", kShadowHex,
       [](auto p) { matocl::chunkSizeBits::deserialize(p); },
       "unexpected packet type #4439 while trying to deserialize matocl::chunkSizeBits (#4006)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWithText<IncorrectDeserializationException>([&] { c.read(hexBytes(c.hex)); },
                                                           c.text);
  }
}

// After a registration the version word selects the variant's alternative, and which versions are
// acceptable depends on how the client registered: 0, 1 or 2 after a password, 0 or 3 after
// Kerberos.
TEST(SessionMessagesTest, RegistrationReplyFormFollowsTheRequestKind) {
  namespace reg = matocl::registerClient;
  // std::get throws when the reply holds the other alternative, so a session mistaken for a
  // refusal fails the test and does not yield a bogus id.
  auto sessionId = [](const std::variant<reg::Refusal, reg::Session>& reply) {
    return std::get<reg::Session>(reply).sessionId;
  };
  EXPECT_EQ(sessionId(reg::deserializeAfterPassword(hexBytes(kSessionV1Hex))), 7u);
  EXPECT_EQ(std::get<reg::Session>(reg::deserializeAfterPassword(hexBytes(kSessionV2Hex))).sessionToken,
            "tk");
  EXPECT_EQ(std::get<reg::Refusal>(reg::deserializeAfterPassword(hexBytes(kRefusalHex))).status,
            LyrStatus{50});
  // Version 3 is not a password session, so it ends up in the refusal reader, which is why the
  // text asks for version 0.
  expectThrowWithText<IncorrectDeserializationException>(
      [] { reg::deserializeAfterPassword(hexBytes(kSessionV3Hex)); },
      "expected packet version 0, got 3");

  EXPECT_EQ(std::get<reg::Session>(reg::deserializeAfterKerberos(hexBytes(kSessionV3Hex)))
                .kerberosServerToken.size(),
            2u);
  EXPECT_EQ(std::get<reg::Refusal>(reg::deserializeAfterKerberos(hexBytes(kRefusalHex))).details, "n");
  // Here the fallback is the other way round: version 2 goes to the session reader, so the text
  // asks for version 3.
  expectThrowWithText<IncorrectDeserializationException>(
      [] { reg::deserializeAfterKerberos(hexBytes(kSessionV2Hex)); },
      "expected packet version 3, got 2");
  expectThrowWithText<IncorrectDeserializationException>(
      [] { reg::deserializeAfterKerberos(hexBytes(kShadowHex)); },
      "unexpected packet type #4439 while trying to deserialize matocl::registerClient (#4401)");
}

// The status byte 0xC8 = 200 lies outside the known statuses and is mapped to 73 while decoding,
// so callers do not see the raw value.
TEST(SessionMessagesTest, StatusBytesAboveTheTableReadAsUnknown) {
  EXPECT_EQ(matocl::registerClientToShadow::deserialize(hexBytes("00 00 11 57 00 00 00 05 00 00 00 00 C8")),
            LyrStatus{73});
  // The details are empty but still take five bytes: a size of 1 and the terminator. With the
  // version and the status byte that makes 10, or 0x0A.
  auto refusal = matocl::registerClient::deserializeRefusal(
      hexBytes("00 00 11 31 00 00 00 0A | 00 00 00 00 | C8 | 00 00 00 01 00"));
  EXPECT_EQ(refusal.status, LyrStatus{73});
  // With empty details the status text stands alone, without parentheses.
  EXPECT_EQ(errorReplyText({1, LyrStatus{73}, ""}), "Unknown LYR Status");
}

TEST(SessionMessagesTest, TopologyRoleIsRangeChecked) {
  auto packet = hexBytes(kTopologyHex);
  // The terms skip the header, version, epoch, count and the 7-byte uuid "ab", which gives offset
  // 31. Changing the topology packet's layout or its uuid moves this byte.
  packet[8 + 4 + 8 + 4 + 7] = 2;  // the role byte of the first entry
  expectThrowWithText<HaNodeRoleOutOfRangeException>(
      [&] { matoan::haClusterTopology::deserialize(packet); }, "Bad HaNodeRole value = 2");
}

// Lists are refused when their count cannot fit in the bytes left, before anything is sized
// from it: a short packet must not be able to allocate a million entries.
TEST(SessionMessagesTest, ListCountsAreCheckedFirst) {
  struct Case {
    const char* name;
    const char* hex;
    std::function<void(std::span<const uint8_t>)> read;
    std::string text;
  };
  // The limit is inclusive: 1,000,001 (0x0F4241) is refused for its size alone, while 1,000,000
  // passes that check and fails because the bytes run out. The two texts show which check refused
  // the packet.
  const Case cases[] = {
      {"topology count 1,000,001",
       "00 00 0F A9 00 00 00 10 | 00 00 00 00 | 00 00 00 00 00 00 00 0A | 00 0F 42 41",
       [](auto p) { matoan::haClusterTopology::deserialize(p); },
       "can't deserialize, untrustworthy vector size"},
      {"topology count 1,000,000 without entries",
       "00 00 0F A9 00 00 00 10 | 00 00 00 00 | 00 00 00 00 00 00 00 0A | 00 0F 42 40",
       [](auto p) { matoan::haClusterTopology::deserialize(p); }, kUnexpectedEnd},
      {"chunk servers count 1,000,001", "00 00 06 0E 00 00 00 08 | 00 00 00 00 | 00 0F 42 41",
       [](auto p) { matocl::listChunkservers::deserialize(p); },
       "can't deserialize, untrustworthy vector size"},
      {"chunk servers count 999,999 in 12 bytes",
       "00 00 06 0E 00 00 00 0C | 00 00 00 00 | 00 0F 42 3F | 00 00 00 00",
       [](auto p) { matocl::listChunkservers::deserialize(p); }, kUnexpectedEnd},
      {"kerberos token count 1,000,001",
       "00 00 11 31 00 00 00 18 | 00 00 00 03 | 00 05 0D 01 | 00 00 00 07 | 09 |"
       " 00 00 00 03 74 6B 00 | 00 0F 42 41",
       [](auto p) { matocl::registerClient::deserializeSession(p, 3); },
       "can't deserialize, untrustworthy vector size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWithText<IncorrectDeserializationException>([&] { c.read(hexBytes(c.hex)); },
                                                           c.text);
  }
}

}  // namespace
}  // namespace lyr

/*
 * Checks the extended attribute, ACL and permission messages against exact bytes. Requests are
 * serialized and compared as whole frames; replies are wrapped in a NetworkPacket, decoded and
 * compared by field. Several replies come in two forms, and the tests pin what selects between
 * them: the payload length for getxattr, the packet version for getAcl and setPermissions. Further
 * tests cut replies at each length, feed malformed ones with their expected texts, and decode ACL
 * blocks directly through a WireReader.
 */
#include "protocol/xattr_acl_messages.h"

#include <gtest/gtest.h>

#include "tests/protocol/golden_replies.h"
#include "tests/protocol/message_test_util.h"

namespace lyr {
namespace {

using test::ascii;
using test::concat;
using test::expectThrowWithText;
using test::hexBytes;

// Requests are serialized with this placeholder as their message id, which appears as DE AD 70 AD
// in the expected frames. The replies use 42 (0x2A) instead.
constexpr uint32_t kId = kMessageIdPlaceholder;
// "X/u::7/g::5/o::5/f::0": 21 bytes.
using test::golden::kAclText;

// Fills both entry lists and gives nearly every number its own value, so that fields written in
// the wrong order change the bytes. It is shared by the frame comparison and the round trip.
PermissionsChange sampleChange() {
  PermissionsChange change;
  change.changeFlags = PermissionsChange::kChangeFlagRecursive;
  change.sugidClearMode = SugidClearMode::kDefault;
  change.firstValue = 1;
  change.secondValue = 2;
  change.thirdValue = 3;
  change.entries = {{0x0102030405060708ULL, PermissionType{8}, 9, 10}};
  // A short entry has one number fewer than a full one, so it takes 8 + 1 + 4 = 13 bytes on the
  // wire against 17.
  change.shortEntries = {{0x11, PermissionType{0}, 0x12}};
  return change;
}

// The xattr requests start directly with the message id, while the ACL and permission requests put
// a packet version before it. Attribute names have a one-byte size and no terminator; ACL text has
// a four-byte size that counts one, so 21 characters are announced as 0x16 = 22.
TEST(XattrAclMessagesTest, RequestsMatchHandWrittenBytes) {
  struct Case {
    const char* name;
    NetworkPacket packet;
    std::vector<uint8_t> bytes;
  };
  // The larger setPermissions frame adds up as 28 bytes through the two groups, 21 for flags, mode
  // and three values, 4 + 17 for the first list and 4 + 13 for the second: 87, or 0x57. Empty
  // lists still write their zero counts.
  const Case cases[] = {
      {"getxattr of user, length only",
       cltoma::getxattr::serialize(kId, 7, 0, 1000, 100, PelmoraName("user"),
                                   cltoma::getxattr::kReplyLength),
       concat({hexBytes("00 00 01 DE 00 00 00 17 | DE AD 70 AD | 00 00 00 07 | 00 |"
                        " 00 00 03 E8 | 00 00 00 64 | 04"),
               ascii("user"), hexBytes("01")})},
      {"getxattr of the name list",
       cltoma::getxattr::serialize(kId, 1, 0, 0, 0, PelmoraName(""), cltoma::getxattr::kReplyValue),
       hexBytes("00 00 01 DE 00 00 00 13 | DE AD 70 AD | 00 00 00 01 | 00 | 00 00 00 00 |"
                " 00 00 00 00 | 00 | 00")},
      {"setxattr create only",
       cltoma::setxattr::serialize(kId, 7, 0, 1000, 100, PelmoraName("user.a"), XattrValue("xy"),
                                   SetxattrMode::kCreateOnly),
       concat({hexBytes("00 00 01 E0 00 00 00 1F | DE AD 70 AD | 00 00 00 07 | 00 |"
                        " 00 00 03 E8 | 00 00 00 64 | 06"),
               ascii("user.a"), hexBytes("00 00 00 02"), ascii("xy"), hexBytes("01")})},
      {"setxattr removal",
       cltoma::setxattr::serialize(kId, 7, 0, 1000, 100, PelmoraName("user.a"), XattrValue(),
                                   SetxattrMode::kRemove),
       concat({hexBytes("00 00 01 E0 00 00 00 1D | DE AD 70 AD | 00 00 00 07 | 00 |"
                        " 00 00 03 E8 | 00 00 00 64 | 06"),
               ascii("user.a"), hexBytes("00 00 00 00 | 03")})},
      {"setAcl default ACL",
       cltoma::setAcl::serialize(kId, 7, 1000, 100, AclType::kDefault, kAclText),
       concat({hexBytes("00 00 05 FB 00 00 00 2F | 00 00 00 01 | DE AD 70 AD | 00 00 00 07 |"
                        " 00 00 03 E8 | 00 00 00 64 | 01 | 00 00 00 16"),
               ascii(kAclText), hexBytes("00")})},
      {"getAcl access ACL",
       cltoma::getAcl::serialize(kId, 7, 1000, 100, AclType::kAccess,
                                 cltoma::getAcl::kReplyFormatText),
       hexBytes("00 00 05 FD 00 00 00 16 | 00 00 00 01 | DE AD 70 AD | 00 00 00 07 |"
                " 00 00 03 E8 | 00 00 00 64 | 00 | 01")},
      {"deleteAcl default ACL", cltoma::deleteAcl::serialize(kId, 7, 1000, 100, AclType::kDefault),
       hexBytes("00 00 05 FF 00 00 00 15 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 |"
                " 00 00 03 E8 | 00 00 00 64 | 01")},
      {"getPermissions", cltoma::getPermissions::serialize(kId, 7, 1000, 100, 0),
       hexBytes("00 00 12 0E 00 00 00 1C | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 |"
                " 00 00 03 E8 | 00 00 00 64 | 00 00 00 00 00 00 00 00")},
      {"setPermissions with groups and both lists",
       cltoma::setPermissions::serialize(kId, 7, 1000, {100, 1000}, sampleChange()),
       hexBytes("00 00 12 0C 00 00 00 57 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 |"
                " 00 00 03 E8 | 00 00 00 02 00 00 00 64 00 00 03 E8 |"
                " 00 00 00 00 00 00 00 01 | 04 | 00 00 00 01 | 00 00 00 02 | 00 00 00 03 |"
                " 00 00 00 01 | 01 02 03 04 05 06 07 08 08 00 00 00 09 00 00 00 0A |"
                " 00 00 00 01 | 00 00 00 00 00 00 00 11 00 00 00 00 12")},
      {"setPermissions with nothing in the lists",
       cltoma::setPermissions::serialize(kId, 7, 0, {}, PermissionsChange{}),
       hexBytes("00 00 12 0C 00 00 00 31 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 |"
                " 00 00 00 00 | 00 00 00 00 | 00 00 00 00 00 00 00 00 | 00 |"
                " 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole frame is compared, so a wrong length word fails even when the payload is right.
    EXPECT_EQ(c.packet.frame(), c.bytes);
  }
}

// 255 is the largest size that fits in the name's single length byte, so this is the edge where a
// longer name could no longer be described.
TEST(XattrAclMessagesTest, LongestNameIsWrittenWithLengthByte255) {
  std::string name(255, 'n');
  NetworkPacket packet = cltoma::getxattr::serialize(kId, 1, 0, 0, 0, name, 0);
  // The 19 bytes are message id 4, inode 4, one flag byte, uid 4, gid 4, the name's length byte
  // and the final mode byte.
  ASSERT_EQ(packet.size(), 8u + 19 + 255);
  // Offset 25 is the length byte: 8 of header plus 4 + 4 + 1 + 4 + 4. ASSERT above guarantees that
  // the index exists.
  EXPECT_EQ(packet.frame()[25], 0xFF);
}

// A status reply has 4 + 1 = 5 payload bytes, while a value or length reply has at least 8, so the
// length alone separates them. The reply does not say whether a value or a length was requested;
// the caller must pick the matching reader.
TEST(XattrAclMessagesTest, GetxattrReplyFormChosenByPayloadLength) {
  // Payload 5: the status form, whichever data form was asked for.
  NetworkPacket status(hexBytes("00 00 01 DF 00 00 00 05 | 00 00 00 2A | 26"));
  auto s = std::get<MessageIdAndStatus>(matocl::getxattr::deserializeValue(status));
  EXPECT_EQ(s.messageId, 42u);
  EXPECT_EQ(s.status, LyrStatus{38});
  EXPECT_EQ(std::get<MessageIdAndStatus>(matocl::getxattr::deserializeLength(status)).status,
            LyrStatus{38});

  auto value = std::get<matocl::getxattr::ValueReply>(matocl::getxattr::deserializeValue(
      NetworkPacket(test::golden::kGetxattrValue)));
  EXPECT_EQ(value.messageId, 42u);
  // The explicit length of 3 is needed because a plain literal would stop at the inner zero.
  // Attribute values are bytes, and a zero inside them must survive.
  EXPECT_EQ(value.value, std::string("a\0b", 3));

  auto empty = std::get<matocl::getxattr::ValueReply>(matocl::getxattr::deserializeValue(
      NetworkPacket(hexBytes("00 00 01 DF 00 00 00 08 | 00 00 00 2A | 00 00 00 00"))));
  // An empty value is 8 bytes long, an id and a zero size, so it is told apart from a status
  // reply.
  EXPECT_EQ(empty.value, "");

  auto length = std::get<matocl::getxattr::LengthReply>(matocl::getxattr::deserializeLength(
      NetworkPacket(test::golden::kGetxattrLength)));
  EXPECT_EQ(length.messageId, 42u);
  EXPECT_EQ(length.length, 65536u);
}

// The setxattr reply has no version word and takes 5 payload bytes; the two ACL replies put
// version 0 in front and take 9. A reader that treats both layouts alike fails one of the rows.
TEST(XattrAclMessagesTest, StatusOnlyRepliesDecode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::function<MessageIdAndStatus(const NetworkPacket&)> read;
  };
  const Case cases[] = {
      {"setxattr", hexBytes("00 00 01 E1 00 00 00 05 | 00 00 00 2A | 00"),
       matocl::setxattr::deserialize},
      {"setAcl", hexBytes("00 00 05 FC 00 00 00 09 | 00 00 00 00 | 00 00 00 2A | 00"),
       matocl::setAcl::deserialize},
      {"deleteAcl", hexBytes("00 00 06 00 00 00 00 09 | 00 00 00 00 | 00 00 00 2A | 00"),
       matocl::deleteAcl::deserialize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageIdAndStatus s = c.read(NetworkPacket(c.bytes));
    EXPECT_EQ(s.messageId, 42u);
    EXPECT_EQ(s.status, LyrStatus::kOk);
    // Runs inside the loop so that each of the three readers is also tried on truncated copies of
    // its own reply.
    test::expectEveryPrefixRefused(c.bytes, [&](const NetworkPacket& p) { c.read(p); });
  }
}

// Version 2 carries the text. Other versions go to the status reader, which accepts only 0, so a
// version 1 packet is reported as "expected packet version 0, got 1" in the malformed cases below.
TEST(XattrAclMessagesTest, GetAclReplyFormChosenByVersion) {
  std::vector<uint8_t> text = test::golden::kGetAclText;
  auto reply = std::get<matocl::getAcl::TextReply>(matocl::getAcl::deserialize(NetworkPacket(text)));
  EXPECT_EQ(reply.messageId, 42u);
  EXPECT_EQ(reply.acl, kAclText);
  test::expectEveryPrefixRefused(text,
                                 [](const NetworkPacket& p) { matocl::getAcl::deserialize(p); });

  // The same message type with version 0 carries just an id and a status, here 0x26 = 38.
  auto status = std::get<MessageIdAndStatus>(matocl::getAcl::deserialize(
      NetworkPacket(hexBytes("00 00 05 FE 00 00 00 09 | 00 00 00 00 | 00 00 00 2A | 26"))));
  EXPECT_EQ(status.status, LyrStatus{38});
}

std::vector<uint8_t> permissionsReply() { return test::golden::kGetPermissions; }

// One reply carries both ACLs, the access ACL first. The golden packet makes the first minimal and
// the second extended, so the end of a short block has to be found correctly before the next one
// can be read.
TEST(XattrAclMessagesTest, GetPermissionsReplyDecodesBothAcls) {
  auto reply = matocl::getPermissions::deserialize(NetworkPacket(permissionsReply()));
  EXPECT_EQ(reply.messageId, 42u);
  EXPECT_EQ(reply.info.aclFlags, kHasAccessAcl | kHasDefaultAcl);
  EXPECT_EQ(reply.info.attributes.type, FileAttributes::kTypeDirectory);
  EXPECT_EQ(reply.info.attributes.mode, 0755);
  EXPECT_EQ(reply.info.attributes.nlink, 2u);
  EXPECT_EQ(reply.info.attributes.length, 4096u);

  const LyrAcl& access = reply.info.accessAcl;
  EXPECT_TRUE(access.isMinimal());
  EXPECT_EQ(access.owner(), 7);
  EXPECT_EQ(access.group(), 5);
  EXPECT_EQ(access.other(), 5);
  // A minimal block has no mask on the wire, so the mask stays at zero and the entry list stays
  // empty.
  EXPECT_EQ(access.mask(), 0);
  EXPECT_TRUE(access.entries().empty());
  // The hash is not among the bytes of an ACL block; it is computed from the decoded fields. The
  // fixed number pins the algorithm itself, which comparing two computed hashes would not do.
  EXPECT_EQ(access.hash(), 0x085a6c86f9043e73ULL);

  const LyrAcl& def = reply.info.defaultAcl;
  EXPECT_FALSE(def.isMinimal());
  EXPECT_EQ(def.other(), 0);
  EXPECT_EQ(def.mask(), 5);
  const std::vector<LyrAcl::Entry> entries = {{AclEntryType::kNamedUser, 1000, 7},
                                              {AclEntryType::kNamedGroup, 100, 5}};
  EXPECT_EQ(def.entries(), entries);
  // Recomputing on a copy shows that decoding left the hash in step with the mask and the entries.
  // The original has to stay untouched for the comparison.
  LyrAcl rehashed = def;
  rehashed.updateHash();
  EXPECT_EQ(def.hash(), rehashed.hash());

  test::expectEveryPrefixRefused(
      permissionsReply(), [](const NetworkPacket& p) { matocl::getPermissions::deserialize(p); });
}

// Here version 0 means a status and the fallback is the result reader, the reverse of getAcl:
// version 5 is reported below as "expected packet version 1, got 5".
TEST(XattrAclMessagesTest, SetPermissionsReplyFormChosenByVersion) {
  std::vector<uint8_t> result = test::golden::kSetPermissions;
  auto reply = std::get<matocl::setPermissions::ResultReply>(
      matocl::setPermissions::deserialize(NetworkPacket(result)));
  EXPECT_EQ(reply.messageId, 42u);
  EXPECT_EQ(reply.result, (PermissionsChangeResult{11, 12, 13}));
  test::expectEveryPrefixRefused(
      result, [](const NetworkPacket& p) { matocl::setPermissions::deserialize(p); });

  auto status = std::get<MessageIdAndStatus>(matocl::setPermissions::deserialize(
      NetworkPacket(hexBytes("00 00 12 0D 00 00 00 09 | 00 00 00 00 | 00 00 00 2A | 04"))));
  EXPECT_EQ(status.status, LyrStatus{4});
}

// Serializes a change inside a full request, then decodes just that part, so the writer and the
// reader have to agree on layout and order.
TEST(XattrAclMessagesTest, PermissionsChangeRoundTripsAndRangeChecksItsEnumerations) {
  NetworkPacket packet = cltoma::setPermissions::serialize(kId, 7, 1000, {100}, sampleChange());
  // After header, version, message id, inode, uid and the one-group vector.
  WireReader r(packet.bytes().subspan(8 + 4 + 4 + 4 + 4 + 8));
  PermissionsChange read;
  deserialize(r, read);
  // Without this check, a reader that ignored trailing fields could still yield an equal object.
  r.expectEnd();
  EXPECT_EQ(read, sampleChange());

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // Eight bytes of flags and three four-byte values are valid in each row, so the error must come
  // from the mode or the lists.
  const std::vector<uint8_t> flags = hexBytes("00 00 00 00 00 00 00 00");
  const std::vector<uint8_t> values = hexBytes("00 00 00 01 00 00 00 02 00 00 00 03");
  // Mode 7 and type 9 each lie just past a value accepted in these tests, 6 and 8. The last row
  // announces two entries of 17 bytes but supplies one, so the input ends too soon.
  const Case cases[] = {
      {"sugid clear mode 7",
       concat({flags, hexBytes("07"), values, hexBytes("00 00 00 00 00 00 00 00")}),
       "Bad SugidClearMode value = 7"},
      {"permission type 9",
       concat({flags, hexBytes("06"), values,
               hexBytes("00 00 00 01 | 00 00 00 00 00 00 00 01 09 00 00 00 01 00 00 00 02 |"
                        " 00 00 00 00")}),
       "Bad PermissionType value = 9"},
      {"entry count beyond the bytes",
       concat({flags, hexBytes("06"), values,
               hexBytes("00 00 00 02 | 00 00 00 00 00 00 00 01 08"
                        " 00 00 00 01 00 00 00 02")}),
       "can't deserialize, unexpected end of buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWithText<IncorrectDeserializationException>(
        [&] {
          WireReader reader(c.bytes);
          PermissionsChange change;
          deserialize(reader, change);
        },
        c.text);
  }
  // The loop above checks the same bytes for the general exception and its text; this checks that
  // the specific type is thrown as well, for callers that catch it by name.
  EXPECT_THROW(
      {
        auto bytes = concat({flags, hexBytes("07"), values, hexBytes("00 00 00 00 00 00 00 00")});
        WireReader reader(bytes);
        PermissionsChange change;
        deserialize(reader, change);
      },
      SugidClearModeOutOfRangeException);
}

// Each row breaks one thing in an otherwise plausible reply and names the text that must result,
// so a refusal for the wrong reason also fails.
TEST(XattrAclMessagesTest, MalformedRepliesAreRefusedWithTheirTexts) {
  // These wrappers drop the decoded reply and give the readers, whose return types differ, one
  // common signature for the table.
  auto value = [](const NetworkPacket& p) { matocl::getxattr::deserializeValue(p); };
  auto length = [](const NetworkPacket& p) { matocl::getxattr::deserializeLength(p); };
  auto getAcl = [](const NetworkPacket& p) { matocl::getAcl::deserialize(p); };
  auto permissions = [](const NetworkPacket& p) { matocl::getPermissions::deserialize(p); };
  auto setPermissions = [](const NetworkPacket& p) { matocl::setPermissions::deserialize(p); };
  // Builds a version 1 getPermissions reply around a given access ACL, followed by a minimal
  // default ACL of 9 bytes. The length word is left at 0, and the rows still expect errors from
  // the ACL bytes, so this reader does not go by that word.
  auto aclReply = [](const char* access) {
    return concat({hexBytes("00 00 12 0F 00 00 00 00 | 00 00 00 01 | 00 00 00 2A |"
                            " 00 00 00 00 00 00 00 00"),
                   test::golden::kDir, hexBytes(access), hexBytes("01 00 00 00 00 00 00 00 00")});
  };
  // The status row with length field 5 has six payload bytes: the form follows the length word,
  // and the extra byte is then refused. The ACL count row with 0x0F4240 passes the limit of
  // 1,000,000, but the 9 bytes left hold just one 7-byte entry, so it fails for lack of bytes.
  const test::MalformedReply cases[] = {
      {"getxattr of another type", hexBytes("00 00 0F AC 00 00 00 05 00 00 00 2A 00"), value,
       "unexpected packet type #4012 while trying to deserialize matocl::getxattr (#479)"},
      {"getxattr value longer than the bytes",
       hexBytes("00 00 01 DF 00 00 00 0A | 00 00 00 2A | 00 00 00 03 61 62"), value,
       "Buffer too short to deserialize string"},
      {"getxattr value with a byte after it",
       hexBytes("00 00 01 DF 00 00 00 0C | 00 00 00 2A | 00 00 00 02 61 62 63"), value,
       "buffer longer than expected"},
      {"getxattr length with a byte after it",
       hexBytes("00 00 01 DF 00 00 00 09 | 00 00 00 2A | 00 00 00 02 00"), length,
       "buffer longer than expected"},
      {"getxattr status with a byte after it (length field 5)",
       hexBytes("00 00 01 DF 00 00 00 05 | 00 00 00 2A | 00 00"), value,
       "buffer longer than expected"},
      {"getAcl version 1 goes to the status form",
       hexBytes("00 00 05 FE 00 00 00 09 | 00 00 00 01 | 00 00 00 2A | 00"), getAcl,
       "expected packet version 0, got 1"},
      {"getAcl text without terminator",
       hexBytes("00 00 05 FE 00 00 00 0D | 00 00 00 02 | 00 00 00 2A | 00 00 00 01 58"), getAcl,
       "can't deserialize not null-terminated string"},
      {"getPermissions has no status form",
       hexBytes("00 00 12 0F 00 00 00 09 | 00 00 00 00 | 00 00 00 2A | 00"), permissions,
       "expected packet version 1, got 0"},
      {"ACL minimal byte 2", aclReply("02 00 07 00 05 00 05 00 00"), permissions,
       "can't deserialize, corrupted boolean value"},
      {"ACL entry type 2",
       aclReply("00 00 07 00 05 00 05 00 00 | 00 05 | 00 00 00 01 | 02 00 00 00 01 00 07"),
       permissions, "Bad AclEntryType value = 2"},
      {"ACL entry count above the limit",
       aclReply("00 00 07 00 05 00 05 00 00 | 00 05 | 00 0F 42 41"), permissions,
       "can't deserialize, untrustworthy vector size"},
      {"ACL entry count beyond the bytes",
       aclReply("00 00 07 00 05 00 05 00 00 | 00 05 | 00 0F 42 40"), permissions,
       "can't deserialize, unexpected end of buffer"},
      {"setPermissions version 5",
       hexBytes("00 00 12 0D 00 00 00 09 | 00 00 00 05 | 00 00 00 2A | 00"), setPermissions,
       "expected packet version 1, got 5"},
  };
  test::expectMalformedRepliesRefused(cases);
  // Repeats the entry type 2 row to pin the specific exception class, which the table does not
  // check by name.
  EXPECT_THROW(permissions(NetworkPacket(aclReply(
                   "00 00 07 00 05 00 05 00 00 | 00 05 | 00 00 00 01 | 02 00 00 00 01 00 07"))),
               AclEntryTypeOutOfRangeException);
}

// A minimal block is 1 + 4 * 2 = 9 bytes: the flag and four two-byte permissions. Otherwise a
// two-byte mask and a four-byte count follow, making 15, and an entry adds 1 + 4 + 2 for type, id
// and permissions.
TEST(XattrAclMessagesTest, AclBlockSizesAtTheirEdges) {
  // Minimal: 9 bytes; not minimal with no entries: 15 bytes; each entry 7 more.
  struct Case {
    const char* name;
    const char* block;
    size_t size;
    bool minimal;
    size_t entries;
  };
  // The middle row matters because an ACL without entries is not thereby minimal: the leading flag
  // decides, and the mask is still present.
  const Case cases[] = {
      {"minimal", "01 00 07 00 05 00 05 00 00", 9, true, 0},
      {"mask and no entries", "00 00 07 00 05 00 05 00 00 00 07 00 00 00 00", 15, false, 0},
      {"one entry", "00 00 07 00 05 00 05 00 00 00 07 00 00 00 01 01 00 00 00 05 00 07", 22, false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = hexBytes(c.block);
    // Checks the table itself, so a mistyped block is reported as such and not as a decoding
    // error.
    ASSERT_EQ(bytes.size(), c.size);
    WireReader r(bytes);
    LyrAcl acl;
    acl.deserialize(r);
    // Together with the size above, this shows that decoding takes exactly the stated number of
    // bytes; reading too few would shift whatever follows an ACL in a real reply.
    r.expectEnd();
    EXPECT_EQ(acl.isMinimal(), c.minimal);
    EXPECT_EQ(acl.entries().size(), c.entries);
  }
}

}  // namespace
}  // namespace lyr

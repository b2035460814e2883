/*
 * Pins the byte layout and text form of object storage links, and of the requests and replies that
 * carry them. encode and decodeExact pass a bare link through WireWriter and WireReader, while
 * expectS3 and expectLinkInfo compare decoded objects field by field. Requests are checked only as
 * written and replies only as read, against fixed bytes. Well-formed replies are also cut at each
 * shorter length and extended by one byte, and both faults must be refused.
 */
#include "protocol/object_storage_messages.h"

#include <gtest/gtest.h>

#include "tests/protocol/golden_replies.h"
#include "tests/protocol/reply_test_util.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::concat;
using test::expectPrefixesAndTrailingByteRefused;
using test::expectThrowWithText;
using test::hexBytes;

using S3 = ObjectStorageLink::AmazonS3Metadata;

constexpr uint32_t kPlaceholder = kMessageIdPlaceholder;

// EXPECT reports a wrong serializedSize but still returns the bytes, so the caller's own
// comparison runs as well.
std::vector<uint8_t> encode(const ObjectStorageLink& link) {
  std::vector<uint8_t> bytes;
  WireWriter w(bytes);
  serialize(w, link);
  EXPECT_EQ(bytes.size(), link.serializedSize());
  return bytes;
}

// Fills a default-constructed link and insists that no bytes are left over. Exceptions pass
// through to the caller, which the refusal tests rely on.
ObjectStorageLink decodeExact(std::span<const uint8_t> bytes) {
  WireReader r(bytes);
  ObjectStorageLink link;
  deserialize(r, link);
  r.expectEnd();
  return link;
}

void expectS3(const ObjectStorageLink& link, const std::string& name, const S3& metadata) {
  EXPECT_EQ(link.name(), name);
  EXPECT_EQ(link.provider(), ObjectStorageProvider::kAmazonS3);
  // ASSERT leaves this helper before the dereference below, but the calling test carries on.
  ASSERT_NE(link.amazonS3Metadata(), nullptr);
  EXPECT_EQ(*link.amazonS3Metadata(), metadata);
}

using test::golden::kLink;

TEST(ObjectStorageLinkTest, WireForm) {
  struct Case {
    const char* name;
    std::string linkName;
    S3 metadata;
    std::vector<uint8_t> bytes;
  };
  // Each string is a four-byte length that counts a closing zero, then the bytes and that zero, so
  // an empty string is 00 00 00 01 00. The lone 01 after the name is the provider. The name a,
  // zero, b has length 3 + 1 = 4; its std::string needs the explicit 3 or it would end at the
  // inner zero.
  const Case cases[] = {
      {"all empty", "", S3("", "", "", "", ""),
       hexBytes("00 00 00 01 00 | 01 | 00 00 00 01 00 | 00 00 00 01 00 | 00 00 00 01 00 |"
                "00 00 00 01 00 | 00 00 00 01 00")},
      {"ordinary", "L", S3("p1", "", "", "", "x"), hexBytes(kLink)},
      {"embedded zero byte", std::string("a\0b", 3), S3("", "", "", "", std::string(1, '\0')),
       hexBytes("00 00 00 04 61 00 62 00 | 01 | 00 00 00 01 00 | 00 00 00 01 00 |"
                "00 00 00 01 00 | 00 00 00 01 00 | 00 00 00 02 00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link takes ownership of its metadata, so it gets a copy and the row keeps its own for
    // the comparison.
    ObjectStorageLink link(c.linkName, std::make_unique<S3>(c.metadata));
    EXPECT_EQ(encode(link), c.bytes);
    // Decodes the expected bytes, not encode's result, so the same mistake in writer and reader
    // cannot cancel out.
    expectS3(decodeExact(c.bytes), c.linkName, c.metadata);
  }
}

TEST(ObjectStorageLinkDeathTest, OnlyS3LinksCanBeWritten) {
  ObjectStorageLink empty;
  EXPECT_DEATH(encode(empty),
               "assertion failed: provider_ == ObjectStorageProvider::kAmazonS3");
}

TEST(ObjectStorageLinkDeathTest, AnS3LinkNeedsItsMetadata) {
  EXPECT_DEATH(ObjectStorageLink("name", nullptr), "assertion failed: metadata_ != nullptr");
}

TEST(ObjectStorageLinkTest, MalformedLinksAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // The bad providers fail differently: 0 is refused as unknown, while 2 lies outside the enum's
  // range and raises the range error. In the cut-short row, length 3 promises three bytes and only
  // 70 follows. The length 00 0F 42 41 is 1,000,001, one above the limit, and is refused for its
  // size although the bytes are missing too.
  const Case cases[] = {
      {"ends after the name", hexBytes("00 00 00 02 4C 00"),
       "can't deserialize, unexpected end of buffer"},
      {"provider 0", hexBytes("00 00 00 02 4C 00 | 00 | 00 00 00 01 00"),
       "Unknown object storage provider 0"},
      {"provider 2", hexBytes("00 00 00 02 4C 00 | 02 | 00 00 00 01 00"),
       "Bad ObjectStorageProvider value = 2"},
      {"metadata string cut short", hexBytes("00 00 00 01 00 | 01 | 00 00 00 03 70"),
       "can't deserialize, unexpected end of buffer"},
      {"name length above the limit", hexBytes("00 0F 42 41 | 00"),
       "can't deserialize, untrustworthy string size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWithText<IncorrectDeserializationException>([&] { decodeExact(c.bytes); },
                                                          c.text);
  }
  // Index 2 must stay the provider 2 row, so a row inserted above it would break this check. The
  // table asks for the base exception; this asks for the specific one.
  auto provider2 = cases[2].bytes;
  EXPECT_THROW(decodeExact(provider2), ObjectStorageProviderOutOfRangeException);
}

TEST(ObjectStorageLinkTest, StringLengthLimit) {
  // A name of 999,999 bytes (length field 1,000,000) is read; one byte more is refused.
  for (size_t length : {size_t{999999}, size_t{1000000}}) {
    SCOPED_TRACE(length);
    ObjectStorageLink link(std::string(length, 'n'), std::make_unique<S3>());
    // Writing has no such limit: the 1,000,000-byte name encodes with length field 1,000,001, and
    // only the reader refuses it.
    auto bytes = encode(link);
    if (length == 999999) {
      EXPECT_EQ(decodeExact(bytes).name().size(), length);
    } else {
      expectThrowWithText<IncorrectDeserializationException>(
          [&] { decodeExact(bytes); }, "can't deserialize, untrustworthy string size");
    }
  }
}

TEST(ObjectStorageLinkTextTest, TextFormSwapsThirdAndFourthAndEscapes) {
  struct Case {
    S3 metadata;
    const char* text;
  };
  // Constructor arguments p, q come out as q p. Spaces separate the fields, so a space inside one
  // becomes %20 and a percent sign %25; parentheses, the equals sign, commas and control bytes are
  // escaped too, while the bytes C3 A9 pass unchanged. Five empty fields leave just four
  // separators.
  const Case cases[] = {
      {S3("a b", "x%y", "p", "q", "r"), "a%20b x%25y q p r"},
      {S3("", "", "", "", ""), "    "},
      {S3("(k)=v,w", std::string("\n\x7F\x1F", 3), "\xC3\xA9", "", "e"),
       "%28k%29%3Dv%2Cw %0A%7F%1F  \xC3\xA9 e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.metadata.toString(), c.text);
    EXPECT_EQ(*S3::fromString(c.text), c.metadata);
  }
}

TEST(ObjectStorageLinkTextTest, ParsingUnescapesLeniently) {
  struct Case {
    const char* text;
    S3 metadata;
  };
  // A lower-case c counts as zero in an escape, so %2c yields hex 20, a space. An escape cut off
  // by the end of the text is dropped: e%4 gives e and a lone % gives an empty field. Two spaces
  // in a row enclose an empty field and are not merged.
  const Case cases[] = {
      {"%41 b c d e", S3("A", "b", "d", "c", "e")},
      {"a%2c b c d e", S3(std::string("a\x20", 2), "b", "d", "c", "e")},
      {"a b c d e%4", S3("a", "b", "d", "c", "e")},
      {"a b c d %", S3("a", "b", "d", "c", "")},
      {"a  c d e", S3("a", "", "d", "c", "e")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(*S3::fromString(c.text), c.metadata);
  }
}

TEST(ObjectStorageLinkTextTest, FieldCountOtherThanFiveIsRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Empty text counts as no fields, not as one empty field, whereas a trailing space opens
  // another: five letters and a final space make six.
  const Case cases[] = {
      {"a b c d", "exactly 5 fields expected, but got 4"},
      {"", "exactly 5 fields expected, but got 0"},
      {"a b c d e ", "exactly 5 fields expected, but got 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expectThrowWithText<ParseException>([&] { S3::fromString(c.text); }, c.error);
  }
}

TEST(ObjectStorageMessagesTest, RequestsMatchTheirBytes) {
  struct Case {
    const char* name;
    NetworkPacket packet;
    const char* hex;
  };
  // The second header word counts the bytes after the eight-byte header. For
  // createObjectStorageLink it is hex 3A, 58: version and message id 8, three four-byte numbers
  // 12, one eight-byte number 8, strings 6 + 5 + 6 + 7 + 6. The strings keep constructor order,
  // without the text form's swap. Search criteria are written in key order, so a precedes b
  // although b is given first. makeObjectStorageStub ends in eight zero bytes that no argument
  // here supplies.
  const Case cases[] = {
      {"createObjectStorageLink",
       cltoma::createObjectStorageLink::serialize(kPlaceholder, 5, 1, 2, 0x99,
                                                  S3("a", "", "b", "cd", "e")),
       "00 00 12 10 00 00 00 3A | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02 | 00 00 00 00 00 00 00 99 | 00 00 00 02 61 00 | 00 00 00 01 00 |"
       "00 00 00 02 62 00 | 00 00 00 03 63 64 00 | 00 00 00 02 65 00"},
      {"getObjectStorageLink", cltoma::getObjectStorageLink::serialize(kPlaceholder, 5, 1, 2),
       "00 00 12 12 00 00 00 14 | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02"},
      {"deleteObjectStorageLink",
       cltoma::deleteObjectStorageLink::serialize(kPlaceholder, 5, 1, 2, 0x99),
       "00 00 12 14 00 00 00 1C | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02 | 00 00 00 00 00 00 00 99"},
      {"findObjectStorageLinks",
       cltoma::findObjectStorageLinks::serialize(kPlaceholder, 5, 1, 2, 0x99,
                                                 {{"b", "x"}, {"a", ""}}),
       "00 00 12 16 00 00 00 37 | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02 | 00 00 00 00 00 00 00 99 | 00 00 00 02 |"
       "00 00 00 02 61 00 | 00 00 00 01 00 | 00 00 00 02 62 00 | 00 00 00 02 78 00"},
      {"findObjectStorageLinks without criteria",
       cltoma::findObjectStorageLinks::serialize(kPlaceholder, 5, 1, 2, 0x99, {}),
       "00 00 12 16 00 00 00 20 | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02 | 00 00 00 00 00 00 00 99 | 00 00 00 00"},
      {"makeObjectStorageStub", cltoma::makeObjectStorageStub::serialize(kPlaceholder, 5, 1, 2),
       "00 00 12 18 00 00 00 1C | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02 | 00 00 00 00 00 00 00 00"},
      {"getObjectStorageLinkAccess",
       cltoma::getObjectStorageLinkAccess::serialize(kPlaceholder, "key"),
       "00 00 12 1A 00 00 00 10 | 00 00 00 00 | DE AD 70 AD | 00 00 00 04 6B 65 79 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packet.frame(), hexBytes(c.hex));
  }
}

std::vector<uint8_t> linkInfo() { return test::golden::linkInfo(); }

// These values mirror the bytes of linkInfo, so the two must change together.
void expectLinkInfo(const ObjectStorageLinkInfo& info) {
  EXPECT_EQ(info.path, "/f");
  expectS3(info.link, "L", S3("p1", "", "", "", "x"));
  EXPECT_EQ(info.value1, 1u);
  EXPECT_EQ(info.value2, 2u);
}

TEST(ObjectStorageMessagesTest, LinkRepliesDecode) {
  using Reader = matocl::MessageIdAndLinkInfo (*)(std::span<const uint8_t>);
  struct Case {
    const char* name;
    Reader read;
    const char* header;
  };
  // Hex 42 is 66: eight bytes of version and message id, then 58 of link info. Version 1 marks the
  // form with data; version 0 carries a status.
  const Case cases[] = {
      {"createObjectStorageLink", matocl::createObjectStorageLink::deserialize,
       "00 00 12 11 00 00 00 42 | 00 00 00 01 | 00 00 00 07"},
      {"getObjectStorageLink", matocl::getObjectStorageLink::deserialize,
       "00 00 12 13 00 00 00 42 | 00 00 00 01 | 00 00 00 07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = concat({hexBytes(c.header), linkInfo()});
    auto reply = c.read(bytes);
    EXPECT_EQ(reply.messageId, 7u);
    expectLinkInfo(reply.info);
    // The damaged copies keep the full packet's length word, so they are expected to fail on the
    // bytes actually present.
    expectPrefixesAndTrailingByteRefused(bytes, [&](auto packet) { c.read(packet); });
  }
}

TEST(ObjectStorageMessagesTest, FoundLinksDecode) {
  auto bytes = concat({hexBytes("00 00 12 17 00 00 00 80 | 00 00 00 01 | 00 00 00 08 |"
                                "00 00 00 02"),
                       linkInfo(), linkInfo()});
  auto reply = matocl::findObjectStorageLinks::deserialize(bytes);
  EXPECT_EQ(reply.messageId, 8u);
  ASSERT_EQ(reply.links.size(), 2u);
  expectLinkInfo(reply.links[0]);
  expectLinkInfo(reply.links[1]);
  expectPrefixesAndTrailingByteRefused(bytes, matocl::findObjectStorageLinks::deserialize);
}

TEST(ObjectStorageMessagesTest, AccessDataDecodes) {
  auto bytes = test::golden::kObjectStorageLinkAccess;
  auto reply = matocl::getObjectStorageLinkAccess::deserialize(bytes);
  EXPECT_EQ(reply.messageId, 9u);
  // The extra parentheses stop the macro from splitting at the commas in the braces. The last
  // number needs more than 32 bits, so its upper half is checked too.
  EXPECT_EQ(reply.access, (AwsS3AccessInfo{"b", "r", "k", "s", "t", 1700000000000}));
  expectPrefixesAndTrailingByteRefused(bytes, matocl::getObjectStorageLinkAccess::deserialize);
}

TEST(ObjectStorageMessagesTest, StatusFormsDecode) {
  using Reader = MessageIdAndDetailedStatus (*)(std::span<const uint8_t>);
  struct Case {
    const char* name;
    Reader read;
    const char* hex;
    DetailedStatus status;
  };
  // Version 0 bodies hold message id, status byte and two texts; the first row takes 4 + 4 + 1 + 7
  // + 6 = 22 bytes, hex 16. Status byte C8, which is 200, must come out as status 73, not as 200
  // or an exception. Deletion reports success in this form too, with status 0.
  const Case cases[] = {
      {"createObjectStorageLink", matocl::createObjectStorageLink::deserializeDetailedStatus,
       "00 00 12 11 00 00 00 16 | 00 00 00 00 | 00 00 00 07 | 05 | 00 00 00 03 6E 6F 00 |"
       "00 00 00 02 78 00",
       {LyrStatus{5}, "no", "x"}},
      {"getObjectStorageLink", matocl::getObjectStorageLink::deserializeDetailedStatus,
       "00 00 12 13 00 00 00 13 | 00 00 00 00 | 00 00 00 07 | 03 | 00 00 00 01 00 |"
       "00 00 00 01 00",
       {LyrStatus{3}, "", ""}},
      {"deleteObjectStorageLink", matocl::deleteObjectStorageLink::deserializeDetailedStatus,
       "00 00 12 15 00 00 00 13 | 00 00 00 00 | 00 00 00 07 | 00 | 00 00 00 01 00 |"
       "00 00 00 01 00",
       {LyrStatus::kOk, "", ""}},
      {"findObjectStorageLinks", matocl::findObjectStorageLinks::deserializeDetailedStatus,
       "00 00 12 17 00 00 00 13 | 00 00 00 00 | 00 00 00 07 | C8 | 00 00 00 01 00 |"
       "00 00 00 01 00",
       {LyrStatus{73}, "", ""}},
      {"getObjectStorageLinkAccess",
       matocl::getObjectStorageLinkAccess::deserializeDetailedStatus,
       "00 00 12 1B 00 00 00 13 | 00 00 00 00 | 00 00 00 07 | 04 | 00 00 00 01 00 |"
       "00 00 00 01 00",
       {LyrStatus{4}, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = hexBytes(c.hex);
    auto reply = c.read(bytes);
    EXPECT_EQ(reply.messageId, 7u);
    EXPECT_EQ(reply.status, c.status);
    expectPrefixesAndTrailingByteRefused(bytes, [&](auto packet) { c.read(packet); });
  }

  // This reply ends at the status byte, 4 + 4 + 1 = 9 bytes, so it cannot join the table of
  // detailed statuses.
  auto stub = hexBytes("00 00 12 19 00 00 00 09 | 00 00 00 00 | 00 00 00 07 | 00");
  EXPECT_EQ(matocl::makeObjectStorageStub::deserialize(stub).status, LyrStatus::kOk);
  expectPrefixesAndTrailingByteRefused(stub, matocl::makeObjectStorageStub::deserialize);
}

TEST(ObjectStorageMessagesTest, MalformedRepliesAreRefused) {
  struct Case {
    const char* name;
    test::PacketReaderFn read;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  auto find = [](auto p) { matocl::findObjectStorageLinks::deserialize(p); };
  // The rows also pin which check answers first. The wrong-type row is otherwise a well-formed
  // reply of type hex 1211, 4625. The provider row lacks the two closing numbers, so the provider
  // must be refused before the missing bytes are noticed. A count of 1,000,001 breaks the limit,
  // while 1,000,000 passes it and fails because no links follow.
  const Case cases[] = {
      {"deletion reply of version 1",
       [](auto p) { matocl::deleteObjectStorageLink::deserializeDetailedStatus(p); },
       hexBytes("00 00 12 15 00 00 00 13 | 00 00 00 01 | 00 00 00 07 | 00 | 00 00 00 01 00 |"
                "00 00 00 01 00"),
       "expected packet version 0, got 1"},
      {"wrong type", [](auto p) { matocl::getObjectStorageLink::deserialize(p); },
       concat({hexBytes("00 00 12 11 00 00 00 42 | 00 00 00 01 | 00 00 00 07"), linkInfo()}),
       "unexpected packet type #4625 while trying to deserialize matocl::getObjectStorageLink "
       "(#4627)"},
      {"provider byte 0 inside a reply", [](auto p) { matocl::getObjectStorageLink::deserialize(p); },
       hexBytes("00 00 12 13 00 00 00 2C | 00 00 00 01 | 00 00 00 07 | 00 00 00 01 00 |"
                "00 00 00 01 00 | 00 | 00 00 00 01 00 00 00 00 01 00 00 00 00 01 00 |"
                "00 00 00 01 00 00 00 00 01 00"),
       "Unknown object storage provider 0"},
      {"count above the limit", find,
       hexBytes("00 00 12 17 00 00 00 0C | 00 00 00 01 | 00 00 00 08 | 00 0F 42 41"),
       "can't deserialize, untrustworthy vector size"},
      {"count at the limit without the links", find,
       hexBytes("00 00 12 17 00 00 00 0C | 00 00 00 01 | 00 00 00 08 | 00 0F 42 40"),
       "can't deserialize, unexpected end of buffer"},
      {"detailed status text without terminator",
       [](auto p) { matocl::getObjectStorageLinkAccess::deserializeDetailedStatus(p); },
       hexBytes("00 00 12 1B 00 00 00 13 | 00 00 00 00 | 00 00 00 07 | 04 | 00 00 00 01 41 |"
                "00 00 00 01 00"),
       "can't deserialize not null-terminated string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWithText<IncorrectDeserializationException>([&] { c.read(c.bytes); }, c.text);
  }
}

}  // namespace
}  // namespace lyr

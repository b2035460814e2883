// LyrAcl beyond the wire reader: text forms (both versions) with every parse failure, the entry
// list rules, chmod, dropping the extended part and the older wire form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/lyr_acl.h"
#include "protocol/wire_reader.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::hexBytes;

constexpr AclEntryType kUser = AclEntryType::kNamedUser;
constexpr AclEntryType kGroup = AclEntryType::kNamedGroup;

// Builds an ACL without mask or entries. updateHash has to follow setBaseWords, because callers
// compare the hash as well as the words.
LyrAcl minimalAcl(uint16_t owner, uint16_t group, uint16_t other, uint16_t flags) {
  LyrAcl acl;
  acl.setBaseWords(owner, group, other, flags);
  acl.updateHash();
  return acl;
}

TEST(LyrAclTextTest, ParsesAndPrintsBothForms) {
  struct Case {
    const char* input;
    const char* printed;
    LyrAcl expected;
  };
  // Input starting with A gives the mode as three octal digits, and it is printed in the X form
  // all the same. There permission words are hex while ids are decimal, so u:4294967295:1f is the
  // largest 32-bit id with permissions 0x1f. An empty printed text means that the input must come
  // back unchanged.
  const Case cases[] = {
      {"A755", "X/u::7/g::5/o::5/f::0", minimalAcl(7, 5, 5, 0)},
      {"A750/g::5/u:1000:7", "X/u::7/g::5/o::0/f::0/m::5/u:1000:7",
       LyrAcl(7, 5, 0, 0, 5, {{kUser, 1000, 7}})},
      {"X/u::7/g::5/o::5/f::0", "X/u::7/g::5/o::5/f::0", minimalAcl(7, 5, 5, 0)},
      {"X/u::7/g::5/o::5/f::0/m::7", "X/u::7/g::5/o::5/f::0/m::7", LyrAcl(7, 5, 5, 0, 7, {})},
      // Entries are sorted: named users before named groups.
      {"X/u::7/g::5/o::0/f::0/m::7/g:10:5/u:20:7", "X/u::7/g::5/o::0/f::0/m::7/u:20:7/g:10:5",
       LyrAcl(7, 5, 0, 0, 7, {{kUser, 20, 7}, {kGroup, 10, 5}})},
      // Upper bits of every word travel unchanged, printed in lowercase hex.
      {"X/u::ffff/g::108/o::0/f::4/m::abc/u:4294967295:1f", "",
       LyrAcl(0xffff, 0x108, 0, 4, 0xabc, {{kUser, 4294967295u, 0x1f}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    LyrAcl acl = LyrAcl::fromString(c.input);
    EXPECT_EQ(acl, c.expected);
    EXPECT_EQ(acl.toString(), *c.printed ? c.printed : c.input);
  }
  EXPECT_EQ(LyrAcl().toString(), "X/u::0/g::0/o::0/f::0");
}

TEST(LyrAclTextTest, ExtendedAclWithoutEntriesHashesMaskAndZeroCount) {
  LyrAcl acl = LyrAcl::fromString("X/u::7/g::5/o::5/f::0/m::7");
  // A mask alone makes an ACL extended, so an empty entry list is not enough to call it minimal.
  EXPECT_FALSE(acl.isMinimal());
  EXPECT_TRUE(acl.entries().empty());
  EXPECT_NE(acl.hash(), minimalAcl(7, 5, 5, 0).hash());
  EXPECT_EQ(LyrAcl::fromString("X/u::7/g::5/o::5/f::0").hash(), 0x085a6c86f9043e73ULL);
}

TEST(LyrAclTextTest, ParseFailuresNameTheOffsetAndTheCause) {
  struct Case {
    std::string input;
    size_t offset;
    std::string cause;
  };
  // A wrong digit count is reported where the number starts, but an id too large for 32 bits is
  // reported behind it: ten digits from offset 29 put 4294967296 at 39. Eleven digits fail by
  // their count, 25 digits by overflow. The letter f is no decimal digit in an id and 8 is no
  // octal digit in the A form, so both count as 0 digits. A duplicate is reported at the end of
  // the text, with the entries already sorted.
  const Case cases[] = {
      {"", 0, "the string is empty"},
      {"B755", 0, "unknown version of the ACL"},
      {"X/u::12345/g::5/o::5/f::0", 5, "5 digits not expected"},
      {"X/u::Ab/g::5/o::5/f::0", 5, "could not parse value"},
      {"X/u::7/g::5/o::5", 16, "expected /f::"},
      {"X/u::7/g::5/o::5/f::0/x::7", 21, "expected /m::"},
      {"X/u::7/g::5/o::5/f::0/m::7/u:4294967296:7", 39, "could not parse ID"},
      {"X/u::7/g::5/o::5/f::0/m::7/u:12345678901:7", 29, "11 digits not expected"},
      {"X/u::7/g::5/o::5/f::0/m::7/u:1234567890123456789012345:7", 29, "value out of range"},
      {"X/u::7/g::5/o::5/f::0/m::7/u:f:7", 29, "0 digits not expected"},
      {"X/u::7/g::5/o::5/f::0/m::7/x:1:7", 27, "could not parse named entry"},
      {"X/u::7/g::5/o::5/f::0/m::7/u1:7", 28, "expected :"},
      {"X/u::7/g::5/o::5/f::0/m::7/u:1-7", 30, "expected :"},
      {"X/u::7/g::5/o::5/f::0/m::7/u:1:7;", 32, "expected /"},
      {"X/u::7/g::5/o::5/f::0/m::7u:1:7", 26, "expected /"},
      {"X/u::7/g::5/o::5/f::0/m::7/", 27, "could not parse named entry"},
      {"A75", 1, "2 digits not expected"},
      {"A7555", 1, "4 digits not expected"},
      {"A750/g::12", 8, "2 digits not expected"},
      {"A750/g::5/u:1:8", 14, "0 digits not expected"},
      {"X/u::7/g::5/o::5/f::0/m::7/u:5:7/u:5:6", 38,
       "duplicate entry in X/u::7/g::5/o::5/f::0/m::7/u:5:6/u:5:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    test::expectThrowWithText<LyrAcl::IncorrectStringRepresentationException>(
        [&] { LyrAcl::fromString(c.input); }, "cannot parse ACL string " + c.input + " at offset " +
                                                  std::to_string(c.offset) +
                                                  "\n  caused by: " + c.cause);
  }
}

TEST(LyrAclTextTest, DuplicateEntriesAreRefusedWhateverTheirPermissions) {
  // Type and id identify an entry, so permissions 7 and 6 do not make these two distinct. The
  // message shows 6 before 7 although 7 was given first, because sorting takes in the permissions
  // too.
  test::expectThrowWithText<LyrAcl::IncorrectEntryList>(
      [] {
        LyrAcl(7, 5, 0, 0, 7, {{kUser, 5, 7}, {kUser, 5, 6}});
      },
      "duplicate entry in X/u::7/g::5/o::0/f::0/m::7/u:5:6/u:5:7");
  // The same id as a user and as a group is no duplicate.
  EXPECT_EQ(LyrAcl(7, 5, 0, 0, 7, {{kGroup, 5, 7}, {kUser, 5, 6}}).entries().size(), 2u);
}

TEST(LyrAclTextTest, SetModeChangesOnlyTheLowBitsOfTheGroupClassWord) {
  LyrAcl plain;
  // The leading octal digit 4 goes to the flags word, the other three to owner, group and other.
  plain.setMode(04755);
  EXPECT_EQ(plain, minimalAcl(7, 5, 5, 4));
  EXPECT_EQ(plain.hash(), minimalAcl(7, 5, 5, 4).hash());

  LyrAcl extended = LyrAcl::fromString("X/u::108/g::7/o::0/f::0/m::7/u:1000:7");
  // With a mask present, the group digit goes to the mask and g stays 7. Owner 108 becomes 10f,
  // because only its low three bits are replaced. setMode renews the hash itself.
  extended.setMode(0750);
  EXPECT_EQ(extended.toString(), "X/u::10f/g::7/o::0/f::0/m::5/u:1000:7");
  EXPECT_EQ(extended.hash(), LyrAcl::fromString(extended.toString()).hash());
}

TEST(LyrAclTextTest, RemovingExtendedEntriesMovesTheMaskIntoTheGroupWord) {
  LyrAcl acl = LyrAcl::fromString("X/u::7/g::5/o::0/f::0/m::7/u:1000:7");
  // Mask 7 replaces group word 5, and the hash is current afterwards without a call to updateHash.
  acl.removeExtendedEntries();
  EXPECT_EQ(acl.toString(), "X/u::7/g::7/o::0/f::0");
  EXPECT_EQ(acl, minimalAcl(7, 7, 0, 0));
  EXPECT_EQ(acl.hash(), minimalAcl(7, 7, 0, 0).hash());
}

// Reads the older form into an ACL that already holds non-zero words, a mask and an entry, so a
// part the reader fails to overwrite shows up in the comparison. expectEnd refuses leftover bytes.
LyrAcl readLegacy(const std::vector<uint8_t>& bytes) {
  WireReader r(bytes);
  LyrAcl acl = LyrAcl::fromString("X/u::1/g::1/o::1/f::1/m::1/u:1:1");  // replaced entirely
  acl.deserializeLegacy(r);
  r.expectEnd();
  return acl;
}

TEST(LyrAclTextTest, LegacyWireForm) {
  // Mode 0750 with the high bits 0o7000 set (ignored), not extended.
  EXPECT_EQ(readLegacy(hexBytes("0f e8 00")), minimalAcl(7, 5, 0, 0));
  // Mode 0750, extended: owning group r-x, a named group 10 r-x and a named user 20 rwx (with
  // high permission bits that are dropped).
  LyrAcl acl = readLegacy(hexBytes("01 e8 01 fd 00000002 00 0000000a 05 01 00000014 ff"));
  // Permission bytes keep their low three bits: fd gives 5 and ff gives 7. The byte before an id
  // is 0 for a group and 1 for a user. The user is printed first although it came second on the
  // wire.
  EXPECT_EQ(acl.toString(), "X/u::7/g::5/o::0/f::0/m::5/u:20:7/g:10:5");

  struct Failure {
    const char* bytes;
    const char* what;
  };
  // Byte 02 is tried both as the extended marker and as the user marker, and neither place takes
  // it as true. The count 000f4241 is 1,000,001. The last row lacks only the permission byte.
  const Failure failures[] = {
      {"01 e8", "can't deserialize, unexpected end of buffer"},
      {"01 e8 02", "can't deserialize, corrupted boolean value"},
      {"01 e8 01 05 000f4241", "can't deserialize, untrustworthy vector size"},
      {"01 e8 01 05 00000001 02 00000001 07", "can't deserialize, corrupted boolean value"},
      {"01 e8 01 05 00000001 01 00000001", "can't deserialize, unexpected end of buffer"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.bytes);
    test::expectThrowWithText<IncorrectDeserializationException>(
        [&] { readLegacy(hexBytes(f.bytes)); }, f.what);
  }
  // These bytes are well formed, so the entry rules refuse them, with their own exception type:
  // user 1 is named twice.
  EXPECT_THROW(readLegacy(hexBytes("01 e8 01 05 00000002 01 00000001 07 01 00000001 06")),
               LyrAcl::IncorrectEntryList);
}

}  // namespace
}  // namespace lyr

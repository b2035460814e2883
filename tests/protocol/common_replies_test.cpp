/*
 * Checks the pieces that many replies share: file attributes, the status reply, message ids with
 * attributes, detailed statuses, versions and network addresses. Attributes and statuses exist in
 * a legacy and a newer form, and the decoders have to recognise which one they hold and return the
 * same structure for both. Expected bytes are written as hex, and the two constants for one
 * regular file are reused on their own and inside whole replies. Short and long buffers are told
 * apart by their exact error texts.
 */
#include "protocol/common_replies.h"

#include <gtest/gtest.h>

#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::concat;
using test::expectThrowWithText;
using test::hexBytes;

const std::string kUnexpectedEnd = "can't deserialize, unexpected end of buffer";
const std::string kTooLong = "buffer longer than expected";

// A regular file: mode 0644, uid 1000, gid 100, atime 1, mtime 2, ctime 3, nlink 1, length 5.
const char* kLegacyFileHex =
    "66 | 01 A4 | 00 00 03 E8 | 00 00 00 64 | 00 00 00 01 | 00 00 00 02 | 00 00 00 03 |"
    " 00 00 00 01 | 00 00 00 00 00 00 00 05";
// The same in the packed form, flags 2 (object-storage stub).
const char* kPackedFileHex =
    "E6 | 00 00 00 01 | 01 A4 | 00 00 03 E8 | 00 00 00 64 | 00 00 00 01 | 00 00 00 02 |"
    " 00 00 00 03 | 00 00 00 01 | 00 00 00 00 00 00 00 05 | 00 00 00 00 00 00 00 02";

// Holds the values spelled out in the two hex constants: 0644 is 01 A4 and 1000 is 03 E8. The
// flags are a parameter because only the packed form carries them. A change here has to be made in
// both constants too.
FileAttributes regularFile(uint64_t flags) {
  FileAttributes a;
  a.type = 'f';
  a.mode = 0644;
  a.uid = 1000;
  a.gid = 100;
  a.atime = 1;
  a.mtime = 2;
  a.ctime = 3;
  a.nlink = 1;
  a.length = 5;
  a.flags = flags;
  return a;
}

// The check for the end makes a decoder that reads too few bytes fail, for example one that takes
// a packed record for a legacy one.
FileAttributes decodeAttributes(const std::vector<uint8_t>& bytes) {
  WireReader r(bytes);
  FileAttributes a = deserializeValue<FileAttributes>(r);
  r.expectEnd();
  return a;
}

TEST(FileAttributesWireTest, BothFormsDecode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    FileAttributes expected;
  };
  FileAttributes device;
  device.type = 'b';
  device.mode = 0660;
  // For a block device the length field carries the device number in its upper 32 bits; the lower
  // half stays zero.
  device.length = uint64_t{0x0803} << 32;
  FileAttributes directory;
  directory.type = 'd';
  // The largest values, all twelve mode bits and all 32 bits of the link count, show that nothing
  // is masked or read as signed.
  directory.mode = 07777;
  directory.nlink = 0xFFFFFFFF;
  // The first byte tells the forms apart. It is the type letter, 'f' = 66 or 'd' = 64, and the
  // packed form adds 0x80, giving E6 and E4. A four-byte pack version then follows the letter, and
  // eight bytes of flags close the record, so 35 bytes become 47.
  const Case cases[] = {
      {"35-byte form", hexBytes(kLegacyFileHex), regularFile(0)},
      {"packed form", hexBytes(kPackedFileHex), regularFile(2)},
      {"block device",
       hexBytes("62 | 01 B0 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
                " 00 00 00 00 | 00 00 00 00 | 00 00 08 03 00 00 00 00"),
       device},
      {"packed directory",
       hexBytes("E4 | 00 00 00 01 | 0F FF | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
                " 00 00 00 00 | 00 00 00 00 | FF FF FF FF | 00 00 00 00 00 00 00 00 |"
                " 00 00 00 00 00 00 00 00"),
       directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeAttributes(c.bytes), c.expected);
  }
  // The legacy record has no room for flags, so they must come out as 0 and not be left undefined.
  EXPECT_EQ(decodeAttributes(hexBytes(kLegacyFileHex)).flags, 0u);
  EXPECT_EQ(device.length >> 32, 0x0803u);
}

TEST(FileAttributesWireTest, WritersProduceBothForms) {
  std::vector<uint8_t> packed;
  WireWriter pw(packed);
  serialize(pw, regularFile(2));
  EXPECT_EQ(packed, hexBytes(kPackedFileHex));
  EXPECT_EQ(serializedSize(regularFile(2)), 47u);

  std::vector<uint8_t> legacy;
  WireWriter lw(legacy);
  // The legacy writer has its own name because plain serialize produces the packed form. Flags of
  // 0 are used, as this form cannot express others.
  serializeLegacyFileAttributes(lw, regularFile(0));
  EXPECT_EQ(legacy, hexBytes(kLegacyFileHex));
}

TEST(FileAttributesWireTest, MalformedRecordsAreRefused) {
  auto wrongPack = hexBytes(kPackedFileHex);
  // Bytes 1 to 4 are the pack version, high byte first, so this changes it from 1 to 2 and leaves
  // the rest intact.
  wrongPack[4] = 2;
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { decodeAttributes(wrongPack); }, "wrong version of file attributes pack");
  for (const char* hex : {kLegacyFileHex, kPackedFileHex}) {
    auto full = hexBytes(hex);
    // Starts at 0, so an empty buffer, which lacks even the type letter, is covered as well.
    for (size_t n = 0; n < full.size(); ++n) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> prefix(full.begin(), full.begin() + n);
      expectThrowWithText<IncorrectDeserializationException>([&] { decodeAttributes(prefix); },
                                                             kUnexpectedEnd);
    }
  }
}

TEST(CommonRepliesTest, StatusForms) {
  struct Case {
    const char* name;
    const char* hex;
    uint32_t messageId;
    uint8_t status;
  };
  // A legacy payload is five bytes, the message id and the status; the versioned one puts a
  // four-byte version in front and has nine. Status 72 (0x48) is the highest that keeps its value
  // apart from 73, and both 0x49 and 0xC8 come out as 73, so callers never see a number beyond
  // that.
  const Case cases[] = {
      {"legacy", "00 00 01 F5 00 00 00 05 | 00 00 00 09 | 03", 9, 3},
      {"versioned", "00 00 11 31 00 00 00 09 | 00 00 00 00 | 00 00 00 09 | 00", 9, 0},
      {"unknown status", "00 00 01 F5 00 00 00 05 | 00 00 00 01 | C8", 1, 73},
      {"last unknown", "00 00 01 F5 00 00 00 05 | 00 00 00 01 | 49", 1, 73},
      {"last known", "00 00 01 F5 00 00 00 05 | 00 00 00 01 | 48", 1, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageIdAndStatus result = deserializeMessageIdAndStatus(hexBytes(c.hex));
    EXPECT_EQ(result.messageId, c.messageId);
    EXPECT_EQ(static_cast<uint8_t>(result.status), c.status);
  }
}

TEST(CommonRepliesTest, StatusFormsAreExact) {
  struct Case {
    const char* name;
    const char* hex;
    std::string text;
  };
  // The length fields agree with the bytes present, for example 6 + 8 = 14, so it is the size of
  // the content that is refused and not a contradiction in the header. The last row ends inside
  // the version word.
  const Case cases[] = {
      {"legacy 14 bytes", "00 00 01 F5 00 00 00 06 00 00 00 09 03 00", kTooLong},
      {"legacy 12 bytes", "00 00 01 F5 00 00 00 04 00 00 00 09", kUnexpectedEnd},
      {"versioned 18 bytes", "00 00 11 31 00 00 00 0A 00 00 00 00 00 00 00 09 00 00", kTooLong},
      {"versioned 16 bytes", "00 00 11 31 00 00 00 08 00 00 00 00 00 00 00 09", kUnexpectedEnd},
      {"versioned without version", "00 00 11 31 00 00 00 02 00 00", kUnexpectedEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWithText<IncorrectDeserializationException>(
        [&] { deserializeMessageIdAndStatus(hexBytes(c.hex)); }, c.text);
  }
}

TEST(CommonRepliesTest, StatusReplyChecksTheVersionWord) {
  auto version3 = hexBytes("00 00 11 31 00 00 00 09 | 00 00 00 03 | 00 00 00 09 | 02");
  // This decoder skips the version word, so version 3 passes and the status is still read from the
  // right place. deserializeStatusReply, called next on the same bytes, insists on version 0.
  EXPECT_EQ(deserializeMessageIdAndStatus(version3).status, LyrStatus{2});
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { deserializeStatusReply(version3); }, "expected packet version 0, got 3");
  auto version0 = hexBytes("00 00 11 31 00 00 00 09 | 00 00 00 00 | 00 00 00 09 | 02");
  EXPECT_EQ(deserializeStatusReply(version0).messageId, 9u);
}

TEST(CommonRepliesTest, LegacyFormIsChosenByPayloadLength) {
  // The same packet type can carry a bare status or real data. A payload of exactly five bytes
  // means a status; a caller has to ask this before decoding attributes.
  auto status = hexBytes("00 00 01 91 00 00 00 05 00 00 00 09 03");
  EXPECT_TRUE(isLegacyStatusForm(status));
  // One byte more and the packet counts as data. The attribute decoder then takes 03 as the type
  // letter and runs out of bytes inside the mode.
  auto data = hexBytes("00 00 01 91 00 00 00 06 00 00 00 09 03 00");
  EXPECT_FALSE(isLegacyStatusForm(data));
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { deserializeMessageIdAndAttributes(data); }, kUnexpectedEnd);
}

TEST(CommonRepliesTest, AttributeForms) {
  // The length 0x27 = 39 is the four-byte message id plus the 35-byte record. The versioned packet
  // below has 0x37 = 55, which is version, id and 47 packed bytes.
  auto legacy = concat({hexBytes("00 00 01 91 00 00 00 27 | 00 00 00 09"), hexBytes(kLegacyFileHex)});
  MessageIdAndAttributes a = deserializeMessageIdAndAttributes(legacy);
  EXPECT_EQ(a.messageId, 9u);
  EXPECT_EQ(a.attributes, regularFile(0));

  auto versioned = concat({hexBytes("00 00 11 31 00 00 00 37 | 00 00 00 01 | 00 00 00 09"),
                           hexBytes(kPackedFileHex)});
  EXPECT_EQ(deserializeMessageIdAndAttributes(versioned).attributes, regularFile(2));

  // The inode stands between the message id and the attributes and adds four bytes, 0x3B = 59. A
  // decoder without the inode would read its first byte as the type letter.
  auto withInode = concat({hexBytes("00 00 11 31 00 00 00 3B | 00 00 00 01 | 00 00 00 09 |"
                                    " 00 00 00 2A"),
                           hexBytes(kPackedFileHex)});
  MessageIdInodeAndAttributes i = deserializeMessageIdInodeAndAttributes(withInode);
  EXPECT_EQ(i.messageId, 9u);
  EXPECT_EQ(i.inode, 42u);
  EXPECT_EQ(i.attributes, regularFile(2));

  auto trailing = legacy;
  // The length field still says 39; the extra byte is found because the buffer goes on after the
  // last attribute.
  trailing.push_back(0);
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { deserializeMessageIdAndAttributes(trailing); }, kTooLong);
  // The cuts begin behind the eight bytes of type and length, so each prefix has a complete header
  // and ends somewhere in the payload.
  for (size_t n = 8; n < withInode.size(); ++n) {
    std::vector<uint8_t> prefix(withInode.begin(), withInode.begin() + n);
    expectThrowWithText<IncorrectDeserializationException>(
        [&] { deserializeMessageIdInodeAndAttributes(prefix); }, kUnexpectedEnd);
  }
}

TEST(CommonRepliesTest, DetailedStatusRoundTrip) {
  // A string's length counts its closing zero byte, so "no" has length 3 and an empty string is
  // length 1 followed by 00. The status byte 2A is 42.
  auto bytes = hexBytes("2A | 00 00 00 03 6E 6F 00 | 00 00 00 01 00");
  WireReader r(bytes);
  DetailedStatus status = deserializeValue<DetailedStatus>(r);
  r.expectEnd();
  EXPECT_EQ(status, (DetailedStatus{LyrStatus{42}, "no", ""}));
  std::vector<uint8_t> out;
  WireWriter w(out);
  serialize(w, status);
  EXPECT_EQ(out, bytes);

  // An unknown status is mapped to 73 inside this structure too, and the two empty strings after
  // it still have to be present.
  auto unknown = hexBytes("FF 00 00 00 01 00 00 00 00 01 00");
  WireReader u(unknown);
  EXPECT_EQ(deserializeValue<DetailedStatus>(u).status, LyrStatus{73});
}

TEST(CommonRepliesTest, VersionWireForm) {
  std::vector<uint8_t> out;
  WireWriter w(out);
  serialize(w, LyrVersion{5, 13, 1});
  // The first number takes two bytes, the other two one byte each: 13 is 0D.
  EXPECT_EQ(out, hexBytes("00 05 0D 01"));
  WireReader r(out);
  EXPECT_EQ(deserializeValue<LyrVersion>(r), (LyrVersion{5, 13, 1}));
  EXPECT_EQ((LyrVersion{2, 9, 10}).toString(), "2.9.10");
}

TEST(CommonRepliesTest, PackedVersionWord) {
  struct Case {
    LyrVersion version;
    uint32_t word;
  };
  // The packed word is laid out differently from the wire form: the first number is in the low 16
  // bits, the second in the next eight and the third at the top. Packed words therefore do not
  // sort by version: 5.4.4 gives 0x04040005, which is larger than 0x010D0005 for 5.13.1. Unpack
  // them before comparing.
  const Case cases[] = {
      {{5, 13, 1}, 0x010D0005}, {{5, 4, 4}, 0x04040005}, {{2, 11, 0}, 0x000B0002}, {{65535, 255, 255}, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.toString());
    EXPECT_EQ(c.version.packed(), c.word);
    EXPECT_EQ(LyrVersion::fromPacked(c.word), c.version);
  }
}

TEST(CommonRepliesTest, AddressWireForm) {
  std::vector<uint8_t> out;
  WireWriter w(out);
  serialize(w, NetworkAddress(0x0A000102, 9422));
  // The address goes out high byte first, followed by the port in two bytes, 9422 = 0x24CE.
  EXPECT_EQ(out, hexBytes("0A 00 01 02 24 CE"));
  WireReader r(out);
  EXPECT_EQ(deserializeValue<NetworkAddress>(r), NetworkAddress(0x0A000102, 9422));
}

}  // namespace
}  // namespace lyr

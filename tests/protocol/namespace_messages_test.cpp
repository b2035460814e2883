/*
 * Checks the wire format of the namespace messages in both directions, with hand-written bytes as
 * the reference. Requests are serialized and their whole frames compared with literal bytes.
 * Replies, some taken from the shared golden packets, are decoded and compared with the attribute
 * sets built by two small helper functions. Where a reader returns either a status or a data form,
 * an adapter unwraps the wanted alternative, so that picking the wrong form fails the test.
 * Complete data and status replies are also cut short or extended, and a last table pins the error
 * text for malformed packets.
 */
#include "protocol/namespace_messages.h"

#include <gtest/gtest.h>

#include "tests/protocol/golden_replies.h"
#include "tests/protocol/message_test_util.h"

namespace lyr {
namespace {

using test::ascii;
using test::concat;
using test::expectThrowWithText;
using test::hexBytes;

// The expected requests spell this value out as DE AD 70 AD, so changing the constant breaks the
// request table. Replies use 42 (00 00 00 2A) instead, which shows that a decoded id came from the
// packet and not from this constant.
constexpr uint32_t kId = kMessageIdPlaceholder;

// The expected bytes are literals and not the output of a matching reader, so a mistake made alike
// in writing and reading would still show up here.
TEST(NamespaceMessagesTest, RequestsMatchHandWrittenBytes) {
  // The packets are built while the table is initialized, before the loop sets any trace. A
  // serializer that throws therefore ends the whole test without naming its case.
  struct Case {
    const char* name;
    NetworkPacket packet;
    std::vector<uint8_t> bytes;
  };
  // The two values differ so that a swapped uid and gid changes the bytes. Requests that contain
  // text pieces append this block through concat, while purely numeric ones write the same eight
  // bytes inline.
  const std::vector<uint8_t> ids = hexBytes("00 00 03 E8 | 00 00 00 64");  // uid 1000, gid 100
  // A frame starts with a 4-byte type and a 4-byte length that counts only what follows those
  // eight bytes. Some requests go straight on to the message id, others put a 4-byte version
  // before it. Names come in two forms: unlinkLegacy writes "f" as 01 66, a length byte and the
  // text, while unlink writes 00 00 00 02 66 00, a 4-byte length that includes the terminating
  // zero. The latter payload is version 4 + id 4 + parent 4 + length 4 + text 2 + uid and gid 8 =
  // 26, hence 00 00 00 1A.
  const Case cases[] = {
      {"fsStats", cltoma::fsStats::serialize(kId), hexBytes("00 00 01 92 00 00 00 04 DE AD 70 AD")},
      {"access", serializeLegacyInodeRequest(cltoma::access::kType, kId, 7, 1000, 100, 4),
       hexBytes("00 00 01 94 00 00 00 11 | DE AD 70 AD | 00 00 00 07 | 00 00 03 E8 | 00 00 00 64 |"
                " 04")},
      {"setattr",
       cltoma::setattr::serialize(kId, 7, 1000, 100, 0x0E, 0644, 2000, 200, 0x5F000001, 0x5F000002,
                                  SugidClearMode::kDefault),
       hexBytes("00 00 01 9A 00 00 00 24 | DE AD 70 AD | 00 00 00 07 | 00 00 03 E8 | 00 00 00 64 |"
                " 0E | 01 A4 | 00 00 07 D0 | 00 00 00 C8 | 5F 00 00 01 | 5F 00 00 02 | 04")},
      {"readlink", cltoma::readlink::serialize(kId, 7),
       hexBytes("00 00 01 9C 00 00 00 08 | DE AD 70 AD | 00 00 00 07")},
      {"symlink", cltoma::symlink::serialize(kId, 1, PelmoraName("ln"), "a/b", 1000, 100),
       concat({hexBytes("00 00 01 9E 00 00 00 1B | DE AD 70 AD | 00 00 00 01 | 02"), ascii("ln"),
               hexBytes("00 00 00 04"), ascii("a/b"), hexBytes("00"), ids})},
      {"unlinkLegacy",
       serializeLegacyRemoveRequest(cltoma::unlinkLegacy::kType, kId, 1, PelmoraName("f"), 1000,
                                    100),
       concat({hexBytes("00 00 01 A4 00 00 00 12 | DE AD 70 AD | 00 00 00 01 | 01"), ascii("f"),
               ids})},
      {"rmdirLegacy",
       serializeLegacyRemoveRequest(cltoma::rmdirLegacy::kType, kId, 1, PelmoraName("dir"), 1000,
                                    100),
       concat({hexBytes("00 00 01 A6 00 00 00 14 | DE AD 70 AD | 00 00 00 01 | 03"), ascii("dir"),
               ids})},
      {"renameLegacy with names of 3 and 4 bytes",
       cltoma::renameLegacy::serialize(kId, 1, PelmoraName("abc"), 2, PelmoraName("defg"), 1000,
                                       100),
       concat({hexBytes("00 00 01 A8 00 00 00 1D | DE AD 70 AD | 00 00 00 01 | 03"), ascii("abc"),
               hexBytes("00 00 00 02 | 04"), ascii("defg"), ids})},
      {"link", cltoma::link::serialize(kId, 7, 1, PelmoraName("hl"), 1000, 100),
       concat({hexBytes("00 00 01 AA 00 00 00 17 | DE AD 70 AD | 00 00 00 07 | 00 00 00 01 | 02"),
               ascii("hl"), ids})},
      {"getDir",
       serializeLegacyInodeRequest(cltoma::getDir::kType, kId, 7, 1000, 100,
                                   cltoma::getDir::kFlags),
       hexBytes("00 00 01 AC 00 00 00 11 | DE AD 70 AD | 00 00 00 07 | 00 00 03 E8 | 00 00 00 64 |"
                " 01")},
      {"makeSnapshot",
       cltoma::makeSnapshot::serialize(kId, 7, 1, PelmoraName("snap"), 1000, 100, 1),
       concat({hexBytes("00 00 01 D4 00 00 00 1A | DE AD 70 AD | 00 00 00 07 | 00 00 00 01 | 04"),
               ascii("snap"), ids, hexBytes("01")})},
      {"lookupPath", cltoma::lookupPath::build(kId, 1, "a/b", 5, 0, 0),
       concat({hexBytes("00 00 11 37 00 00 00 1D | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 |"
                        " 00 00 00 04"),
               ascii("a/b"), hexBytes("00 | 05 | 00 00 00 00 | 00 00 00 00")})},
      {"mknod of a character device",
       cltoma::mknod::serialize(kId, 1, PelmoraName("dev"), FileAttributes::kTypeCharDevice, 0666,
                                022, 1000, 100, 0x0803),
       concat({hexBytes("00 00 05 88 00 00 00 21 | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 | 03"),
               ascii("dev"), hexBytes("63 | 01 B6 | 00 12"), ids, hexBytes("00 00 08 03")})},
      {"mkdir", cltoma::mkdir::serialize(kId, 1, PelmoraName("d"), 0755, 022, 1000, 100, true),
       concat({hexBytes("00 00 05 8A 00 00 00 1B | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 | 01"),
               ascii("d"), hexBytes("01 ED | 00 12"), ids, hexBytes("01")})},
      {"canUnlink", buildRemoveRequest(cltoma::canUnlink::kType, kId, 1, "f", 1000, 100),
       concat({hexBytes("00 00 11 44 00 00 00 1A | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 |"
                        " 00 00 00 02"),
               ascii("f"), hexBytes("00"), ids})},
      {"canRmdir", buildRemoveRequest(cltoma::canRmdir::kType, kId, 1, "f", 1000, 100),
       concat({hexBytes("00 00 11 46 00 00 00 1A | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 |"
                        " 00 00 00 02"),
               ascii("f"), hexBytes("00"), ids})},
      {"unlink", buildRemoveRequest(cltoma::unlink::kType, kId, 1, "f", 1000, 100),
       concat({hexBytes("00 00 11 48 00 00 00 1A | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 |"
                        " 00 00 00 02"),
               ascii("f"), hexBytes("00"), ids})},
      {"rmdir of the empty name", buildRemoveRequest(cltoma::rmdir::kType, kId, 1, "", 1000, 100),
       concat({hexBytes("00 00 11 4A 00 00 00 19 | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 |"
                        " 00 00 00 01 00"),
               ids})},
      {"rename", cltoma::rename::serialize(kId, 1, "a", 2, "bc", 1000, 100),
       concat({hexBytes("00 00 11 4C 00 00 00 25 | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 |"
                        " 00 00 00 02"),
               ascii("a"), hexBytes("00 | 00 00 00 02 | 00 00 00 03"), ascii("bc"), hexBytes("00"),
               ids})},
      {"exchangeData", cltoma::exchangeData::serialize(kId, 7, 8, 1000, 100),
       concat({hexBytes("00 00 11 84 00 00 00 18 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 |"
                        " 00 00 00 08"),
               ids})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame includes the header, so a wrong type or length field fails here as well as a wrong
    // payload.
    EXPECT_EQ(c.packet.frame(), c.bytes);
  }
}

// 255 is the largest length one byte can hold, so this is the upper edge of the legacy name form;
// the table above covers only short names.
TEST(NamespaceMessagesTest, NameOf255BytesIsWrittenWithLengthByte255) {
  NetworkPacket packet = serializeLegacyRemoveRequest(cltoma::unlinkLegacy::kType, kId, 1,
                                                      std::string(255, 'n'), 0, 0);
  // The fixed part is id 4 + parent 4 + length byte 1 + uid 4 + gid 4 = 17, and the name adds its
  // 255 bytes without a terminator.
  EXPECT_EQ(packet.header().length, 17u + 255);
  // The length byte follows the 8-byte header, the 4-byte id and the 4-byte parent, so it sits at
  // offset 16.
  EXPECT_EQ(packet.frame()[16], 0xFF);
}

using test::golden::kDir;
using test::golden::kFile;
using test::golden::kPackedFile;

// Expected result of decoding the golden file attributes, so these values and the golden bytes
// must change together. The packed attribute form is expected to give the same fields plus
// kFlagObjectStorageStub, which callers pass as flags. The three times differ by one second each,
// so that reading them in the wrong order is noticed.
FileAttributes file(uint64_t flags = 0) {
  FileAttributes a;
  a.type = FileAttributes::kTypeFile;
  a.mode = 0644;
  a.uid = 1000;
  a.gid = 100;
  a.atime = 0x5F000001;
  a.mtime = 0x5F000002;
  a.ctime = 0x5F000003;
  a.nlink = 1;
  a.length = 12;
  a.flags = flags;
  return a;
}

// Starts from file() and replaces only what differs for the golden directory. Owner, group and
// times stay shared, so a change to those in file() also changes what the directory replies are
// expected to hold.
FileAttributes dir() {
  FileAttributes a = file();
  a.type = FileAttributes::kTypeDirectory;
  a.mode = 0755;
  a.nlink = 2;
  a.length = 4096;
  return a;
}

// Decodes the bytes and returns the Data alternative of the reader's variant. Data is named by the
// caller, and Read is deduced. If the reader chose the status form, EXPECT_TRUE records the
// readable failure but does not stop, and std::get then throws std::bad_variant_access. That is
// not the exception the prefix check accepts, so a truncated data reply mistaken for a status
// fails there too.
template <class Data, class Read>
Data dataOf(Read read, const std::vector<uint8_t>& bytes) {
  auto reply = read(NetworkPacket(bytes));
  EXPECT_TRUE(std::holds_alternative<Data>(reply)) << "read as the status form";
  return std::get<Data>(reply);
}

// One reply with the code that decodes it. The check runs on the complete packet and, unless
// switched off, again on each proper prefix, so it must let the reader's exception escape.
struct DataCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::function<void(const NetworkPacket&)> check;  // decodes and asserts the fields
  // Has to be false where a shortened packet is still valid or where the check catches the
  // exception itself, because the prefix run counts a check that returns normally as a failure.
  bool everyPrefixRefused = true;
};

// Runs the complete packet first, so a plain decoding error is reported before the prefix results.
// A prefix keeps the header of the full packet: a setattr reply cut after 13 bytes has the five
// payload bytes of a status reply, yet it must be refused and not read as one.
void runDataCases(const std::vector<DataCase>& cases) {
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(NetworkPacket(c.bytes));
    if (c.everyPrefixRefused) test::expectEveryPrefixRefused(c.bytes, c.check);
  }
}

// Covers data replies that have no version field, where the payload length tells the data form
// from the five-byte status form.
TEST(NamespaceMessagesTest, LegacyDataRepliesDecode) {
  runDataCases({
      {"fsStats",
       test::golden::kFsStats,
       [](const NetworkPacket& p) {
         // fsStats is read without dataOf because its reader returns the reply itself and not a
         // choice between status and data.
         auto reply = matocl::fsStats::deserialize(p);
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.stats, (LyrVolumeStats{64ULL << 30, 32ULL << 30, 3, 4, 5}));
       }},
      {"setattr",
       test::golden::kSetattr,
       [](const NetworkPacket& p) {
         auto reply = dataOf<MessageIdAndAttributes>(matocl::setattr::deserialize, p.frame());
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.attributes, file());
       }},
      {"readlink",
       test::golden::kReadlink,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::readlink::PathReply>(matocl::readlink::deserialize, p.frame());
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.path, "a/b");
       }},
      {"symlink with packed attributes",
       test::golden::kSymlink,
       [](const NetworkPacket& p) {
         auto reply = dataOf<MessageIdInodeAndAttributes>(matocl::symlink::deserialize, p.frame());
         EXPECT_EQ(reply.inode, 9u);
         // The packed form has to decode to ordinary file attributes with the stub flag set;
         // comparing the whole struct also catches a field left unfilled.
         EXPECT_EQ(reply.attributes, file(FileAttributes::kFlagObjectStorageStub));
       }},
      {"renameLegacy",
       test::golden::kRenameLegacy,
       [](const NetworkPacket& p) {
         auto reply =
             dataOf<MessageIdInodeAndAttributes>(matocl::renameLegacy::deserialize, p.frame());
         EXPECT_EQ(reply.inode, 9u);
         EXPECT_EQ(reply.attributes, file());
       }},
      {"link",
       test::golden::kHardLink,
       [](const NetworkPacket& p) {
         auto reply = dataOf<MessageIdInodeAndAttributes>(matocl::link::deserialize, p.frame());
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.inode, 9u);
       }},
      {"getDir with two entries, the second with an empty name and packed attributes",
       test::golden::kGetDir,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::getDir::EntriesReply>(matocl::getDir::deserialize, p.frame());
         EXPECT_EQ(reply.messageId, 42u);
         // The empty name in the second entry shows that a zero length byte is a valid entry and
         // not the end of the list. It also mixes the attribute forms, so the form must be
         // recognized for each entry and not once per packet.
         const std::vector<DirectoryEntry> expected = {
             {"a", 9, file()}, {"", 10, file(FileAttributes::kFlagObjectStorageStub)}};
         EXPECT_EQ(reply.entries, expected);
       },
       /*everyPrefixRefused=*/false},  // a prefix that ends between entries is a shorter list
      {"getDir payload of 4 is an empty listing",
       hexBytes("00 00 01 AD 00 00 00 04 | 00 00 00 2A"),
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::getDir::EntriesReply>(matocl::getDir::deserialize, p.frame());
         EXPECT_EQ(reply.messageId, 42u);
         // Four bytes hold just the message id. That is a successful reply with no entries, one
         // byte short of the status form, so the length must be compared exactly.
         EXPECT_TRUE(reply.entries.empty());
       },
       false},
      {"getDir payload of 6 is the data form with a truncated entry",
       hexBytes("00 00 01 AD 00 00 00 06 | 00 00 00 2A | 00 00"),
       [](const NetworkPacket& p) {
         // After the id, the two remaining bytes give an empty name and only one byte of the
         // 4-byte inode. The exception is caught right here, so the prefix run, which needs it to
         // escape, is switched off for this case.
         EXPECT_THROW(matocl::getDir::deserialize(p), IncorrectDeserializationException);
       },
       false},
  });
}

// These replies carry a version right after the header, and that number selects the form: 0 is the
// status, and higher values are data. For lookupPath, version 1 ends after the attributes and
// version 2 adds a name.
TEST(NamespaceMessagesTest, VersionedDataRepliesDecode) {
  runDataCases({
      {"lookupPath version 2 carries the name",
       test::golden::kLookupPath,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::lookupPath::Reply>(matocl::lookupPath::deserialize, p.frame());
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.result, (LookupResult{9, file(), "B"}));
       }},
      {"lookupPath version 1 has no name",
       concat(
           {hexBytes("00 00 11 38 00 00 00 2F | 00 00 00 01 | 00 00 00 2A | 00 00 00 09"), kFile}),
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::lookupPath::Reply>(matocl::lookupPath::deserialize, p.frame());
         // Version 1 has no name on the wire, so the field must come back empty and the missing
         // bytes must not count as a truncated packet.
         EXPECT_EQ(reply.result, (LookupResult{9, file(), ""}));
       }},
      {"mknod",
       test::golden::kMknod,
       [](const NetworkPacket& p) {
         auto reply = dataOf<MessageIdInodeAndAttributes>(matocl::mknod::deserialize, p.frame());
         EXPECT_EQ(reply.inode, 9u);
         EXPECT_EQ(reply.attributes, file());
       }},
      {"mkdir",
       test::golden::kMkdir,
       [](const NetworkPacket& p) {
         auto reply = dataOf<MessageIdInodeAndAttributes>(matocl::mkdir::deserialize, p.frame());
         EXPECT_EQ(reply.attributes, dir());
       }},
      {"unlink version 1 carries the parent",
       test::golden::kUnlink,
       [](const NetworkPacket& p) {
         auto reply = dataOf<MessageIdAndAttributes>(matocl::unlink::deserialize, p.frame());
         EXPECT_EQ(reply.messageId, 42u);
         // The attributes in this reply belong to the parent directory, not to the removed entry,
         // hence the comparison with dir().
         EXPECT_EQ(reply.attributes, dir());
       }},
      {"rmdir version 1",
       test::golden::kRmdir,
       [](const NetworkPacket& p) {
         auto reply = dataOf<MessageIdAndAttributes>(matocl::rmdir::deserialize, p.frame());
         EXPECT_EQ(reply.attributes, dir());
       }},
      {"rename mixing both attribute forms",
       test::golden::kRename,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::rename::Reply>(matocl::rename::deserialize, p.frame());
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.node, (NodeInfo{9, file()}));
         // Only the source parent carries the stub flag and only the destination is a directory,
         // so exchanging the two parents, or settling the attribute form once for the whole
         // packet, would fail one of these comparisons.
         EXPECT_EQ(reply.sourceParent, file(FileAttributes::kFlagObjectStorageStub));
         EXPECT_EQ(reply.destinationParent, dir());
       }},
  });
}

// Sends each reader the same answer, id 42 with status byte 4, and expects it to come back as
// permission denied.
TEST(NamespaceMessagesTest, StatusFormsAreChosenByLengthOrVersion) {
  using Read = std::function<MessageIdAndStatus(const NetworkPacket&)>;
  // Wraps a reader that returns a variant so that it fits the table next to readers that return a
  // status directly. If the reader picked the data form, std::get throws std::bad_variant_access
  // and the test fails.
  auto statusOf = [](auto read) -> Read {
    return [read](const NetworkPacket& p) { return std::get<MessageIdAndStatus>(read(p)); };
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Read read;
  };
  // Without a version the payload is id 4 + status 1 = 5 bytes. With one it is version 4 + id 4 +
  // status 1 = 9 bytes, and the version must be 0. The type number does not reveal the layout by
  // its size: mknod and mkdir have types close to the unversioned ones but do carry a version.
  const Case cases[] = {
      {"access", hexBytes("00 00 01 95 00 00 00 05 00 00 00 2A 04"), matocl::access::deserialize},
      {"unlinkLegacy", hexBytes("00 00 01 A5 00 00 00 05 00 00 00 2A 04"),
       matocl::unlinkLegacy::deserialize},
      {"rmdirLegacy", hexBytes("00 00 01 A7 00 00 00 05 00 00 00 2A 04"),
       matocl::rmdirLegacy::deserialize},
      {"makeSnapshot", hexBytes("00 00 01 D5 00 00 00 05 00 00 00 2A 04"),
       matocl::makeSnapshot::deserialize},
      {"setattr", hexBytes("00 00 01 9B 00 00 00 05 00 00 00 2A 04"),
       statusOf(matocl::setattr::deserialize)},
      {"readlink", hexBytes("00 00 01 9D 00 00 00 05 00 00 00 2A 04"),
       statusOf(matocl::readlink::deserialize)},
      {"symlink", hexBytes("00 00 01 9F 00 00 00 05 00 00 00 2A 04"),
       statusOf(matocl::symlink::deserialize)},
      {"renameLegacy", hexBytes("00 00 01 A9 00 00 00 05 00 00 00 2A 04"),
       statusOf(matocl::renameLegacy::deserialize)},
      {"link", hexBytes("00 00 01 AB 00 00 00 05 00 00 00 2A 04"),
       statusOf(matocl::link::deserialize)},
      {"getDir", hexBytes("00 00 01 AD 00 00 00 05 00 00 00 2A 04"),
       statusOf(matocl::getDir::deserialize)},
      {"canUnlink", hexBytes("00 00 11 45 00 00 00 09 00 00 00 00 00 00 00 2A 04"),
       matocl::canUnlink::deserialize},
      {"canRmdir", hexBytes("00 00 11 47 00 00 00 09 00 00 00 00 00 00 00 2A 04"),
       matocl::canRmdir::deserialize},
      {"exchangeData", hexBytes("00 00 11 85 00 00 00 09 00 00 00 00 00 00 00 2A 04"),
       matocl::exchangeData::deserialize},
      {"lookupPath", hexBytes("00 00 11 38 00 00 00 09 00 00 00 00 00 00 00 2A 04"),
       statusOf(matocl::lookupPath::deserialize)},
      {"mknod", hexBytes("00 00 05 89 00 00 00 09 00 00 00 00 00 00 00 2A 04"),
       statusOf(matocl::mknod::deserialize)},
      {"mkdir", hexBytes("00 00 05 8B 00 00 00 09 00 00 00 00 00 00 00 2A 04"),
       statusOf(matocl::mkdir::deserialize)},
      {"unlink", hexBytes("00 00 11 49 00 00 00 09 00 00 00 00 00 00 00 2A 04"),
       statusOf(matocl::unlink::deserialize)},
      {"rmdir", hexBytes("00 00 11 4B 00 00 00 09 00 00 00 00 00 00 00 2A 04"),
       statusOf(matocl::rmdir::deserialize)},
      {"rename", hexBytes("00 00 11 4D 00 00 00 09 00 00 00 00 00 00 00 2A 04"),
       statusOf(matocl::rename::deserialize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageIdAndStatus s = c.read(NetworkPacket(c.bytes));
    EXPECT_EQ(s.messageId, 42u);
    EXPECT_EQ(s.status, LyrStatus::kPermissionDenied);
    // The lambda drops the decoded status, since only the exception matters for a prefix. For a
    // 13-byte reply this tries sizes 0 to 12, including cuts inside the header.
    test::expectEveryPrefixRefused(c.bytes, [&](const NetworkPacket& p) { c.read(p); });
    std::vector<uint8_t> longer = c.bytes;
    // The header still states the old length, so the extra byte must be noticed from the actual
    // size of the packet. Ignoring trailing bytes would hide a layout mismatch between the two
    // sides.
    longer.push_back(0);
    EXPECT_THROW(c.read(NetworkPacket(longer)), IncorrectDeserializationException);
  }
}

// Compares the message as well as the exception type, so each packet has to fail for the intended
// reason and not at some other check. Changing the wording in a reader means changing it here.
TEST(NamespaceMessagesTest, MalformedRepliesAreRefusedWithTheirTexts) {
  auto fsStats = [](const NetworkPacket& p) { matocl::fsStats::deserialize(p); };
  auto getDir = [](const NetworkPacket& p) { matocl::getDir::deserialize(p); };
  auto lookup = [](const NetworkPacket& p) { matocl::lookupPath::deserialize(p); };
  auto setattr = [](const NetworkPacket& p) { matocl::setattr::deserialize(p); };
  auto access = [](const NetworkPacket& p) { matocl::access::deserialize(p); };
  auto rename = [](const NetworkPacket& p) { matocl::rename::deserialize(p); };
  // Four 64-bit fields, 32 bytes. The last field of the reply is 4 bytes wide and is added by each
  // case, which makes the payload 40 bytes with the id, or 41 or 39 when that field is one byte
  // too long or too short.
  const std::vector<uint8_t> stats = hexBytes(
      "00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02"
      " 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04");
  // The packets with another type are otherwise well formed, so only the type can be at fault: 00
  // 00 01 94 is 404 where 403 is expected. Truncation has two texts. A name announcing 5 bytes
  // with only 3 present gives the string message, while an inode with 2 of its 4 bytes gives the
  // general end-of-buffer one. For lookupPath, version 3 matches neither data form and is judged
  // as a status, which is why the text names version 0 as the expected one.
  const test::MalformedReply cases[] = {
      {"fsStats of another type",
       concat({hexBytes("00 00 01 94 00 00 00 28 00 00 00 2A"), stats, hexBytes("00 00 00 05")}),
       fsStats, "unexpected packet type #404 while trying to deserialize matocl::fsStats (#403)"},
      {"fsStats of 41 bytes",
       concat({hexBytes("00 00 01 93 00 00 00 29 00 00 00 2A"), stats, hexBytes("00 00 00 05 00")}),
       fsStats, "buffer longer than expected"},
      {"fsStats of 39 bytes",
       concat({hexBytes("00 00 01 93 00 00 00 27 00 00 00 2A"), stats, hexBytes("00 00 05")}),
       fsStats, "can't deserialize, unexpected end of buffer"},
      {"access of another type", hexBytes("00 00 01 96 00 00 00 05 00 00 00 2A 00"), access,
       "unexpected packet type #406 while trying to deserialize matocl::access (#405)"},
      {"getDir name longer than the bytes",
       hexBytes("00 00 01 AD 00 00 00 08 | 00 00 00 2A | 05 61 62 63"), getDir,
       "Buffer too short to deserialize string"},
      {"getDir entry without its inode",
       hexBytes("00 00 01 AD 00 00 00 08 | 00 00 00 2A | 01 61 00 00"), getDir,
       "can't deserialize, unexpected end of buffer"},
      {"getDir entry with a bad attribute pack",
       concat({hexBytes("00 00 01 AD 00 00 00 0A | 00 00 00 2A | 00 | 00 00 00 09 |"
                        " E6 00 00 00 02")}),
       getDir, "wrong version of file attributes pack"},
      {"lookupPath version 3", hexBytes("00 00 11 38 00 00 00 09 00 00 00 03 00 00 00 2A 00"),
       lookup, "expected packet version 0, got 3"},
      {"setattr payload of 6 is the data form, too short",
       hexBytes("00 00 01 9B 00 00 00 06 00 00 00 2A 66 01"), setattr,
       "can't deserialize, unexpected end of buffer"},
      {"rename with a byte after the last attributes",
       concat({hexBytes("00 00 11 4D 00 00 00 7A | 00 00 00 01 | 00 00 00 2A | 00 00 00 09"), kFile,
               kFile, kFile, hexBytes("00")}),
       rename, "buffer longer than expected"},
  };
  test::expectMalformedRepliesRefused(cases);
}

}  // namespace
}  // namespace lyr

// The master's side of the namespace messages against byte strings laid out by hand from the
// message tables: request readers take exact requests and refuse short and long ones, reply
// writers put every field where the client's readers expect it.
#include "tests/cluster/namespace_server_messages.h"

#include <gtest/gtest.h>

#include "core/exception.h"

namespace lyr::test::server {
namespace {

// Big-endian byte assembly for the expected packets.
struct Bytes {
  std::vector<uint8_t> data;
  // Returns the object so that a packet can be written as one chain in wire order.
  Bytes& u8(uint8_t v) {
    data.push_back(v);
    return *this;
  }
  Bytes& u16(uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  // The high half goes first: 0xDEAD70AD becomes DE AD 70 AD.
  Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Bytes& u64(uint64_t v) { return u32(v >> 32).u32(v & 0xFFFFFFFF); }
  // Adds the bare characters; the tests write the length and any closing NUL themselves, since
  // these differ between the name forms.
  Bytes& text(const std::string& s) {
    data.insert(data.end(), s.begin(), s.end());
    return *this;
  }
  // The header is part of `data` and is not computed, so a test writes the type and length words
  // by hand.
  NetworkPacket packet() const { return NetworkPacket(data); }
};

// A directory's attributes in the packed form: type byte with the top bit, pack version 1,
// mode, uid, gid, atime, mtime, ctime, nlink, length, flags.
Bytes& packedDirectory(Bytes& b) {
  // Adds 47 bytes: 1 + 4 + 2, then seven words of four and two of eight. The values must match
  // directory() below.
  return b.u8(0x80 | 'd').u32(1).u16(0755).u32(10).u32(20).u32(1).u32(2).u32(3).u32(2).u64(0).u64(0);
}

// Length and flags are left at their defaults, which packedDirectory expects to be zero.
FileAttributes directory() {
  FileAttributes a;
  a.type = 'd';
  a.mode = 0755;
  a.uid = 10;
  a.gid = 20;
  a.atime = 1;
  a.mtime = 2;
  a.ctime = 3;
  a.nlink = 2;
  return a;
}

TEST(NamespaceServerMessagesTest, ReadsTheListingRequestAndRefusesShortAndLongOnes) {
  Bytes b;
  // Four words and one byte after the header make the length 17.
  b.u32(428).u32(17).u32(0xDEAD70AD).u32(7).u32(1000).u32(100).u8(1);
  InodeRequest q = readInodeRequest(b.packet());
  EXPECT_EQ(q.messageId, 0xDEAD70ADu);
  EXPECT_EQ(q.inode, 7u);
  EXPECT_EQ(q.uid, 1000u);
  EXPECT_EQ(q.gid, 100u);
  EXPECT_EQ(q.byte, 1);

  Bytes shorter;
  // The length word agrees with the shortened payload, so what is missing is the last field, not
  // bytes promised by the header.
  shorter.u32(428).u32(16).u32(1).u32(7).u32(1000).u32(100);
  try {
    readInodeRequest(shorter.packet());
    FAIL() << "a short request was read";
  } catch (const IncorrectDeserializationException& e) {
    EXPECT_STREQ(e.what(), "can't deserialize, unexpected end of buffer");
  }
  Bytes longer = b;
  // One byte more than the fields use; the expected message is the one for leftover bytes, which
  // shows that the end is checked.
  longer.u8(0);
  try {
    readInodeRequest(longer.packet());
    FAIL() << "a long request was read";
  } catch (const IncorrectDeserializationException& e) {
    EXPECT_STREQ(e.what(), "buffer longer than expected");
  }
}

TEST(NamespaceServerMessagesTest, ReadsNamesInTheirLegacyAndVersionedForms) {
  Bytes legacy;  // unlinkLegacy: id, parent, u8 name, uid, gid
  // 20 = id 4, parent 4, length byte 1, "abc" 3, uid 4, gid 4.
  legacy.u32(420).u32(20).u32(5).u32(9).u8(3).text("abc").u32(1).u32(2);
  RemoveRequest a = readRemoveRequest(legacy.packet());
  EXPECT_EQ(a.parent, 9u);
  EXPECT_EQ(a.name, "abc");
  EXPECT_EQ(a.gid, 2u);

  Bytes versioned;  // unlink: version, id, parent, string name (length counts the NUL), uid, gid
  versioned.u32(4424).u32(29).u32(0).u32(5).u32(9).u32(4).text("abc").u8(0).u32(1).u32(2);
  RemoveRequest b = readRemoveRequest(versioned.packet());
  EXPECT_EQ(b.messageId, 5u);
  EXPECT_EQ(b.name, "abc");
  EXPECT_EQ(b.uid, 1u);

  Bytes lookup;  // lookupPath "a/b" from inode 1 with flags 5
  // The string length is 4 for "a/b" and its NUL; the flags byte follows directly, without
  // padding.
  lookup.u32(4407).u32(29).u32(0).u32(6).u32(1).u32(4).text("a/b").u8(0).u8(5).u32(0).u32(0);
  LookupPathRequest c = readLookupPath(lookup.packet());
  EXPECT_EQ(c.path, "a/b");
  EXPECT_EQ(c.flags, 5);
}

TEST(NamespaceServerMessagesTest, ReadsBothOpenInodeReports) {
  Bytes legacy;
  // Eight bytes are two bare inodes, 3 and 8.
  legacy.u32(499).u32(8).u32(3).u32(8);
  auto a = readReservedInodesLegacy(legacy.packet());
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].inode, 8u);
  // This value is not in the packet: the legacy reader supplies it.
  EXPECT_EQ(a[1].shareMode, 7u);

  Bytes current;
  current.u32(4499).u32(20).u32(0).u32(1).u32(3).u32(1).u32(5);
  auto b = readReservedInodes(current.packet());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].inode, 3u);
  EXPECT_EQ(b[0].accessMask, 1u);
  EXPECT_EQ(b[0].shareMode, 5u);

  Bytes overCounted;
  // The same bytes as above with a count of 2: 24 bytes are needed and 12 are left.
  overCounted.u32(4499).u32(20).u32(0).u32(2).u32(3).u32(1).u32(5);
  EXPECT_THROW(readReservedInodes(overCounted.packet()), IncorrectDeserializationException);
}

TEST(NamespaceServerMessagesTest, WritesTheStatusAndAttributeForms) {
  // The unversioned status is id and one byte, 5 in all; the versioned one below has a version
  // word 0 in front, 9 in all.
  EXPECT_EQ(legacyStatus(405, 9, LyrStatus::kPermissionDenied).frame(),
            Bytes().u32(405).u32(5).u32(9).u8(4).data);
  EXPECT_EQ(versionedStatus(4421, 9, LyrStatus::kDirectoryNotEmpty).frame(),
            Bytes().u32(4421).u32(9).u32(0).u32(9).u8(7).data);
  Bytes node;
  // 59 = version, id and inode, 12 bytes, and 47 of attributes. The unversioned reply below has
  // just the id before them, hence 51.
  node.u32(1419).u32(59).u32(1).u32(9).u32(33);
  packedDirectory(node);
  EXPECT_EQ(nodeReply(1419, 9, 33, directory()).frame(), node.data);
  Bytes attributes;
  attributes.u32(411).u32(51).u32(9);
  packedDirectory(attributes);
  EXPECT_EQ(attributesReply(411, 9, directory()).frame(), attributes.data);
}

TEST(NamespaceServerMessagesTest, WritesListingEntriesOneAfterAnother) {
  Bytes expected;
  // 52 bytes per entry with an empty name, and one more for "x". There is no count word after the
  // id.
  expected.u32(429).u32(4 + 2 * 52 + 1).u32(9);
  expected.u8(0).u32(5);
  packedDirectory(expected);
  expected.u8(1).text("x").u32(6);
  packedDirectory(expected);
  std::vector<DirectoryListingEntry> entries = {{"", 5, directory()}, {"x", 6, directory()}};
  EXPECT_EQ(getDirReply(9, entries).frame(), expected.data);
}

TEST(NamespaceServerMessagesTest, WritesQuotaEntriesAndPermissionBlocks) {
  QuotaEntry entry{QuotaOwner::kGroup, 20, 100, 3, 5000, 1234};
  Bytes quota;
  // The 12 bytes are version, id and the entry count, which the listing reply does not have.
  quota.u32(1542).u32(12 + 53).u32(1).u32(9).u32(1);
  quota.u8(1).u32(20).u64(100).u64(3).u64(0).u64(0).u64(5000).u64(1234);
  EXPECT_EQ(getQuotaReply(9, {entry}).frame(), quota.data);

  NodePermissions permissions;
  permissions.aclFlags = 2;
  permissions.attributes = directory();
  permissions.accessAcl.setBaseWords(7, 5, 5, 0);
  permissions.accessAcl.setMinimal();
  permissions.accessAcl.updateHash();
  Bytes expected;
  // 8 for version and id, 8 for the flags, 47 for the attributes and 9 for each minimal ACL block.
  expected.u32(4623).u32(8 + 8 + 47 + 9 + 9).u32(1).u32(9).u64(2);
  packedDirectory(expected);
  expected.u8(1).u16(7).u16(5).u16(5).u16(0);
  // The default ACL was never set, so an untouched LyrAcl must be written as minimal with zero
  // words.
  expected.u8(1).u16(0).u16(0).u16(0).u16(0);
  EXPECT_EQ(getPermissionsReply(9, permissions).frame(), expected.data);
}

TEST(NamespaceServerMessagesTest, WritesLookupAndReadlinkRepliesWithTheirStrings) {
  Bytes lookup;
  // The last 6 bytes are the name "B": a length word of 2, the letter and the NUL.
  lookup.u32(4408).u32(8 + 4 + 47 + 6).u32(2).u32(9).u32(33);
  packedDirectory(lookup);
  lookup.u32(2).text("B").u8(0);
  EXPECT_EQ(lookupPathReply(9, LookupPathResult{33, directory(), "B"}).frame(), lookup.data);
  EXPECT_EQ(readlinkReply(9, "t").frame(), Bytes().u32(413).u32(10).u32(9).u32(2).text("t").u8(0).data);
  // The length is 1 and no NUL follows, in contrast to the link target above.
  EXPECT_EQ(getxattrValueReply(9, "v").frame(), Bytes().u32(479).u32(9).u32(9).u32(1).text("v").data);
  // 70000 does not fit in 16 bits, so a length cut to a shorter field would fail here.
  EXPECT_EQ(getxattrLengthReply(9, 70000).frame(), Bytes().u32(479).u32(8).u32(9).u32(70000).data);
}

}  // namespace
}  // namespace lyr::test::server

/*
 * Checks the wire form of the master protocol's messages for open files, chunks, truncation and
 * objects against bytes written out by hand, so an error made alike in a writer and a reader still
 * shows. Requests are serialized and compared as whole frames. Replies go the other way: golden or
 * inline frames are decoded and compared field by field, then damaged to see that the decoder
 * throws. A frame starts with a four-byte type and a four-byte payload length, both big-endian;
 * outside a few older messages, a packet version follows and selects the layout. The shared tables
 * are constant, so the tests do not depend on each other's order.
 */
#include "protocol/file_messages.h"

#include <gtest/gtest.h>

#include "tests/protocol/golden_replies.h"
#include "tests/protocol/message_test_util.h"
#include "tests/protocol/reply_test_util.h"

namespace lyr {
namespace {

using test::ascii;
using test::concat;
using test::expectThrowWithText;
using test::hexBytes;

// Appears as DE AD 70 AD in the expected bytes of the requests that carry a message id; the two
// kinds of open-inode report carry none.
constexpr uint32_t kId = kMessageIdPlaceholder;

// Compares the complete frame, so a wrong type, length field, field order or field width fails
// here. The length counts only what follows the eight header bytes: open has 17 (0x11), namely
// four 4-byte fields and one flag byte.
TEST(FileMessagesTest, RequestsMatchHandWrittenBytes) {
  struct Case {
    const char* name;
    NetworkPacket packet;
    // The bars only separate fields for the reader and stand for no byte.
    const char* hex;
  };
  // The legacy report has neither version nor count, so the number of inodes follows from the
  // length: two inodes give 8, none gives 0. The newer report writes a version, a count and 12
  // bytes per entry, so two entries give 8 + 24 = 32 (0x20) and an empty report still has 8 bytes.
  const uint32_t inodes[] = {3, 7};
  // Several arguments are picked to show what a version or message drops. Flags of 0xFF leave open
  // as 0x87 but sharingOpen as 0xFF. The version 0 forms of writeChunk and writeChunkEnd are
  // passed true as their last argument and must still end before that byte; version 1 is one byte
  // longer, 0x15 against 0x14 for writeChunk.
  const Case cases[] = {
      {"open sends the flags masked", cltoma::open::serialize(kId, 7, 1000, 100, 0xFF),
       "00 00 01 AE 00 00 00 11 | DE AD 70 AD | 00 00 00 07 | 00 00 03 E8 | 00 00 00 64 | 87"},
      {"sharingOpen sends the flags whole",
       cltoma::sharingOpen::serialize(kId, 7, 1000, 100, 0xFF, 3, 7),
       "00 00 11 4E 00 00 00 1D | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 | 00 00 03 E8 |"
       " 00 00 00 64 | FF | 00 00 00 03 | 00 00 00 07"},
      {"release", cltoma::release::serialize(kId, 7),
       "00 00 11 F8 00 00 00 0C | 00 00 00 00 | DE AD 70 AD | 00 00 00 07"},
      {"updateAccess to the neutral pair",
       cltoma::updateAccess::serialize(kId, 7, accessMaskOf(kNeutralSharingPair),
                                       shareModeOf(kNeutralSharingPair)),
       "00 00 11 FA 00 00 00 14 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 | 00 00 00 00 |"
       " 00 00 00 07"},
      {"readChunk", cltoma::readChunk::serialize(kId, 7, 3),
       "00 00 05 98 00 00 00 10 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 | 00 00 00 03"},
      {"writeChunk version 0 has no keep-mtime byte",
       cltoma::writeChunk::serialize(0, kId, 7, 3, 0, true),
       "00 00 05 9A 00 00 00 14 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 | 00 00 00 03 |"
       " 00 00 00 00"},
      {"writeChunk version 1", cltoma::writeChunk::serialize(1, kId, 7, 3, 0x55, true),
       "00 00 05 9A 00 00 00 15 | 00 00 00 01 | DE AD 70 AD | 00 00 00 07 | 00 00 00 03 |"
       " 00 00 00 55 | 01"},
      {"writeChunkEnd version 0",
       cltoma::writeChunkEnd::serialize(0, kId, 0x0102030405060708ULL, 0x55, 7, 0x30000, true),
       "00 00 05 9C 00 00 00 20 | 00 00 00 00 | DE AD 70 AD | 01 02 03 04 05 06 07 08 |"
       " 00 00 00 55 | 00 00 00 07 | 00 00 00 00 00 03 00 00"},
      {"writeChunkEnd version 1",
       cltoma::writeChunkEnd::serialize(1, kId, 0x0102030405060708ULL, 0x55, 7, 0x30000, false),
       "00 00 05 9C 00 00 00 21 | 00 00 00 01 | DE AD 70 AD | 01 02 03 04 05 06 07 08 |"
       " 00 00 00 55 | 00 00 00 07 | 00 00 00 00 00 03 00 00 | 00"},
      {"truncate",
       cltoma::truncate::serialize(kId, 7, cltoma::truncate::kFlagOpened, 1000, 100, 0x1000),
       "00 00 05 B8 00 00 00 1D | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 | 01 | 00 00 03 E8 |"
       " 00 00 00 64 | 00 00 00 00 00 00 10 00"},
      {"truncateEnd", cltoma::truncateEnd::serialize(kId, 7, 1000, 100, 0x1000, 0x55),
       "00 00 05 D9 00 00 00 20 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 | 00 00 03 E8 |"
       " 00 00 00 64 | 00 00 00 00 00 00 10 00 | 00 00 00 55"},
      {"readObject", cltoma::readObject::serialize(kId, 7),
       "00 00 12 1C 00 00 00 0C | 00 00 00 00 | DE AD 70 AD | 00 00 00 07"},
      {"legacy open-inode report", cltoma::reservedInodesLegacy::serialize(inodes),
       "00 00 01 F3 00 00 00 08 | 00 00 00 03 | 00 00 00 07"},
      {"legacy open-inode report of nothing", cltoma::reservedInodesLegacy::serialize({}),
       "00 00 01 F3 00 00 00 00"},
      {"open-inode report", cltoma::reservedInodes::serialize({{3, 1, 7}, {7, 0, 7}}),
       "00 00 11 93 00 00 00 20 | 00 00 00 00 | 00 00 00 02 | 00 00 00 03 00 00 00 01 00 00 00 07 |"
       " 00 00 00 07 00 00 00 00 00 00 00 07"},
      {"open-inode report of nothing", cltoma::reservedInodes::serialize({}),
       "00 00 11 93 00 00 00 08 | 00 00 00 00 | 00 00 00 00"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace is what ties a failure to its case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packet.frame(), hexBytes(c.hex));
  }
}

// The pair is one 64-bit value with the share mode in the upper 32 bits: access 3 and share mode 4
// give (4 << 32) + 3. The neutral pair is access 0 with share mode 7, the same two numbers that
// the updateAccess request above puts on the wire.
TEST(FileMessagesTest, SharingPairKeepsAccessMaskInTheLowHalf) {
  EXPECT_EQ(kNeutralSharingPair, 0x0000000700000000ULL);
  EXPECT_EQ(makeSharingPair(3, 4), 0x0000000400000003ULL);
  EXPECT_EQ(accessMaskOf(0x0000000400000003ULL), 3u);
  EXPECT_EQ(shareModeOf(0x0000000400000003ULL), 4u);
  // A default-constructed location must equal the zero address with the standard part, not hold
  // indeterminate values.
  EXPECT_EQ(ChunkPartWithAddress{},
            (ChunkPartWithAddress{NetworkAddress(0, 0), ChunkPart::standard()}));
}

using test::golden::kFile;

// Must stay in step with the bytes of kFile, which the replies embed: octal 0644 is 01 A4 there,
// uid 1000 is 00 00 03 E8 and gid 100 is 00 00 00 64. The three times differ so that swapped
// fields are noticed.
FileAttributes file() {
  FileAttributes a;
  a.mode = 0644;
  a.uid = 1000;
  a.gid = 100;
  a.atime = 0x5F000001;
  a.mtime = 0x5F000002;
  a.ctime = 0x5F000003;
  a.nlink = 1;
  a.length = 12;
  return a;
}

using test::golden::kLocations;
// The decoded counterpart of the golden location list, in wire order; the vector comparison
// depends on that order. Port 9380 is 24 A4 on the wire. The first two parts take one byte each
// (00 and 17), while the parity part takes two: 82 for width 2, then 81 for parity index 1.
const std::vector<ChunkPartWithAddress> kExpectedLocations = {
    {NetworkAddress(0xC0A80001, 9380), ChunkPart::standard()},
    {NetworkAddress(0x0A000002, 9381), ChunkPart::erasureData(2, 0)},
    {NetworkAddress(0x0A000003, 9382), ChunkPart::erasureParity(2, 1)},
};

// Unwraps the data form from a reader that returns either data or a status. Callers name Data, and
// Read is deduced. If the status form comes back, the EXPECT records a readable failure and
// std::get then throws std::bad_variant_access, so no caller goes on with a missing value. An
// ASSERT would not compile here because the function returns a value.
template <class Data, class Read>
Data dataOf(Read read, const NetworkPacket& packet) {
  auto reply = read(packet);
  EXPECT_TRUE(std::holds_alternative<Data>(reply)) << "read as the status form";
  return std::get<Data>(reply);
}

// Takes each data form through three steps: decode it intact, refuse it at every shorter length,
// and refuse it with one extra byte.
TEST(FileMessagesTest, DataRepliesDecode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Decodes and verifies in one call, because the same function is reused on damaged frames.
    // There the decoder has to throw before the field comparisons are reached.
    test::PacketReader check;
  };
  const Case cases[] = {
      {"open", test::golden::kOpen,
       [](const NetworkPacket& p) {
         // This reply has no version: its 39 payload bytes (0x27) are the message id and the
         // 35-byte attribute block.
         auto reply = dataOf<MessageIdAndAttributes>(matocl::open::deserialize, p);
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.attributes, file());
       }},
      {"sharingOpen version 1 gets the default group",
       concat({hexBytes("00 00 11 4F 00 00 00 2B | 00 00 00 01 | 00 00 00 2A"), kFile}),
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::sharingOpen::Reply>(matocl::sharingOpen::deserialize, p);
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.info.attributes, file());
         // Version 1 ends after the attributes, so this name does not come from the frame; the
         // decoder supplies it.
         EXPECT_EQ(reply.info.storageNodeGroup, "_");
       }},
      {"sharingOpen version 2 carries the group",
       test::golden::kSharingOpen,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::sharingOpen::Reply>(matocl::sharingOpen::deserialize, p);
         // String lengths on the wire include the terminating zero, so "grp" is sent with length
         // 4.
         EXPECT_EQ(reply.info.storageNodeGroup, "grp");
       }},
      {"sharingOpen version 2 with an empty group",
       concat({hexBytes("00 00 11 4F 00 00 00 30 | 00 00 00 02 | 00 00 00 2A"), kFile,
               hexBytes("00 00 00 01 00")}),
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::sharingOpen::Reply>(matocl::sharingOpen::deserialize, p);
         // The length 1 covers just the terminator. A group that was sent is kept even when it has
         // no characters, and is not replaced by the version 1 default.
         EXPECT_EQ(reply.info.storageNodeGroup, "");
       }},
      {"readChunk with three locations",
       test::golden::kReadChunk,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::readChunk::Reply>(matocl::readChunk::deserialize, p);
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.info.fileLength, 0x30000u);
         EXPECT_EQ(reply.info.chunkId, 0x0102030405060708u);
         EXPECT_EQ(reply.info.chunkVersion, 5u);
         EXPECT_EQ(reply.info.locations, kExpectedLocations);
       }},
      {"readChunk of no chunk",
       hexBytes("00 00 05 99 00 00 00 20 | 00 00 00 01 | 00 00 00 2A | 00 00 00 00 00 00 00 09 |"
                " 00 00 00 00 00 00 00 00 | 00 00 00 00 | 00 00 00 00"),
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::readChunk::Reply>(matocl::readChunk::deserialize, p);
         EXPECT_EQ(reply.info.fileLength, 9u);
         // Eight zero bytes decode to the empty chunk id. This is still a successful data reply:
         // the file length is reported and the location list has count 0.
         EXPECT_EQ(reply.info.chunkId, kEmptyChunkId);
         EXPECT_TRUE(reply.info.locations.empty());
       }},
      {"writeChunk maps the chunk version before the lock id",
       test::golden::kWriteChunk,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::writeChunk::Reply>(matocl::writeChunk::deserialize, p);
         EXPECT_EQ(reply.info.fileLength, 0x30000u);
         EXPECT_EQ(reply.info.chunkId, 0x0102030405060708u);
         // The chunk version and the lock id are neighbouring 32-bit fields, so swapping them
         // would still parse. The distinct values 5 and 0x55 expose that.
         EXPECT_EQ(reply.info.chunkVersion, 5u);
         EXPECT_EQ(reply.info.lockId, 0x55u);
         EXPECT_EQ(reply.info.locations,
                   std::vector<ChunkPartWithAddress>{kExpectedLocations.front()});
       }},
      {"truncate version 1 is complete",
       test::golden::kTruncateDone,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::truncate::Reply>(matocl::truncate::deserialize, p);
         EXPECT_EQ(reply.messageId, 42u);
         // Version 1 carries file attributes instead of the two numbers, and the decoder reports
         // zeros for both. Callers can thus tell a completed truncate from the version 2 reply
         // below, which has values to use.
         EXPECT_EQ(reply.info, (TruncateInfo{0, 0}));
       }},
      {"truncate version 2 is to be finished",
       test::golden::kTruncate,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::truncate::Reply>(matocl::truncate::deserialize, p);
         EXPECT_EQ(reply.info, (TruncateInfo{0x2000, 0x55}));
       }},
      {"truncateEnd version 1",
       test::golden::kTruncateEnd,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::truncateEnd::Done>(matocl::truncateEnd::deserialize, p);
         // The frame also holds an attribute block, which has to be well formed although only the
         // id is checked here.
         EXPECT_EQ(reply.messageId, 42u);
       }},
      {"readObject",
       test::golden::kReadObject,
       [](const NetworkPacket& p) {
         auto reply = dataOf<matocl::readObject::Reply>(matocl::readObject::deserialize, p);
         EXPECT_EQ(reply.messageId, 42u);
         EXPECT_EQ(reply.info.objectLength, 0x1234u);
         // Both strings have the same encoding, so only their order separates the object key from
         // the link key.
         EXPECT_EQ(reply.info.objectKey, "obj/key");
         EXPECT_EQ(reply.info.linkKey, "link");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(NetworkPacket(c.bytes));
    test::expectEveryPrefixRefused(c.bytes, c.check);
    std::vector<uint8_t> longer = c.bytes;
    // The header's length field is left as it was; the extra byte exists only in the buffer.
    longer.push_back(0);
    EXPECT_THROW(c.check(NetworkPacket(longer)), IncorrectDeserializationException);
  }
}

// The open reply has no version, so its status form is recognised by a payload of 5 bytes: id and
// status. The others use version 0 and 9 bytes: version, id and status.
TEST(FileMessagesTest, StatusFormsAreChosenByLengthOrVersion) {
  using Read = std::function<MessageIdAndStatus(const NetworkPacket&)>;
  // Adapts readers that return a variant to the plain signature of release, updateAccess and
  // writeChunkEnd, which have no data form. A reply taken for the data form makes std::get throw.
  // The reader is captured by value because the returned function outlives this call.
  auto statusOf = [](auto read) -> Read {
    return [read](const NetworkPacket& p) { return std::get<MessageIdAndStatus>(read(p)); };
  };
  struct Case {
    const char* name;
    const char* hex;
    Read read;
  };
  const Case cases[] = {
      {"open", "00 00 01 AF 00 00 00 05 00 00 00 2A 03", statusOf(matocl::open::deserialize)},
      {"sharingOpen", "00 00 11 4F 00 00 00 09 00 00 00 00 00 00 00 2A 03",
       statusOf(matocl::sharingOpen::deserialize)},
      {"release", "00 00 11 F9 00 00 00 09 00 00 00 00 00 00 00 2A 03",
       matocl::release::deserialize},
      {"updateAccess", "00 00 11 FB 00 00 00 09 00 00 00 00 00 00 00 2A 03",
       matocl::updateAccess::deserialize},
      {"writeChunkEnd", "00 00 05 9D 00 00 00 09 00 00 00 00 00 00 00 2A 03",
       matocl::writeChunkEnd::deserialize},
      {"readChunk", "00 00 05 99 00 00 00 09 00 00 00 00 00 00 00 2A 03",
       statusOf(matocl::readChunk::deserialize)},
      {"writeChunk", "00 00 05 9B 00 00 00 09 00 00 00 00 00 00 00 2A 03",
       statusOf(matocl::writeChunk::deserialize)},
      {"truncate", "00 00 05 B9 00 00 00 09 00 00 00 00 00 00 00 2A 03",
       statusOf(matocl::truncate::deserialize)},
      {"truncateEnd", "00 00 05 DA 00 00 00 09 00 00 00 00 00 00 00 2A 03",
       statusOf(matocl::truncateEnd::deserialize)},
      {"readObject", "00 00 12 1D 00 00 00 09 00 00 00 00 00 00 00 2A 03",
       statusOf(matocl::readObject::deserialize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = hexBytes(c.hex);
    MessageIdAndStatus s = c.read(NetworkPacket(bytes));
    EXPECT_EQ(s.messageId, 42u);
    EXPECT_EQ(s.status, LyrStatus::kNoSuchFileOrDirectory);
    test::expectEveryPrefixRefused(bytes, [&](const NetworkPacket& p) { c.read(p); });
  }
}

// Compares the error text as well as the type, since the text shows which check refused the frame.
TEST(FileMessagesTest, MalformedRepliesAreRefusedWithTheirTexts) {
  // These wrappers drop the result, so readers with different return types fit the same table
  // column.
  auto sharingOpen = [](const NetworkPacket& p) { matocl::sharingOpen::deserialize(p); };
  auto readChunk = [](const NetworkPacket& p) { matocl::readChunk::deserialize(p); };
  auto writeChunk = [](const NetworkPacket& p) { matocl::writeChunk::deserialize(p); };
  auto truncate = [](const NetworkPacket& p) { matocl::truncate::deserialize(p); };
  auto truncateEnd = [](const NetworkPacket& p) { matocl::truncateEnd::deserialize(p); };
  auto readObject = [](const NetworkPacket& p) { matocl::readObject::deserialize(p); };
  // Builds a version 1 readChunk reply up to the chunk version; the argument supplies the rest,
  // starting with the four-byte location count. The length field stays zero, so the cases rely on
  // the reader reporting the fault in the locations and not that field.
  auto readChunkWith = [](const char* locations) {
    return concat({hexBytes("00 00 05 99 00 00 00 00 | 00 00 00 01 | 00 00 00 2A |"
                            " 00 00 00 00 00 03 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 05"),
                   hexBytes(locations)});
  };
  // Values sit right at the edges. A count of 1000001 (00 0F 42 41) is refused for its size, while
  // 1000000 passes that check and runs out of bytes. Truncate version 2 needs exactly 20 payload
  // bytes, so 21 and 19 fail differently. The 9-byte frames with version 3 have the size of a
  // status reply, leaving the version as the reason to refuse them. The truncateEnd frame that
  // stops after version 7 shows that the version is checked before the id is read.
  const test::MalformedReply cases[] = {
      {"sharingOpen version 3 goes to the status form",
       hexBytes("00 00 11 4F 00 00 00 09 00 00 00 03 00 00 00 2A 00"), sharingOpen,
       "expected packet version 0, got 3"},
      {"sharingOpen of another type",
       hexBytes("00 00 11 50 00 00 00 09 00 00 00 00 00 00 00 2A 00"), sharingOpen,
       "unexpected packet type #4432 while trying to deserialize matocl::sharingOpen (#4431)"},
      {"readChunk version 3 must be the data form",
       hexBytes("00 00 05 99 00 00 00 09 00 00 00 03 00 00 00 2A 00"), readChunk,
       "expected packet version 1, got 3"},
      {"readChunk location count above the limit", readChunkWith("00 0F 42 41"), readChunk,
       "can't deserialize, untrustworthy vector size"},
      {"readChunk location count beyond the bytes",
       readChunkWith("00 0F 42 40 | C0 A8 00 01 24 A4 00"), readChunk,
       "can't deserialize, unexpected end of buffer"},
      {"readChunk location without its port", readChunkWith("00 00 00 01 | C0 A8 00 01 24"),
       readChunk, "can't deserialize, unexpected end of buffer"},
      {"readChunk location with an unknown part id",
       readChunkWith("00 00 00 01 | C0 A8 00 01 24 A4 19"), readChunk, "unknown chunk part id: 25"},
      {"readChunk location with a byte after the list",
       readChunkWith("00 00 00 01 | C0 A8 00 01 24 A4 00 | 00"), readChunk,
       "buffer longer than expected"},
      {"writeChunk of the read reply type",
       hexBytes("00 00 05 99 00 00 00 09 00 00 00 00 00 00 00 2A 00"), writeChunk,
       "unexpected packet type #1433 while trying to deserialize matocl::writeChunk (#1435)"},
      {"truncate version 2 of 21 bytes",
       hexBytes("00 00 05 B9 00 00 00 15 | 00 00 00 02 | 00 00 00 2A | 00 00 00 00 00 00 20 00 |"
                " 00 00 00 55 00"),
       truncate, "buffer longer than expected"},
      {"truncate version 2 of 19 bytes",
       hexBytes("00 00 05 B9 00 00 00 13 | 00 00 00 02 | 00 00 00 2A | 00 00 00 00 00 00 20 00 |"
                " 00 00 55"),
       truncate, "can't deserialize, unexpected end of buffer"},
      {"truncate version 3", hexBytes("00 00 05 B9 00 00 00 09 00 00 00 03 00 00 00 2A 00"),
       truncate, "expected packet version 0, got 3"},
      {"truncate version 1 with a bad attribute pack",
       hexBytes("00 00 05 B9 00 00 00 0D | 00 00 00 01 | 00 00 00 2A | E6 00 00 00 02"), truncate,
       "wrong version of file attributes pack"},
      // An unknown version is not taken for success.
      {"truncateEnd version 3", hexBytes("00 00 05 DA 00 00 00 09 00 00 00 03 00 00 00 2A 00"),
       truncateEnd, "expected packet version 0, got 3"},
      {"truncateEnd version 7 with no payload after the version",
       hexBytes("00 00 05 DA 00 00 00 04 00 00 00 07"), truncateEnd,
       "expected packet version 0, got 7"},
      {"truncateEnd version 1 with a bad attribute pack",
       hexBytes("00 00 05 DA 00 00 00 0D | 00 00 00 01 | 00 00 00 2A | E6 00 00 00 02"),
       truncateEnd, "wrong version of file attributes pack"},
      {"readObject key without terminator",
       hexBytes("00 00 12 1D 00 00 00 15 | 00 00 00 01 | 00 00 00 2A | 00 00 00 00 00 00 00 01 |"
                " 00 00 00 01 61"),
       readObject, "can't deserialize not null-terminated string"},
  };
  test::expectMalformedRepliesRefused(cases);
}

// Unlike the replies above, the notice is decoded straight from a byte span, without a
// NetworkPacket.
TEST(FileMessagesTest, FileLengthNoticeDecodes) {
  const auto golden =
      hexBytes("00 00 11 C7 00 00 00 10 | 00 00 00 00 | 00 00 00 2A | 00 00 00 01 00 00 00 07");
  // The upper word of the length is 1, so a decoder that kept only 32 bits would return 7. The
  // shift needs the 64-bit operand, as shifting an int by 32 is undefined.
  EXPECT_EQ(matocl::fileLengthChanged::deserialize(golden),
            (matocl::fileLengthChanged::Notice{42, (uint64_t{1} << 32) + 7}));
  auto read = [](std::span<const uint8_t> p) { matocl::fileLengthChanged::deserialize(p); };
  test::expectPrefixesAndTrailingByteRefused(golden, read);
  // The frame keeps the correct type and size, so the version alone is at fault. In the next block
  // the type is one too high, 0x11C8 or 4552.
  expectThrowWithText<IncorrectDeserializationException>(
      [&] {
        read(hexBytes(
            "00 00 11 C7 00 00 00 10 | 00 00 00 01 | 00 00 00 2A | 00 00 00 00 00 00 00 07"));
      },
      "expected packet version 0, got 1");
  expectThrowWithText<IncorrectDeserializationException>(
      [&] {
        read(hexBytes(
            "00 00 11 C8 00 00 00 10 | 00 00 00 00 | 00 00 00 2A | 00 00 00 00 00 00 00 07"));
      },
      "unexpected packet type #4552 while trying to deserialize matocl::fileLengthChanged (#4551)");
}

// In the two-byte form the first byte is 0x80 plus the stripe width, so 96 means width 22. The
// second byte is a data index, or 0x80 plus a parity index, as in 84 for parity 4. Each pair below
// has a valid size but names a part that cannot exist.
TEST(FileMessagesTest, ImpossibleTwoBytePartsAreRefused) {
  const char* const parts[] = {
      "80 01",  // width 0
      "96 00",  // width 22
      "81 00",  // width 1 with a part byte other than 1
      "82 02",  // data index equal to the width
      "82 84",  // parity index 4
  };
  for (const char* part : parts) {
    SCOPED_TRACE(part);
    // Everything before the part is a valid reply with one location, so the refusal comes from the
    // two bytes appended last.
    auto bytes = concat({hexBytes("00 00 05 99 00 00 00 00 | 00 00 00 01 | 00 00 00 2A |"
                                  " 00 00 00 00 00 03 00 00 | 01 02 03 04 05 06 07 08 |"
                                  " 00 00 00 05 | 00 00 00 01 | C0 A8 00 01 24 A4"),
                         hexBytes(part)});
    EXPECT_THROW(matocl::readChunk::deserialize(NetworkPacket(bytes)),
                 IncorrectDeserializationException);
  }
}

// Readers throw on an unknown version because it arrives in received bytes; a writer gets its
// version from the calling code and aborts instead. EXPECT_DEATH runs the statement in a child
// process, so the test program survives, and matches the text against the child's error output.
// Version 2 is the first one past the versions 0 and 1 written above.
TEST(FileMessagesTest, WriterOfAnUnknownVersionStopsTheProcess) {
  EXPECT_DEATH(cltoma::writeChunk::serialize(2, kId, 7, 3, 0, false), "assertion failed");
  EXPECT_DEATH(cltoma::writeChunkEnd::serialize(2, kId, 1, 0, 7, 0, false), "assertion failed");
}

}  // namespace
}  // namespace lyr

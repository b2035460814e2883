// Metadata change notifications, bandwidth requests, quota and subtree messages.
#include <gtest/gtest.h>

#include "protocol/bandwidth_messages.h"
#include "protocol/metadata_change_messages.h"
#include "protocol/quota_messages.h"
#include "protocol/subtree_messages.h"
#include "tests/protocol/golden_replies.h"
#include "tests/protocol/reply_test_util.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::concat;
using test::expectPrefixesAndTrailingByteRefused;
using test::expectThrowWithText;
using test::hexBytes;

// The expected bytes show this message id as DE AD 70 AD.
constexpr uint32_t kPlaceholder = kMessageIdPlaceholder;

TEST(MasterServiceMessagesTest, RequestsMatchTheirBytes) {
  struct Case {
    const char* name;
    NetworkPacket packet;
    const char* hex;
  };
  // Versions differ: iolimit is sent as 1, getQuota as 2 and the others as 0. In iolimit, eight
  // zero bytes that no argument supplies stand before the text, and "_" takes a length of 2 with
  // its terminator, so the length is 4 + 4 + 4 + 4 + 8 + 6 + 8 = 38, hex 26. The last two
  // arguments of metadataChangeSubscribe take 16 bits each. broadcastMetadataChange has no message
  // id. An empty id list still sends its count of 0.
  const Case cases[] = {
      {"metadataChangeSubscribe",
       cltoma::metadataChangeSubscribe::serialize(kPlaceholder, 1, 0x37, 0x09),
       "00 00 11 CA 00 00 00 10 | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 | 00 37 | 00 09"},
      {"metadataChangeUnsubscribe", cltoma::metadataChangeUnsubscribe::serialize(kPlaceholder, 1),
       "00 00 11 CC 00 00 00 0C | 00 00 00 00 | DE AD 70 AD | 00 00 00 01"},
      {"broadcastMetadataChange",
       cltoma::broadcastMetadataChange::serialize(0x1234, metadata_event::kMetafile),
       "00 00 11 CF 00 00 00 0A | 00 00 00 00 | 00 00 12 34 | 00 40"},
      {"iolimit", cltoma::iolimit::serialize(kPlaceholder, 1000, 1001, "_", 0x100000),
       "00 00 05 F9 00 00 00 26 | 00 00 00 01 | DE AD 70 AD | 00 00 03 E8 | 00 00 03 E9 |"
       "00 00 00 00 00 00 00 00 | 00 00 00 02 5F 00 | 00 00 00 00 00 10 00 00"},
      {"getQuota",
       cltoma::getQuota::serialize(kPlaceholder, 1000, 1001, 1, QuotaOwnerType::kProject),
       "00 00 06 05 00 00 00 15 | 00 00 00 02 | DE AD 70 AD | 00 00 03 E8 | 00 00 03 E9 |"
       "00 00 00 01 | 02"},
      {"subtreeSetSpecialIds",
       cltoma::subtreeSetSpecialIds::serialize(kPlaceholder, 5, 1, 2, 0x77,
                                               SpecialIdRole::kDefault, {10, 11}),
       "00 00 11 F4 00 00 00 25 | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02 | 00 00 00 77 | 00 | 00 00 00 02 | 00 00 00 0A | 00 00 00 0B"},
      {"subtreeSetSpecialIds without ids",
       cltoma::subtreeSetSpecialIds::serialize(kPlaceholder, 5, 1, 2, 0x77,
                                               SpecialIdRole::kDefault, {}),
       "00 00 11 F4 00 00 00 1D | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02 | 00 00 00 77 | 00 | 00 00 00 00"},
      {"subtreeGetSpecialIds",
       cltoma::subtreeGetSpecialIds::serialize(kPlaceholder, 5, 1, 2, 0x77,
                                               SpecialIdRole::kDefault),
       "00 00 11 F6 00 00 00 19 | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02 | 00 00 00 77 | 00"},
      {"subtreeSetFlags",
       cltoma::subtreeSetFlags::serialize(kPlaceholder, 5, 1, 2, 0x0102030405060708,
                                          0xFFFFFFFFFFFFFFFF),
       "00 00 12 1E 00 00 00 24 | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02 | 01 02 03 04 05 06 07 08 | FF FF FF FF FF FF FF FF"},
      {"subtreeGetFlags", cltoma::subtreeGetFlags::serialize(kPlaceholder, 5, 1, 2),
       "00 00 12 20 00 00 00 14 | 00 00 00 00 | DE AD 70 AD | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole frame also covers the length word, which counts the version and the body
    // but neither itself nor the type.
    EXPECT_EQ(c.packet.frame(), hexBytes(c.hex));
  }
}

TEST(MasterServiceMessagesTest, StatusRepliesDecode) {
  // Status bytes C8 and 49 both give 73: hex 49 is 73 itself, and C8 is 200, which the decoder
  // folds into the same status. Readers named deserializeStatus belong to replies that have a
  // second form with data under version 1, and here they are given the version 0 form.
  const test::StatusReplyCase cases[] = {
      {"metadataChangeSubscribe", matocl::metadataChangeSubscribe::deserialize,
       "00 00 11 CB 00 00 00 09 | 00 00 00 00 | 00 00 00 01 | 00", 1, LyrStatus::kOk},
      {"metadataChangeUnsubscribe", matocl::metadataChangeUnsubscribe::deserialize,
       "00 00 11 CD 00 00 00 09 | 00 00 00 00 | 00 00 00 02 | C8", 2, LyrStatus{73}},
      {"getQuota", matocl::getQuota::deserializeStatus,
       "00 00 06 06 00 00 00 09 | 00 00 00 00 | 00 00 00 03 | 03", 3, LyrStatus{3}},
      {"subtreeSetSpecialIds", matocl::subtreeSetSpecialIds::deserialize,
       "00 00 11 F5 00 00 00 09 | 00 00 00 00 | 00 00 00 04 | 00", 4, LyrStatus::kOk},
      {"subtreeGetSpecialIds", matocl::subtreeGetSpecialIds::deserializeStatus,
       "00 00 11 F7 00 00 00 09 | 00 00 00 00 | 00 00 00 05 | 27", 5, LyrStatus{39}},
      {"subtreeSetFlags", matocl::subtreeSetFlags::deserialize,
       "00 00 12 1F 00 00 00 09 | 00 00 00 00 | 00 00 00 06 | 04", 6, LyrStatus{4}},
      {"subtreeGetFlags", matocl::subtreeGetFlags::deserializeStatus,
       "00 00 12 21 00 00 00 09 | 00 00 00 00 | 00 00 00 07 | 49", 7, LyrStatus{73}},
  };
  test::expectStatusRepliesDecode(cases);
}

TEST(MasterServiceMessagesTest, BandwidthGrantDecodes) {
  auto bytes = test::golden::kIolimit;
  auto reply = matocl::iolimit::deserialize(bytes);
  EXPECT_EQ(reply.messageId, 9u);
  // The grant is five 64-bit values, 40 bytes behind version and message id. The five differ, so
  // two swapped fields fail the comparison.
  EXPECT_EQ(reply.grant, (BandwidthGrant{0xAA, 0x100000, 250000, 1000000, 0x10}));
  expectPrefixesAndTrailingByteRefused(bytes, matocl::iolimit::deserialize);
}

TEST(MasterServiceMessagesTest, BandwidthConfigurationDecodes) {
  auto bytes = hexBytes(
      "00 00 05 F8 00 00 00 1C | 00 00 00 01 | 00 00 00 00 00 00 00 03 | 00 00 00 02 |"
      "00 00 00 04 73 73 64 00 | 00 00 00 02 61 00");
  // This message has no message id: a 64-bit number, a count and the names follow the version. The
  // names keep their wire order, ssd before a, so the reader must not sort them.
  EXPECT_EQ(matocl::iolimitsConfig::deserialize(bytes),
            (matocl::iolimitsConfig::Config{3, {"ssd", "a"}}));
  expectPrefixesAndTrailingByteRefused(bytes, matocl::iolimitsConfig::deserialize);

  // Any other version stands for an empty configuration, whatever follows it.
  EXPECT_EQ(matocl::iolimitsConfig::deserialize(
                hexBytes("00 00 05 F8 00 00 00 09 | 00 00 00 02 | FF FF FF FF FF")),
            matocl::iolimitsConfig::Config{});
  // Here the packet ends right after the version. That is enough for an empty configuration,
  // whereas a packet without the version word is refused in the malformed replies test.
  EXPECT_EQ(matocl::iolimitsConfig::deserialize(hexBytes("00 00 05 F8 00 00 00 04 | 00 00 00 00")),
            matocl::iolimitsConfig::Config{});
}

using test::golden::kQuotaEntry;

TEST(MasterServiceMessagesTest, QuotaEntriesDecode) {
  // An entry is an owner type byte followed by the 52 bytes of kQuotaEntry. Two entries after
  // version, message id and count give 12 + 2 * 53 = 118, hex 76. The tail is the same in both;
  // only the owner type differs, 2 for a project and 0 for a user.
  auto bytes = concat({hexBytes("00 00 06 06 00 00 00 76 | 00 00 00 01 | 00 00 00 02 |"
                                "00 00 00 02 | 02"),
                       hexBytes(kQuotaEntry), hexBytes("00"), hexBytes(kQuotaEntry)});
  auto reply = matocl::getQuota::deserialize(bytes);
  EXPECT_EQ(reply.messageId, 2u);
  // Stops before the indexing below if the size is wrong.
  ASSERT_EQ(reply.entries.size(), 2u);
  EXPECT_EQ(reply.entries[0],
            (QuotaInformation{QuotaOwnerType::kProject, 42, 1, 2, 3, 4, 0x40000000, 0x1000}));
  // The rest of this entry repeats the bytes of the first, so the owner type is what is left to
  // check.
  EXPECT_EQ(reply.entries[1].ownerType, QuotaOwnerType::kUser);
  expectPrefixesAndTrailingByteRefused(bytes, matocl::getQuota::deserialize);

  // Version 1 with a count of 0 is an answer without quotas; a failure would come as version 0
  // with a status.
  auto empty = matocl::getQuota::deserialize(
      hexBytes("00 00 06 06 00 00 00 0C | 00 00 00 01 | 00 00 00 02 | 00 00 00 00"));
  EXPECT_TRUE(empty.entries.empty());
}

TEST(MasterServiceMessagesTest, SubtreeRepliesDecode) {
  auto ids = test::golden::kSubtreeSpecialIds;
  auto idsReply = matocl::subtreeGetSpecialIds::deserialize(ids);
  EXPECT_EQ(idsReply.messageId, 3u);
  EXPECT_EQ(idsReply.ids, (std::vector<uint32_t>{10, 11}));
  expectPrefixesAndTrailingByteRefused(ids, matocl::subtreeGetSpecialIds::deserialize);

  auto flags = test::golden::kSubtreeFlags;
  auto flagsReply = matocl::subtreeGetFlags::deserialize(flags);
  EXPECT_EQ(flagsReply.messageId, 4u);
  // Eight different bytes make a wrong byte order or swapped halves visible.
  EXPECT_EQ(flagsReply.flags, 0x0102030405060708u);
  expectPrefixesAndTrailingByteRefused(flags, matocl::subtreeGetFlags::deserialize);
}

// A reply of `count` special ids with all their bytes present.
std::vector<uint8_t> specialIdsReply(uint32_t count) {
  std::vector<uint8_t> bytes;
  WireWriter w(bytes);
  w.u32(matocl::subtreeGetSpecialIds::kType);
  // The length covers version, message id and count, 12 bytes, plus 4 for each id, so two ids give
  // 20.
  w.u32(12 + 4 * count);
  w.u32(1);
  w.u32(3);
  w.u32(count);
  // The five words written so far take 20 bytes, and the resize adds the ids behind them as zeros.
  // It must come after the writes, or the header would land behind the ids. The ull factor keeps
  // the product in 64 bits.
  bytes.resize(bytes.size() + 4ull * count, 0);
  return bytes;
}

TEST(MasterServiceMessagesTest, VectorCountLimit) {
  // A count of exactly 1,000,000 is still accepted.
  EXPECT_EQ(matocl::subtreeGetSpecialIds::deserialize(specialIdsReply(1000000)).ids.size(),
            1000000u);
  // One id more, again with its bytes present, so the limit is the only reason left to refuse it.
  auto overLimit = specialIdsReply(1000001);
  expectThrowWithText<IncorrectDeserializationException>(
      [&] { matocl::subtreeGetSpecialIds::deserialize(overLimit); },
      "can't deserialize, untrustworthy vector size");
}

TEST(MasterServiceMessagesTest, SpecialIdRoleHasOnlyZero) {
  std::vector<uint8_t> zero{0};
  WireReader r0(zero);
  EXPECT_EQ(deserializeValue<SpecialIdRole>(r0), SpecialIdRole::kDefault);
  // The nearest value without a role. The text has to show it as a number.
  std::vector<uint8_t> one{1};
  WireReader r1(one);
  expectThrowWithText<SpecialIdRoleOutOfRangeException>(
      [&] { deserializeValue<SpecialIdRole>(r1); }, "Bad SpecialIdRole value = 1");
}

TEST(MasterServiceMessagesTest, MalformedRepliesAreRefused) {
  struct Case {
    const char* name;
    test::PacketReaderFn read;
    // Holds bytes and not hex text, because the quota rows are joined from a prefix and the shared
    // entry.
    std::vector<uint8_t> bytes;
    const char* text;
  };
  auto quota = [](auto p) { matocl::getQuota::deserialize(p); };
  // Decimal type numbers in the texts match the hex ones in the bytes: 11CD is 4557 and 5F9 is
  // 1529. The iolimit reader takes version 1 alone, so both 0 and 2 are tried. The quota row with
  // a count of 2 carries one entry, and its length of 12 + 53 = 65, hex 41, agrees with the bytes,
  // so the count alone misleads. Owner type 3 is one past kProject.
  const Case cases[] = {
      {"wrong type", [](auto p) { matocl::metadataChangeSubscribe::deserialize(p); },
       hexBytes("00 00 11 CD 00 00 00 09 | 00 00 00 00 | 00 00 00 01 | 00"),
       "unexpected packet type #4557 while trying to deserialize "
       "matocl::metadataChangeSubscribe (#4555)"},
      {"bandwidth reply in the status form", [](auto p) { matocl::iolimit::deserialize(p); },
       hexBytes("00 00 05 FA 00 00 00 09 | 00 00 00 00 | 00 00 00 09 | 16"),
       "expected packet version 1, got 0"},
      {"bandwidth reply of version 2", [](auto p) { matocl::iolimit::deserialize(p); },
       hexBytes("00 00 05 FA 00 00 00 30 | 00 00 00 02 | 00 00 00 09 |"
                "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       "expected packet version 1, got 2"},
      {"bandwidth configuration without a version",
       [](auto p) { matocl::iolimitsConfig::deserialize(p); }, hexBytes("00 00 05 F8 00 00 00 00"),
       "can't deserialize, unexpected end of buffer"},
      {"bandwidth configuration of another type",
       [](auto p) { matocl::iolimitsConfig::deserialize(p); },
       hexBytes("00 00 05 F9 00 00 00 10 | 00 00 00 01 | 00 00 00 00 00 00 00 00 | 00 00 00 00"),
       "unexpected packet type #1529 while trying to deserialize matocl::iolimitsConfig (#1528)"},
      {"bandwidth configuration with too many groups",
       [](auto p) { matocl::iolimitsConfig::deserialize(p); },
       hexBytes("00 00 05 F8 00 00 00 10 | 00 00 00 01 | 00 00 00 00 00 00 00 00 | 00 0F 42 41"),
       "can't deserialize, untrustworthy vector size"},
      {"bandwidth configuration with an unterminated name",
       [](auto p) { matocl::iolimitsConfig::deserialize(p); },
       hexBytes("00 00 05 F8 00 00 00 16 | 00 00 00 01 | 00 00 00 00 00 00 00 00 | 00 00 00 01 |"
                "00 00 00 02 61 62"),
       "can't deserialize not null-terminated string"},
      {"quota owner type out of range", quota,
       concat({hexBytes("00 00 06 06 00 00 00 41 | 00 00 00 01 | 00 00 00 02 |"
                        "00 00 00 01 | 03"),
               hexBytes(kQuotaEntry)}),
       "Bad QuotaOwnerType value = 3"},
      {"quota count larger than the bytes can hold", quota,
       concat({hexBytes("00 00 06 06 00 00 00 41 | 00 00 00 01 | 00 00 00 02 |"
                        "00 00 00 02 | 02"),
               hexBytes(kQuotaEntry)}),
       "can't deserialize, unexpected end of buffer"},
      {"status form with version 1", [](auto p) { matocl::subtreeSetFlags::deserialize(p); },
       hexBytes("00 00 12 1F 00 00 00 09 | 00 00 00 01 | 00 00 00 06 | 00"),
       "expected packet version 0, got 1"},
      {"flags read from a status form",
       [](auto p) { matocl::subtreeGetFlags::deserialize(p); },
       hexBytes("00 00 12 21 00 00 00 09 | 00 00 00 00 | 00 00 00 07 | 00"),
       "expected packet version 1, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner type row passes here too, so its own exception type must be catchable as
    // IncorrectDeserializationException.
    expectThrowWithText<IncorrectDeserializationException>([&] { c.read(c.bytes); }, c.text);
  }
  // Picks the owner type row by position, so adding or removing a row above it means changing the
  // index. The loop has checked the text; this checks the more specific exception type.
  auto badOwner = cases[7].bytes;
  EXPECT_THROW(matocl::getQuota::deserialize(badOwner), QuotaOwnerTypeOutOfRangeException);
}

}  // namespace
}  // namespace lyr

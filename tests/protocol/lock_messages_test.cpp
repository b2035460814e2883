/*
 * Checks lock messages in both directions: requests are serialized and compared with literal
 * frames, and replies and notices are decoded from literal or golden bytes. Frames are big-endian
 * and open with type, length and version, where the length counts the version and the body.
 * Replies with two forms use version 0 for a bare status and version 1 for data, and each form has
 * its own reader. Several tests run over tables of cases and trace the case name, so a failing row
 * can be found. Damaged packets must end in an exception with a known text.
 */
#include "protocol/lock_messages.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "tests/protocol/golden_replies.h"
#include "tests/protocol/reply_test_util.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::expectPrefixesAndTrailingByteRefused;
using test::expectThrowWithText;
using test::hexBytes;

// The expected bytes show this message id as DE AD 70 AD. The lockFile case with id 7 proves that
// the field carries the caller's value.
constexpr uint32_t kPlaceholder = kMessageIdPlaceholder;
constexpr uint64_t kToEndOfFile = std::numeric_limits<uint64_t>::max();

// Builds a range from its raw wire fields. Expected values need this path because decoded ranges
// may start and end at the same offset, such as range(0, 0, 1) in the listLocks test, and the
// checking constructor stops the process on those.
LockedRange range(uint64_t start, uint64_t end, uint32_t flags) {
  return LockedRange::fromFields(start, end, flags);
}

TEST(LockedRangeTest, FlagsFollowModeSemanticsAndMandatory) {
  struct Case {
    FileLockMode mode;
    LockSemantics semantics;
    bool mandatory;
    uint32_t flags;
  };
  // The flags are a sum of bits: 1 for shared, 2 for Windows semantics, 4 for mandatory. A shared
  // mandatory POSIX lock gives 1 + 4 = 5. An exclusive POSIX lock that is not mandatory gives 0,
  // so zero flags still describe a real lock.
  const Case cases[] = {
      {FileLockMode::kExclusive, LockSemantics::kPosix, false, 0},
      {FileLockMode::kShared, LockSemantics::kPosix, false, 1},
      {FileLockMode::kExclusive, LockSemantics::kWindows, false, 2},
      {FileLockMode::kShared, LockSemantics::kPosix, true, 5},
      {FileLockMode::kShared, LockSemantics::kWindows, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    LockedRange r(10, 20, c.mode, c.semantics, c.mandatory);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.start, 10u);
    EXPECT_EQ(r.end, 20u);
    EXPECT_EQ(r.isShared(), c.mode == FileLockMode::kShared);
    EXPECT_EQ(r.isMandatory(), c.mandatory);
  }
}

TEST(LockedRangeDeathTest, EmptyRangeStopsTheProcess) {
  // The statement runs in a child process, since the failed assertion ends it. With 5 and 5 the
  // check start < end is false; the smallest end accepted for start 5 is 6.
  EXPECT_DEATH(LockedRange(5, 5, FileLockMode::kShared, LockSemantics::kPosix, false),
               "assertion failed: start < end");
}

TEST(LockEnumerationsTest, ConfirmationModeRange) {
  for (uint8_t byte : {0, 1, 2}) {
    // The int makes the trace print a number and not a control character.
    SCOPED_TRACE(int{byte});
    std::vector<uint8_t> bytes{byte};
    WireReader r(bytes);
    EXPECT_EQ(static_cast<uint8_t>(deserializeValue<ConfirmationMode>(r)), byte);
  }
  std::vector<uint8_t> three{3};
  WireReader r(three);
  expectThrowWithText<ConfirmationModeOutOfRangeException>(
      [&] { deserializeValue<ConfirmationMode>(r); }, "Bad ConfirmationMode value = 3");
}

TEST(LockMessagesTest, RequestsMatchTheirBytes) {
  struct Case {
    const char* name;
    NetworkPacket packet;
    const char* hex;
  };
  // The last word of lockFile joins two bits, 1 for shared and 2 for non-blocking, so its four
  // rows give 3, 0, 1 and 2. updateRangeLocks instead sends the blocking mode in a word of its
  // own, ahead of the range count. A range takes 20 bytes: flags, start, end. One range after five
  // words makes 20 + 20 = 40 bytes, hex 28. The two "held" messages and the acknowledgement carry
  // no message id.
  const Case cases[] = {
      {"lockFile shared non-blocking",
       cltoma::lockFile::serialize(kPlaceholder, 0x11, FileLockMode::kShared,
                                   BlockingMode::kNonBlocking),
       "00 00 11 DA 00 00 00 10 | 00 00 00 00 | DE AD 70 AD | 00 00 00 11 | 00 00 00 03"},
      {"lockFile exclusive blocking",
       cltoma::lockFile::serialize(7, 0x11, FileLockMode::kExclusive, BlockingMode::kBlocking),
       "00 00 11 DA 00 00 00 10 | 00 00 00 00 | 00 00 00 07 | 00 00 00 11 | 00 00 00 00"},
      {"lockFile shared blocking",
       cltoma::lockFile::serialize(kPlaceholder, 1, FileLockMode::kShared,
                                   BlockingMode::kBlocking),
       "00 00 11 DA 00 00 00 10 | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 | 00 00 00 01"},
      {"lockFile exclusive non-blocking",
       cltoma::lockFile::serialize(kPlaceholder, 1, FileLockMode::kExclusive,
                                   BlockingMode::kNonBlocking),
       "00 00 11 DA 00 00 00 10 | 00 00 00 00 | DE AD 70 AD | 00 00 00 01 | 00 00 00 02"},
      {"unlockFile", cltoma::unlockFile::serialize(kPlaceholder, 0x11),
       "00 00 11 DC 00 00 00 0C | 00 00 00 00 | DE AD 70 AD | 00 00 00 11"},
      {"fileLocksHeld two inodes",
       cltoma::fileLocksHeld::serialize({{5, FileLockMode::kExclusive}, {9, FileLockMode::kShared}}),
       "00 00 11 DF 00 00 00 12 | 00 00 00 00 | 00 00 00 02 | 00 00 00 05 00 | 00 00 00 09 01"},
      {"fileLocksHeld empty", cltoma::fileLocksHeld::serialize({}),
       "00 00 11 DF 00 00 00 08 | 00 00 00 00 | 00 00 00 00"},
      {"listLocks", cltoma::listLocks::serialize(kPlaceholder, 7),
       "00 00 11 E0 00 00 00 0C | 00 00 00 00 | DE AD 70 AD | 00 00 00 07"},
      {"listOpenFiles", cltoma::listOpenFiles::serialize(kPlaceholder, 7),
       "00 00 11 E2 00 00 00 0C | 00 00 00 00 | DE AD 70 AD | 00 00 00 07"},
      {"updateRangeLocks one shared mandatory range",
       cltoma::updateRangeLocks::serialize(
           kPlaceholder, 7, BlockingMode::kNonBlocking,
           {LockedRange(0, 4096, FileLockMode::kShared, LockSemantics::kPosix, true)}),
       "00 00 11 EE 00 00 00 28 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 | 00 00 00 01 |"
       "00 00 00 01 | 00 00 00 05 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 10 00"},
      {"updateRangeLocks empty set",
       cltoma::updateRangeLocks::serialize(kPlaceholder, 7, BlockingMode::kBlocking, {}),
       "00 00 11 EE 00 00 00 14 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 | 00 00 00 00 |"
       "00 00 00 00"},
      {"canLockFileRange",
       cltoma::canLockFileRange::serialize(
           kPlaceholder, 7,
           LockedRange(0x100, 0x200, FileLockMode::kExclusive, LockSemantics::kPosix, false)),
       "00 00 11 F1 00 00 00 20 | 00 00 00 00 | DE AD 70 AD | 00 00 00 07 |"
       "00 00 00 00 | 00 00 00 00 00 00 01 00 | 00 00 00 00 00 00 02 00"},
      {"rangeLocksHeld two inodes",
       cltoma::rangeLocksHeld::serialize(
           {{3, {range(0, 10, 0)}}, {8, {range(0, kToEndOfFile, 1), range(5, 6, 4)}}}),
       "00 00 11 F3 00 00 00 54 | 00 00 00 00 | 00 00 00 02 |"
       "00 00 00 03 | 00 00 00 01 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A |"
       "00 00 00 08 | 00 00 00 02 | 00 00 00 01 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF |"
       "00 00 00 04 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 06"},
      {"rangeLocksHeld empty", cltoma::rangeLocksHeld::serialize({}),
       "00 00 11 F3 00 00 00 08 | 00 00 00 00 | 00 00 00 00"},
      {"acknowledgeRemoteMandatoryLocks",
       cltoma::acknowledgeRemoteMandatoryLocks::serialize(0x2A, 0x0102030405060708),
       "00 00 11 FE 00 00 00 10 | 00 00 00 00 | 00 00 00 2A | 01 02 03 04 05 06 07 08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole frame is compared, so a wrong type or length fails as well as a wrong body. The
    // bars in the text only separate fields.
    EXPECT_EQ(c.packet.frame(), hexBytes(c.hex));
  }
}

TEST(LockMessagesTest, StatusRepliesDecode) {
  // A status form has a length of 9: version 0, message id and one status byte. Byte 3C is read as
  // status 60, while C8, which is 200 and unknown to the decoder, comes out as 73. Readers named
  // deserializeStatus belong to replies that also have a version 1 form. For canLockFileRange the
  // status form is the answer when nothing conflicts.
  const test::StatusReplyCase cases[] = {
      {"lockFile held elsewhere", matocl::lockFile::deserialize,
       "00 00 11 DB 00 00 00 09 | 00 00 00 00 | 00 00 00 01 | 3C", 1, LyrStatus{60}},
      {"unlockFile", matocl::unlockFile::deserialize,
       "00 00 11 DD 00 00 00 09 | 00 00 00 00 | 00 00 00 02 | 00", 2, LyrStatus::kOk},
      {"updateRangeLocks unknown status", matocl::updateRangeLocks::deserialize,
       "00 00 11 EF 00 00 00 09 | 00 00 00 00 | 00 00 00 03 | C8", 3, LyrStatus{73}},
      {"listLocks failure", matocl::listLocks::deserializeStatus,
       "00 00 11 E1 00 00 00 09 | 00 00 00 00 | 00 00 00 04 | 03", 4, LyrStatus{3}},
      {"listOpenFiles failure", matocl::listOpenFiles::deserializeStatus,
       "00 00 11 E3 00 00 00 09 | 00 00 00 00 | 00 00 00 05 | 16", 5, LyrStatus{22}},
      {"canLockFileRange free", matocl::canLockFileRange::deserializeStatus,
       "00 00 11 F2 00 00 00 09 | 00 00 00 00 | 00 00 00 06 | 00", 6, LyrStatus::kOk},
  };
  test::expectStatusRepliesDecode(cases);
}

TEST(LockMessagesTest, ListLocksRecordsDecode) {
  auto bytes = test::golden::kListLocks;
  auto reply = matocl::listLocks::deserialize(bytes);
  EXPECT_EQ(reply.messageId, 5u);
  // Stops the test on a wrong size, because the next lines index into the vector.
  ASSERT_EQ(reply.entries.size(), 2u);
  // The first range is empty and must come through decoding unchanged. The second record has an
  // empty path, which on the wire still takes a length of 1 and a zero byte.
  EXPECT_EQ(reply.entries[0], (LockListRecord{7, "/a", 0x10, range(0, 0, 1)}));
  EXPECT_EQ(reply.entries[1], (LockListRecord{8, "", 0x11, range(0x10, 0x20, 4)}));
  // Tries the reader on cut-off copies of the packet and on one with a surplus byte. A reader that
  // accepted either would hide a mismatch in the layout.
  expectPrefixesAndTrailingByteRefused(bytes, matocl::listLocks::deserialize);

  // A file list without locks is still version 1 with a count of 0, so it can be told from a
  // failure, which uses the status form.
  auto empty = matocl::listLocks::deserialize(
      hexBytes("00 00 11 E1 00 00 00 0C | 00 00 00 01 | 00 00 00 05 | 00 00 00 00"));
  EXPECT_TRUE(empty.entries.empty());
}

TEST(LockMessagesTest, ListOpenFilesRecordsDecode) {
  auto bytes = test::golden::kListOpenFiles;
  auto reply = matocl::listOpenFiles::deserialize(bytes);
  EXPECT_EQ(reply.messageId, 6u);
  ASSERT_EQ(reply.entries.size(), 1u);
  EXPECT_EQ(reply.entries[0], (OpenFileListEntry{7, "/a", 1, 2, 0xFFFFFFFF}));
  expectPrefixesAndTrailingByteRefused(bytes, matocl::listOpenFiles::deserialize);
}

TEST(LockMessagesTest, CanLockFileRangeConflictDecodes) {
  auto bytes = test::golden::kCanLockFileRangeConflict;
  // The conflict form holds exactly one range and no count: version, message id and 20 range bytes
  // make 28. Each reader refuses the other form's version, so a caller has to know the version
  // before choosing one.
  auto reply = matocl::canLockFileRange::deserialize(bytes);
  EXPECT_EQ(reply.messageId, 7u);
  EXPECT_EQ(reply.range, range(0x1000, 0x2000, 1));
  expectPrefixesAndTrailingByteRefused(bytes, matocl::canLockFileRange::deserialize);
}

TEST(LockMessagesTest, PushedNoticesDecode) {
  struct Case {
    const char* name;
    // Notices answer no request, so they have no message id and the readers return the inode
    // alone.
    uint32_t (*read)(std::span<const uint8_t>);
    const char* hex;
    uint32_t inode;
  };
  const Case cases[] = {
      {"fileUnlocked", matocl::fileUnlocked::deserialize,
       "00 00 11 DE 00 00 00 08 | 00 00 00 00 | 00 00 00 2A", 42},
      {"rangeLocksChanged", matocl::rangeLocksChanged::deserialize,
       "00 00 11 F0 00 00 00 08 | 00 00 00 00 | 00 00 00 2B", 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a local because the reader takes a span, which does not own its bytes.
    auto bytes = hexBytes(c.hex);
    EXPECT_EQ(c.read(bytes), c.inode);
    expectPrefixesAndTrailingByteRefused(bytes, [&](auto packet) { c.read(packet); });
  }
}

TEST(LockMessagesTest, MandatoryLockChangeDecodes) {
  // Session 7 twice (the first entry counts), session 9 without ranges.
  auto bytes = hexBytes(
      "00 00 11 FD 00 00 00 55 | 00 00 00 00 | 00 00 00 2A | 00 00 00 00 00 00 00 07 | 01 |"
      "00 00 00 03 | 00 00 00 07 00 00 00 01 |"
      "00 00 00 04 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 20 |"
      "00 00 00 07 00 00 00 01 |"
      "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 |"
      "00 00 00 09 00 00 00 00");
  // The packet has 21 fixed bytes and entries of 28, 28 and 8, together 85 or hex 55. Three wire
  // entries give two map keys. The second entry for 7 must still be read in full, or the bytes of
  // session 9 would be misread.
  auto notice = matocl::mandatoryLocksChanged::deserialize(bytes);
  EXPECT_EQ(notice.inode, 42u);
  EXPECT_EQ(notice.changeId, 7u);
  EXPECT_EQ(notice.confirmationMode, ConfirmationMode::kConfirm);
  using Locks = std::map<uint32_t, std::vector<LockedRange>>;
  EXPECT_EQ(notice.locks, (Locks{{7, {range(0x10, 0x20, 4)}}, {9, {}}}));
  expectPrefixesAndTrailingByteRefused(bytes, matocl::mandatoryLocksChanged::deserialize);

  // The other fields are well formed and the count is 0, which leaves mode byte 3 as the cause.
  expectThrowWithText<ConfirmationModeOutOfRangeException>(
      [] {
        matocl::mandatoryLocksChanged::deserialize(hexBytes(
            "00 00 11 FD 00 00 00 15 | 00 00 00 00 | 00 00 00 2A | 00 00 00 00 00 00 00 07 |"
            "03 | 00 00 00 00"));
      },
      "Bad ConfirmationMode value = 3");
  // The count is 1,000,001 and no entries follow. Getting the size message and not an
  // end-of-buffer one shows that the count is checked before an entry is read.
  expectThrowWithText<IncorrectDeserializationException>(
      [] {
        matocl::mandatoryLocksChanged::deserialize(hexBytes(
            "00 00 11 FD 00 00 00 15 | 00 00 00 00 | 00 00 00 2A | 00 00 00 00 00 00 00 07 |"
            "00 | 00 0F 42 41"));
      },
      "untrustworthy map size");
}

TEST(LockMessagesTest, SharingRestrictionErrorsDecode) {
  auto bytes = hexBytes(
      "00 00 11 90 00 00 00 17 | 00 00 00 00 | 00 00 00 03 |"
      "00 00 00 05 3F | 00 00 00 06 00 | 00 00 00 07 C8");
  using Entry = matocl::reservedInodesErrors::Entry;
  // An entry is 5 bytes, inode and status, and the message has no message id. Entries with status
  // 0 stay in the list, and the unknown byte C8 becomes 73 as in the status replies.
  EXPECT_EQ(matocl::reservedInodesErrors::deserialize(bytes),
            (std::vector<Entry>{{5, LyrStatus{63}}, {6, LyrStatus::kOk}, {7, LyrStatus{73}}}));
  expectPrefixesAndTrailingByteRefused(bytes, matocl::reservedInodesErrors::deserialize);
  EXPECT_TRUE(matocl::reservedInodesErrors::deserialize(
                  hexBytes("00 00 11 90 00 00 00 08 | 00 00 00 00 | 00 00 00 00"))
                  .empty());
}

TEST(LockMessagesTest, MalformedRepliesAreRefused) {
  struct Case {
    const char* name;
    test::PacketReaderFn read;
    const char* hex;
    const char* text;
  };
  auto listLocks = [](auto p) { matocl::listLocks::deserialize(p); };
  // Type numbers in the texts are decimal: hex 11DD is 4573. Two count rows sit on either side of
  // the limit: 1,000,001 is refused for its size, while 1,000,000 passes that check and then runs
  // out of bytes. A path length includes the terminator, so 3 with bytes 2F 61 62 fails, and so
  // does 0, which leaves no room for one. The row announcing two records supplies one of 33 bytes,
  // and 12 + 33 is the declared 45.
  const Case cases[] = {
      {"wrong type", [](auto p) { matocl::lockFile::deserialize(p); },
       "00 00 11 DD 00 00 00 09 | 00 00 00 00 | 00 00 00 01 | 00",
       "unexpected packet type #4573 while trying to deserialize matocl::lockFile (#4571)"},
      {"status form with version 1", [](auto p) { matocl::lockFile::deserialize(p); },
       "00 00 11 DB 00 00 00 09 | 00 00 00 01 | 00 00 00 01 | 00",
       "expected packet version 0, got 1"},
      {"records read from a status form", listLocks,
       "00 00 11 E1 00 00 00 09 | 00 00 00 00 | 00 00 00 04 | 03",
       "expected packet version 1, got 0"},
      {"conflict of 29 bytes", [](auto p) { matocl::canLockFileRange::deserialize(p); },
       "00 00 11 F2 00 00 00 1D | 00 00 00 01 | 00 00 00 07 |"
       "00 00 00 01 | 00 00 00 00 00 00 10 00 | 00 00 00 00 00 00 20 00 | 00",
       "buffer longer than expected"},
      {"notice of version 1", [](auto p) { matocl::fileUnlocked::deserialize(p); },
       "00 00 11 DE 00 00 00 08 | 00 00 00 01 | 00 00 00 2A", "expected packet version 0, got 1"},
      {"count above the limit", listLocks,
       "00 00 11 E1 00 00 00 0C | 00 00 00 01 | 00 00 00 05 | 00 0F 42 41",
       "can't deserialize, untrustworthy vector size"},
      {"count at the limit without the records", listLocks,
       "00 00 11 E1 00 00 00 0C | 00 00 00 01 | 00 00 00 05 | 00 0F 42 40",
       "can't deserialize, unexpected end of buffer"},
      {"count larger than the bytes can hold", listLocks,
       "00 00 11 E1 00 00 00 2D | 00 00 00 01 | 00 00 00 05 | 00 00 00 02 |"
       "00 00 00 07 | 00 00 00 01 00 | 00 00 00 10 |"
       "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "can't deserialize, unexpected end of buffer"},
      {"path without its terminator", listLocks,
       "00 00 11 E1 00 00 00 2F | 00 00 00 01 | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 07 | 00 00 00 03 2F 61 62 | 00 00 00 10 |"
       "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "can't deserialize not null-terminated string"},
      {"path of length 0", listLocks,
       "00 00 11 E1 00 00 00 2D | 00 00 00 01 | 00 00 00 05 | 00 00 00 01 |"
       "00 00 00 07 | 00 00 00 00 | 00 00 00 10 |"
       "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 00",
       "can't deserialize not null-terminated string"},
      {"path length above the limit",
       [](auto p) { matocl::listOpenFiles::deserialize(p); },
       "00 00 11 E3 00 00 00 21 | 00 00 00 01 | 00 00 00 06 | 00 00 00 01 |"
       "00 00 00 07 | 00 0F 42 41 | 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "can't deserialize, untrustworthy string size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = hexBytes(c.hex);
    // One exception type covers wrong types, wrong versions and bad contents, so only the text
    // tells the causes apart.
    expectThrowWithText<IncorrectDeserializationException>([&] { c.read(bytes); }, c.text);
  }
}

}  // namespace
}  // namespace lyr
